// The bundle layout: the one place that names the folders and files of a diagnostic bundle. The
// manager writes this layout and the simulator reads it back, so both build their paths here.
#pragma once

#include <string>
#include <string_view>

#include "support/json.h"

namespace quillmere::bundle {

inline constexpr std::string_view kWorkingDirName = "bundle";       // below the output folder
inline constexpr std::string_view kMetadataFile = "metadata.yaml";
inline constexpr std::string_view kErrorLogFile = "bundleGenerationError.log";
inline constexpr std::string_view kYamlsDir = "yamls";
inline constexpr std::string_view kClusterDir = "cluster";          // below yamls
inline constexpr std::string_view kNamespacedDir = "namespaced";    // below yamls
inline constexpr std::string_view kLogsDir = "logs";
inline constexpr std::string_view kNodesDir = "nodes";
inline constexpr std::string_view kPrometheusAlertsFile = "prometheus-alerts.json";
inline constexpr std::string_view kBundleVersion = "0.1.0";

inline constexpr unsigned kDirMode = 0755;
inline constexpr unsigned kNodesDirMode = 0775;
inline constexpr unsigned kFileMode = 0666;
inline constexpr unsigned kAlertsFileMode = 0644;

// a joined with b by one "/"; an empty side gives the other.
std::string JoinPath(std::string_view a, std::string_view b);

// "v1" for the core group, else group/version.
std::string GroupVersionText(std::string_view group, std::string_view version);

// root/yamls
std::string YamlsDir(std::string_view root);
// root/yamls/cluster/{group-version}/{resource}.yaml
std::string ClusterResourceFile(std::string_view root, std::string_view groupVersion, std::string_view resource);
// root/yamls/namespaced/{namespace}/{group-version}/{resource}.yaml
std::string NamespacedResourceFile(std::string_view root, std::string_view ns, std::string_view groupVersion,
                                   std::string_view resource);
// root/logs/{namespace}/{pod}
std::string PodLogDir(std::string_view root, std::string_view ns, std::string_view pod);
// {podLogDir}/{container}.log, or .log.1 for the previous instance
std::string ContainerLogFile(std::string_view podLogDir, std::string_view container, bool previous);
// root/nodes/{node}.zip
std::string NodeArchiveFile(std::string_view root, std::string_view node);

// "fieldpack_{namespace uid}_{created at with ':' as '-'}.zip"
std::string BundleArchiveName(std::string_view namespaceUID, std::string_view createdAt);
// The archive's top folder: the archive name less its extension.
std::string BundleFolderName(std::string_view archiveName);

// The metadata record, written as metadata.yaml with its lower-cased field names as keys.
struct BundleMeta {
  std::string BundleName;
  std::string BundleVersion;
  std::string KubernetesVersion;
  std::string ProjectNamespaceUUID;
  std::string BundleCreatedAt;
  std::string IssueURL;
  std::string IssueDescription;
};

// The record's members in field order, keyed by the lower-cased field names.
support::json::OrderedJson BundleMetaToJSON(const BundleMeta& m);
// The record from the members of a metadata.yaml document (missing keys stay empty).
BundleMeta BundleMetaFromJSON(const support::json::Json& j);

}  // namespace quillmere::bundle
