/*
 * Turns a path into a held exclusive lock and back: LockFile opens the path, hands the descriptor
 * to a shared File and then blocks in flock, while UnlockFile drops the lock and closes that File.
 * The descriptor inside File is the only state, and -1 marks it as closed, so Close and the
 * destructor never close it twice.
 */
#include "bracken/sync/sync.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "support/log.h"

namespace bracken::sync {

File::~File() {
  if (fd_ >= 0) close(fd_);
}

support::Error File::Close() {
  if (fd_ < 0) return support::Error::New("close " + name_ + ": file already closed");
  int fd = fd_;
  // Cleared before close runs, so a failed close is not repeated by the destructor on a number
  // that may be in use again.
  fd_ = -1;
  if (close(fd) != 0) return support::ErrnoError("close " + name_, errno);
  return {};
}

support::Result<std::shared_ptr<File>> LockFile(const std::string& filePath) {
  support::log::Std().With("file", filePath).Trace("Locking file");
  int fd = open(filePath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return support::Error::Wrap("failed to lock file " + filePath, support::ErrnoError("open " + filePath, errno));
  auto file = std::make_shared<File>(fd, filePath);
  int rc;
  // A signal can interrupt the blocking wait with EINTR; the wait then starts over, and other
  // errors end the loop.
  while ((rc = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    // The errno of flock has to be captured before Close runs, since close may overwrite it.
    auto err = support::Error::Wrap("failed to lock file " + filePath, support::ErrnoError("", errno));
    if (auto cerr = file->Close()) err = support::Error::Wrap(fmt::format("failed to close file: {}", cerr.Text()), err);
    return err;
  }
  return file;
}

support::Error UnlockFile(const std::shared_ptr<File>& file) {
  if (!file) return support::Error::New("failed to unlock file: no file");
  if (flock(file->Fd(), LOCK_UN) != 0) {
    support::log::Std().With("file", file->Name()).WithError(support::ErrnoError("", errno)).Warning("Failed to unlock file");
  }
  support::log::Std().With("file", file->Name()).Trace("Unlocked file");
  if (auto err = file->Close()) return support::Error::Wrap("failed to unlock file " + file->Name(), err);
  return {};
}

}  // namespace bracken::sync
