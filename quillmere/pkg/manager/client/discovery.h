// API discovery and raw list requests: the source of every manifest of the bundle. A fetch asks
// for the preferred resources of every group, then GETs each wanted list whole and hands its bytes
// to a parse hook; failures of single lists go to the bundle's error log.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "quillmere/pkg/manager/client/rest.h"
#include "support/context.h"
#include "support/json.h"

namespace quillmere::manager::client {

struct GroupVersion {
  std::string Group;
  std::string Version;
  std::string String() const;  // "v1" for the core group, else group/version
};
// "", "v1" and "group/version"; more than one "/" is an error.
support::Result<GroupVersion> ParseGroupVersion(std::string_view text);

// A group and a resource name, as the exclusions are kept.
struct GroupResource {
  std::string Group;
  std::string Resource;
  bool operator==(const GroupResource&) const = default;
};

struct APIResource {
  std::string Name;  // plural
  std::string SingularName;
  bool Namespaced = false;
  std::string Group;
  std::string Version;
  std::string Kind;
  std::vector<std::string> Verbs;
  std::string Text() const;  // the record's text form for log lines
};

struct APIResourceList {
  std::string GroupVersion;
  std::vector<APIResource> Resources;
};

// True when the resource is to be skipped.
using ExcludeFilter = std::function<bool(const GroupVersion&, const APIResource&)>;
// The bytes of one list answer, its group-version, the kind and extra strings; gives a value to
// store, none (nothing to write) or an error.
using ParseResult = std::function<support::Result<std::optional<support::json::Json>>(
    std::string_view body, const std::string& groupVersion, const std::string& kind, const std::vector<std::string>& extra)>;
// group-version "/" resource -> the hook's value.
using FetchResult = std::map<std::string, support::json::Json>;

class DiscoveryClient {
 public:
  support::Context Context;

  // Every resource of every group once, in its preferred version where that has it (else the first
  // version listing it), grouped by group-version in discovery order. A group-version that cannot be
  // read fails the whole call.
  support::Result<std::vector<APIResourceList>> ServerPreferredResources() const;

  support::Result<FetchResult> ResourcesForCluster(const ParseResult& parse, const ExcludeFilter& exclude,
                                                   std::ostream& errorLog) const;
  support::Result<FetchResult> ResourcesForNamespace(const ParseResult& parse, const std::string& ns,
                                                     const ExcludeFilter& exclude, std::ostream& errorLog) const;
  support::Result<FetchResult> SpecificResourcesForNamespace(const ParseResult& parse, const std::string& moduleName,
                                                             const std::string& ns,
                                                             const std::vector<std::string>& resources,
                                                             std::ostream& errorLog) const;

  const RestClient& Rest() const { return *rest_; }

 private:
  friend support::Result<std::unique_ptr<DiscoveryClient>> NewDiscoveryClient(support::Context, const RestConfig&);
  enum class Scope { Cluster, Namespaced };
  support::Result<FetchResult> fetch(const ParseResult& parse, Scope scope, const std::string& ns,
                                     const std::function<bool(const GroupVersion&, const APIResource&)>& take,
                                     bool passName, std::ostream& errorLog) const;
  support::Result<support::json::Json> getJSON(const std::string& path) const;

  std::shared_ptr<const RestClient> rest_;
  std::shared_ptr<TokenBucket> limiter_;
};

// Copies the configuration with a rate and burst of 10000 and the 32-second request time-out of
// discovery.
support::Result<std::unique_ptr<DiscoveryClient>> NewDiscoveryClient(support::Context ctx, const RestConfig& cfg);

}  // namespace quillmere::manager::client
