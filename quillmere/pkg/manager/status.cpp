/*
 * Each setter takes the lock exclusively and each getter shares it, returning a copy, so callers
 * hold no reference into the guarded data once the lock is released.
 */
#include "quillmere/pkg/manager/status.h"

#include <mutex>

namespace quillmere::manager {

void ManagerStatus::SetPhase(const types::ManagerPhase& phase) {
  std::unique_lock lock(mu_);
  s_.Phase = phase;
}

// Flag and message change under one lock, so a reader sees both or neither. No setter here clears
// the flag again.
void ManagerStatus::SetError(const std::string& message) {
  std::unique_lock lock(mu_);
  s_.Error = true;
  s_.ErrorMessage = message;
}

void ManagerStatus::SetProgress(int64_t progress) {
  std::unique_lock lock(mu_);
  s_.Progress = progress;
}

void ManagerStatus::SetFileinfo(const std::string& name, int64_t size) {
  std::unique_lock lock(mu_);
  s_.FileName = name;
  s_.FileSize = size;
}

types::ManagerStatus ManagerStatus::Get() const {
  std::shared_lock lock(mu_);
  return s_;
}

void ManagerStatus::SetBundleFileName(const std::string& name) {
  std::unique_lock lock(mu_);
  bundleFileName_ = name;
}

std::string ManagerStatus::BundleFileName() const {
  std::shared_lock lock(mu_);
  return bundleFileName_;
}

}  // namespace quillmere::manager
