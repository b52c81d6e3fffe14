// The status record of a collection run under its reader/writer lock: the phases write it, the
// HTTP handlers read it. The archive's base name is published under the same lock as soon as the
// cluster bundle has named it, so the download handler can find the archive.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>

#include "quillmere/pkg/types/types.h"

namespace quillmere::manager {

class ManagerStatus {
 public:
  void SetPhase(const types::ManagerPhase& phase);
  void SetError(const std::string& message);
  void SetProgress(int64_t progress);
  void SetFileinfo(const std::string& name, int64_t size);

  // A copy taken under the read lock.
  types::ManagerStatus Get() const;

  void SetBundleFileName(const std::string& name);
  std::string BundleFileName() const;

 private:
  mutable std::shared_mutex mu_;
  types::ManagerStatus s_;
  std::string bundleFileName_;
};

}  // namespace quillmere::manager
