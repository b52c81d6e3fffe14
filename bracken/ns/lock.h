// Locks on host files: the file is opened and locked inside the host's mount namespace, and the
// lock then holds for the open file wherever the caller runs.
#pragma once

#include <memory>
#include <string>

#include "bracken/sync/sync.h"
#include "support/duration.h"
#include "support/error.h"

namespace bracken::ns {

// sync::LockFile of path, run in the host's mount and network namespaces.
support::Result<std::shared_ptr<sync::File>> LockFile(const std::string& path);

// An exclusive lock on one host file with a time-out. Lock is called once, Unlock once after a
// successful Lock.
class FileLock {
 public:
  FileLock(std::string filePath, support::Duration timeout);

  // Waits at most Timeout. A lock obtained after the deadline is released at once.
  support::Error Lock();
  // Lets the lock go (unlocks and closes the file).
  void Unlock();

  // The locked file while the lock is held.
  std::shared_ptr<sync::File> File() const;

  const std::string FilePath;
  const support::Duration Timeout;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

std::shared_ptr<FileLock> NewLock(std::string filePath, support::Duration timeout);

}  // namespace bracken::ns
