// The writer of the phase "cluster bundle": the metadata record, the collector modules' manifests,
// every container log (streamed from the API into its file) and the bundle's error log, which
// takes one entry for every failure that does not end the phase.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "quillmere/pkg/manager/client/discovery.h"
#include "quillmere/pkg/manager/client/kubernetes.h"
#include "quillmere/pkg/manager/collectors/modules.h"
#include "support/context.h"

namespace quillmere::manager::collectors {

// What one run of the writer takes from the manager.
struct ClusterSettings {
  std::string BundleName;
  std::string IssueURL;
  std::string Description;
  std::string PodNamespace;
  std::vector<std::string> Namespaces;
  std::vector<std::string> BundleCollectors;
  std::vector<client::GroupResource> ExcludeResources;
  const client::KubernetesClient* k8s = nullptr;
  const client::DiscoveryClient* discovery = nullptr;
  support::Context context;
  // The creation time: UTC, RFC 3339, whole seconds.
  std::function<std::string()> now;
};

class Cluster {
 public:
  explicit Cluster(ClusterSettings s) : sbm(std::move(s)) {}

  // Writes the cluster part of the bundle into workingDir and gives the archive's name. Only the
  // namespace read, the version read and the error log's creation end it with an error.
  support::Result<std::string> GenerateClusterBundle(const std::string& workingDir);
  void generateFieldpackLogs(const std::string& logsDir, std::ostream& errorLog);
  // True when an exclusion names the resource's group and name exactly (the version is not compared).
  bool matchesExcludeResources(const client::GroupVersion& gv, const client::APIResource& res) const;

  ClusterSettings sbm;
};

// Writes value as a YAML file (mapping keys sorted); a failure becomes one error-log entry.
void encodeToYAMLFile(const Json& value, const std::string& path, std::ostream& errorLog);
// The same for a record whose members keep their order.
void encodeToYAMLFile(const support::json::OrderedJson& value, const std::string& path, std::ostream& errorLog);

// Opens the log stream and copies it into {podLogDir}/{container}.log (.log.1 for previous);
// gives the error of closing the stream.
support::Error getLogToFile(const std::string& podLogDir, const std::string& pod, const std::string& container,
                            const client::LogRequest& req, const support::Context& ctx, std::ostream& errorLog,
                            bool previous);
// Copies the stream into the file piece by piece.
void streamLogToFile(client::ByteStream& stream, const std::string& path, std::ostream& errorLog);

}  // namespace quillmere::manager::collectors
