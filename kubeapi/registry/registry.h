// The resource types the API server serves: the built-in ones of Kubernetes 1.32 (and older
// group-versions mapped onto the same storage), declared as a table, plus the types registered by
// CustomResourceDefinitions at run time. Also builds the legacy discovery documents.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error.h"

namespace kubeapi::registry {

struct ResourceType {
  std::string group;    // "" for the core group
  std::string version;
  std::string resource;  // plural
  std::string singular;
  std::string kind;
  bool namespaced = true;
  std::vector<std::string> shortNames;
  std::vector<std::string> categories;
  bool hasStatus = false;
  bool hasLog = false;
  bool hasToken = false;  // the token subresource of service accounts
  std::vector<std::string> verbs;
  std::string storage;     // the storage name shared by every version of the resource
  bool custom = false;     // defined by a CRD
  std::string crdName;     // the CRD that defines it
  nlohmann::json printerColumns = nlohmann::json::array();  // CRD additionalPrinterColumns

  std::string GroupVersion() const { return group.empty() ? version : group + "/" + version; }
  bool Stored() const;  // false for the review kinds that are only created and answered
};

class Registry {
 public:
  Registry();

  std::shared_ptr<const ResourceType> Find(const std::string& group, const std::string& version,
                                           const std::string& resource) const;
  // Registers the resources of a CustomResourceDefinition, replacing what it registered before.
  support::Error AddCRD(const nlohmann::json& crd);
  void RemoveCRD(const std::string& name);

  // Every namespaced resource type, one per storage (for removing a namespace's contents).
  std::vector<std::shared_ptr<const ResourceType>> NamespacedStorages() const;
  // Every stored resource type, one per storage.
  std::vector<std::shared_ptr<const ResourceType>> Storages() const;
  bool HasGroupVersion(const std::string& group, const std::string& version) const;
  nlohmann::json APIVersions() const;                       // /api
  nlohmann::json GroupList() const;                         // /apis
  std::optional<nlohmann::json> Group(const std::string& group) const;  // /apis/{group}
  std::optional<nlohmann::json> ResourceList(const std::string& group, const std::string& version) const;

 private:
  struct GroupEntry {
    std::string name;
    std::vector<std::string> versions;  // in preference order
  };
  nlohmann::json groupJSON(const GroupEntry& g) const;
  support::Error addCRD(const nlohmann::json& crd);
  void addLocked(std::shared_ptr<const ResourceType> rt);

  mutable std::shared_mutex mu_;
  std::vector<GroupEntry> groups_;  // in discovery order
  // group/version -> resources in order
  std::map<std::string, std::vector<std::shared_ptr<const ResourceType>>> byGroupVersion_;
};

// Kubernetes' version priority: GA before beta before alpha, higher numbers first.
bool VersionBefore(const std::string& a, const std::string& b);

}  // namespace kubeapi::registry
