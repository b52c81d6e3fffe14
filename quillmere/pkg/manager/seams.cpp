// Default bodies of the phases that reach the cluster, for a program built without the cluster
// clients, the bundle writer, the node agents or the alerts reader: each reports what is missing.
#include "quillmere/pkg/manager/manager.h"

namespace quillmere::manager {

support::Error FieldpackManager::newClusterClients() {
  return support::Error::New("cluster clients are not part of this build");
}

support::Result<std::string> FieldpackManager::generateClusterBundle(const std::string&) {
  return support::Error::New("the cluster bundle writer is not part of this build");
}

support::Error FieldpackManager::collectNodeBundles() {
  return support::Error::New("node agents are not part of this build");
}

support::Error FieldpackManager::collectPrometheusBundle() {
  return support::Error::New("the alerts reader is not part of this build");
}

}  // namespace quillmere::manager
