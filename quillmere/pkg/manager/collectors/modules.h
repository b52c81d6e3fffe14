// Collector modules: each turns API discovery into resource manifests of the bundle. `cluster`
// writes every cluster-scoped resource, `default` every namespaced resource of the fixed and the
// chosen namespaces, `marrowby` the machine-plan secrets and the hyper-converged product's settings.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "quillmere/pkg/manager/client/discovery.h"
#include "quillmere/pkg/manager/collectors/rewrite.h"

namespace quillmere::manager::collectors {

// Writes one value as a YAML file of the bundle, recording failures in the error log.
using encodeToYAMLFileFunc = std::function<void(const Json& value, const std::string& path, std::ostream& errorLog)>;

inline constexpr const char* kFixedNamespaces[] = {"default", "kube-system", "pellow-system"};

// Shared by the modules of one run.
struct common {
  const client::DiscoveryClient* discovery = nullptr;
  encodeToYAMLFileFunc encodeFunc;
  client::ExcludeFilter exclude;
  std::string yamlsDir;
  std::ostream* errorLog = nullptr;

  support::Result<std::optional<Json>> toObjCommon(const std::string& gv, std::string_view body,
                                                   const std::string& kind) const {
    return collectors::toObjCommon(gv, body, kind);
  }
};

class moduleCollector {
 public:
  virtual ~moduleCollector() = default;
  virtual void generateYAMLs() = 0;
  virtual support::Result<std::optional<Json>> toObj(std::string_view body, const std::string& gv,
                                                     const std::string& kind, const std::vector<std::string>& extra) = 0;

 protected:
  client::ParseResult parseHook() {
    return [this](std::string_view b, const std::string& gv, const std::string& k, const std::vector<std::string>& e) {
      return toObj(b, gv, k, e);
    };
  }
};

class clusterModule : public moduleCollector {
 public:
  explicit clusterModule(std::shared_ptr<common> c) : c(std::move(c)) {}
  void generateYAMLs() override;
  support::Result<std::optional<Json>> toObj(std::string_view body, const std::string& gv, const std::string& kind,
                                             const std::vector<std::string>& extra) override;

  std::shared_ptr<common> c;
  std::string name = "Cluster";
};

class defaultModule : public moduleCollector {
 public:
  defaultModule(std::shared_ptr<common> c, std::vector<std::string> ns) : c(std::move(c)), nameSpaces(std::move(ns)) {}
  void generateYAMLs() override;
  support::Result<std::optional<Json>> toObj(std::string_view body, const std::string& gv, const std::string& kind,
                                             const std::vector<std::string>& extra) override;
  void generateDiscoveredNamespacedYAMLs(const std::string& ns, const std::string& dir);

  std::shared_ptr<common> c;
  std::string name = "Default";
  std::vector<std::string> nameSpaces;
};

class marrowbyModule : public moduleCollector {
 public:
  explicit marrowbyModule(std::shared_ptr<common> c) : c(std::move(c)) {}
  void generateYAMLs() override;
  support::Result<std::optional<Json>> toObj(std::string_view body, const std::string& gv, const std::string& kind,
                                             const std::vector<std::string>& extra) override;
  support::Result<std::optional<Json>> toClusterObj(std::string_view body, const std::string& gv,
                                                    const std::string& kind, const std::vector<std::string>& extra);
  static bool skipClusterObjects(const client::GroupVersion& gv, const client::APIResource& res);

  std::shared_ptr<common> c;
  std::string name = "Marrowby";
};

// The module of that name (compared in lower case), or none.
std::unique_ptr<moduleCollector> InitModuleCollector(const std::string& name, const std::string& yamlsDir,
                                                     const std::vector<std::string>& namespaces,
                                                     const client::DiscoveryClient* discovery,
                                                     client::ExcludeFilter exclude, encodeToYAMLFileFunc encode,
                                                     std::ostream& errorLog);

// Runs every module in order; empty entries are skipped.
void GetAllFieldpackYAMLs(const std::vector<std::unique_ptr<moduleCollector>>& modules);

}  // namespace quillmere::manager::collectors
