// Advisory whole-file locks (flock) on a path: a lock belongs to the open file, so it holds across
// threads and namespaces until the file is unlocked or closed.
#pragma once

#include <memory>
#include <string>

#include "support/error.h"

namespace bracken::sync {

// An open file; closed when the last reference goes if nobody closed it before.
class File {
 public:
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int Fd() const { return fd_; }
  const std::string& Name() const { return name_; }
  support::Error Close();

 private:
  int fd_;
  std::string name_;
};

// Opens filePath for writing (created with mode 0644 when missing) and takes an exclusive lock on
// it, waiting while another open file holds it.
support::Result<std::shared_ptr<File>> LockFile(const std::string& filePath);
// Releases the lock (a failure is only logged) and closes the file.
support::Error UnlockFile(const std::shared_ptr<File>& file);

}  // namespace bracken::sync
