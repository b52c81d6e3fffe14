// Default body of the phase not yet built: the node agents report what is missing.
#include "quillmere/pkg/manager/manager.h"

namespace quillmere::manager {

support::Error FieldpackManager::collectNodeBundles() {
  return support::Error::New("node agents are not part of this build");
}


}  // namespace quillmere::manager
