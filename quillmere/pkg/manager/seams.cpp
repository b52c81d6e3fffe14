// Default bodies of the phases not yet built: the node agents and the alerts reader each report
// what is missing.
#include "quillmere/pkg/manager/manager.h"

namespace quillmere::manager {

support::Error FieldpackManager::collectNodeBundles() {
  return support::Error::New("node agents are not part of this build");
}

support::Error FieldpackManager::collectPrometheusBundle() {
  return support::Error::New("the alerts reader is not part of this build");
}

}  // namespace quillmere::manager
