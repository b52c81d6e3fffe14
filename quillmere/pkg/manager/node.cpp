// Completion of expected node uploads and the check of an uploaded node archive.
#include <zip.h>

#include <fmt/format.h>

#include "quillmere/pkg/manager/manager.h"
#include "support/log.h"

namespace quillmere::manager {

void FieldpackManager::completeNode(const std::string& node) {
  std::lock_guard lock(nodesLock);
  auto& log = support::log::Std();
  if (expectedNodes && expectedNodes->erase(node) > 0) {
    log.Debug(fmt::format("Complete node {}", node));
  } else {
    log.Warning(fmt::format("Complete an unknown node {}", node));
  }
  // Before the node phase has worked out its expected nodes there is nothing to complete.
  if (!expectedNodes) return;
  if (expectedNodes->empty() && !done) {
    log.Debug("All nodes are completed");
    if (closeCh) closeCh();
    done = true;
  }
}

support::Error verifyNodeBundle(const std::string& path) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!z) {
    if (code == ZIP_ER_NOZIP || code == ZIP_ER_INCONS) return support::Error::New("zip: not a valid zip file");
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    std::string text = fmt::format("zip: {}", zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return support::Error::New(text);
  }
  zip_discard(z);
  return {};
}

}  // namespace quillmere::manager
