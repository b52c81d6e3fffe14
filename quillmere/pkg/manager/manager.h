// The collection manager: the one record that the `manager` command fills from its flags, the six
// phases of a run with their failure rules and progress, the packing of the bundle, and the
// bookkeeping of expected node uploads that the HTTP API completes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillmere/pkg/manager/status.h"
#include "quillmere/pkg/manager/store.h"
#include "support/context.h"
#include "quillmere/pkg/manager/client/discovery.h"
#include "support/duration.h"
#include "support/error.h"
#include "support/json.h"

namespace quillmere::manager {

namespace client {
class KubernetesClient;
struct MetricsClient;
class DiscoveryClient;
struct RestConfig;
}  // namespace client

// One API group and resource to leave out of the bundle (the collectors' exclusion record).
using GroupResource = client::GroupResource;

// Phase names, the values of the status record's Phase.
inline constexpr const char* kPhaseInit = "init";
inline constexpr const char* kPhaseClusterBundle = "cluster bundle";
inline constexpr const char* kPhaseNodeBundle = "node bundle";
inline constexpr const char* kPhasePrometheusBundle = "prometheus bundle";
inline constexpr const char* kPhasePackage = "package";
inline constexpr const char* kPhaseDone = "done";

// The port of the manager's HTTP API.
inline constexpr unsigned short kHTTPPort = 8080;

class FieldpackManager {
 public:
  FieldpackManager();
  FieldpackManager(const FieldpackManager&) = delete;
  FieldpackManager& operator=(const FieldpackManager&) = delete;

  // Settings, filled by the `manager` flags (a few completed by "init").
  std::vector<std::string> Namespaces;
  std::string BundleName;
  std::string OutputDir;
  support::Duration WaitTimeout{0};
  std::string ManagerPodIP;
  bool Standalone = false;
  std::string ImageName;
  std::string ImagePullPolicy;
  std::string KubeConfig;
  std::string PodNamespace;
  std::string NodeSelector;
  std::string TaintToleration;
  std::string RegistrySecret;
  std::string IssueURL;
  std::string Description;
  support::Duration NodeTimeout{0};  // 0 means 30 minutes
  std::vector<GroupResource> ExcludeResources;
  std::vector<std::string> ExcludeResourceList;
  std::vector<std::string> BundleCollectors;
  std::string SpecifyCollector;

  // Runs the six phases, then serves until the first interrupt or terminate signal. Gives an error
  // only when "init" failed before the signal handling was in place.
  support::Error Run();

  // The bodies of the phases that reach the cluster. Each defaults to the manager's own; tests
  // replace them to run the manager without a cluster.
  struct Hooks {
    std::function<support::Error()> initClients;
    // Writes the cluster part of the bundle into the working folder and gives the archive's name.
    std::function<support::Result<std::string>(const std::string& workingDir)> generateClusterBundle;
    std::function<support::Error()> collectNodeBundles;
    std::function<support::Error()> collectPrometheusBundle;
  };
  Hooks hooks;

  // The status record served by the HTTP API.
  ManagerStatus status;

  // The signal context (set by "init"); every cluster request runs under it.
  support::Context context;
  bool hasContext = false;

  // Cluster clients, made by "init".
  std::shared_ptr<client::RestConfig> restConfig;
  std::shared_ptr<client::KubernetesClient> k8s;
  std::shared_ptr<client::MetricsClient> k8sMetrics;
  std::shared_ptr<client::DiscoveryClient> discovery;

  std::unique_ptr<StateStoreInterface> state;

  std::string getWorkingDir() const;  // OutputDir/bundle
  std::string getBundlefile() const;  // OutputDir/<archive name>
  std::string bundleFileName() const { return status.BundleFileName(); }

  // Node upload bookkeeping, all guarded by nodesLock.
  std::mutex nodesLock;
  // Unset until the node phase has worked out which nodes it waits for.
  std::optional<std::map<std::string, std::string>> expectedNodes;
  bool done = false;
  // The completion signal: cancelled (closed) once, when the last expected node has uploaded.
  support::Context ch;
  std::function<void()> closeCh;

  // Called by the upload handler after a good upload of node.
  void completeNode(const std::string& node);

  // Phases and their steps.
  support::Error phaseInit();
  support::Error check();
  support::Error initClients();
  void initStateStore();
  support::Error phaseCollectClusterBundle();
  support::Error phaseCollectNodeBundles();
  support::Error phaseCollectPrometheusBundle();
  support::Error phasePackaging();
  support::Error phaseDone();
  support::Error compressBundle();
  support::Result<int64_t> getBundlefilesize() const;

  struct Phase {
    std::string name;
    std::function<support::Error()> run;
  };
  // Runs the phases with their failure rules; gives the error of a failed required or post phase.
  support::Error runAllPhases(const std::vector<Phase>& required, const std::vector<Phase>& optional,
                              const std::vector<Phase>& post);
  support::Error runPhase(const std::string& name, const std::function<support::Error()>& fn, int* count, int total,
                          bool stopOnError);

  // What each phase body defaults to (the cluster-facing ones live beside the code they drive).
  support::Error newClusterClients();
  support::Result<std::string> generateClusterBundle(const std::string& workingDir);
  support::Error collectNodeBundles();
  support::Error collectPrometheusBundle();

  // The node phase's steps (the DaemonSet and pods are JSON objects of the API).
  support::Error refreshNodes(const support::json::Json& daemonSet);
  support::Result<std::vector<support::json::Json>> getAgentPodsCreatedBy(const support::json::Json& daemonSet);
  support::Result<std::vector<support::json::Json>> getAgentNodesIn(const std::vector<support::json::Json>& pods);
  void waitNodesCompleted();
  void printTimeoutNodes();
  support::Duration timeout() const;
  // The placement settings as labels and tolerations; bad entries are logged and skipped.
  std::map<std::string, std::string> getNodeSelector() const;
  std::vector<support::json::Json> getTaintToleration();
  // How long the agent pods may take to be scheduled on every node they are wanted on.
  support::Duration agentScheduleTimeout = std::chrono::seconds(300);

  // Starts the HTTP API as a task of its own.
  void startHTTPServer();
};

// The check of an uploaded node archive: it must open as a zip archive.
support::Error verifyNodeBundle(const std::string& path);

}  // namespace quillmere::manager
