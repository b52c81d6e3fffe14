/*
 * Carries an upload from a temporary file to its final archive. Begin creates the file, Write
 * appends to it, and Commit syncs, closes, checks and renames it, taking a lock per archive path
 * for the last step. A NodeUpload owns its descriptor and temporary file until then, so dropping
 * it at any point cleans up both.
 */
#include "quillmere/pkg/manager/uploads.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "quillmere/pkg/manager/manager.h"
#include "quillmere/pkg/bundle/bundle.h"
#include "support/log.h"

namespace quillmere::manager {

namespace {

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

// The source is left with descriptor -1 and no temporary path, so its destructor neither closes
// nor removes what the new object now owns.
NodeUpload::NodeUpload(NodeUpload&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)), tmpPath_(std::exchange(o.tmpPath_, {})) {}

NodeUpload::~NodeUpload() { discard(); }

// Can run repeatedly: both members are reset after use. A file that is already gone is not
// reported.
void NodeUpload::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!tmpPath_.empty() && ::unlink(tmpPath_.c_str()) != 0 && errno != ENOENT) {
    support::log::Std().Error(support::ErrnoError("remove " + tmpPath_, errno).Text());
  }
  tmpPath_.clear();
}

support::Error NodeUpload::Write(const char* p, size_t n) {
  // write may take fewer bytes than asked, so the loop advances by what was taken: of 100 bytes
  // with 60 written, the next call offers the last 40.
  while (n > 0) {
    ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return support::ErrnoError("write " + tmpPath_, errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

support::Result<NodeUpload> NodeUploads::Begin(const std::string& path) {
  // One generator per thread, so concurrent uploads draw names without a lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string dir = dirOf(path);
  for (int attempt = 0;; attempt++) {
    std::string tmp = fmt::format("{}/.{:016x}.upload", dir, rng());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, bundle::kFileMode);
    if (fd >= 0) return NodeUpload(fd, path, tmp);
    // Only a name collision is retried, up to 17 tries in all (attempts 0 to 16).
    if (errno != EEXIST || attempt == 16) return support::ErrnoError("open " + tmp, errno);
  }
}

CommitResult NodeUploads::Commit(NodeUpload up, const std::function<void()>& onStored) {
  CommitResult res;
  // The archive is renamed into place only with its bytes on disk, so a crash cannot leave an
  // accepted archive empty.
  if (::fsync(up.fd_) != 0) {
    res.err = support::ErrnoError("sync " + up.tmpPath_, errno);
    return res;
  }
  // Ownership is given up before the close, so the destructor cannot close the same number again.
  int fd = std::exchange(up.fd_, -1);
  if (::close(fd) != 0) {
    res.err = support::ErrnoError("close " + up.tmpPath_, errno);
    return res;
  }
  res.verifyErr = verifyNodeBundle(up.tmpPath_);

  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mu_);
    auto& slot = locks_[up.path_];
    if (!slot) slot = std::make_shared<Entry>();
    entry = slot;
    // Counted under mu_, so the entry stays in the map while an upload holds or awaits its lock,
    // and later uploads of the path find the same mutex.
    entry->users++;
  }
  {
    std::lock_guard lock(entry->mu);
    // A refused body is kept only where no accepted archive would be lost.
    if (!res.verifyErr || verifyNodeBundle(up.path_)) {
      if (::rename(up.tmpPath_.c_str(), up.path_.c_str()) != 0) {
        auto err = support::ErrnoError(fmt::format("rename {} {}", up.tmpPath_, up.path_), errno);
        // A refused body that cannot be kept is still refused for what it is.
        if (res.verifyErr) {
          support::log::Std().Error(err.Text());
        } else {
          res.err = err;
        }
      } else {
        // The temporary name no longer exists after the rename; clearing it leaves the destructor
        // nothing to remove.
        up.tmpPath_.clear();
        if (!res.verifyErr) onStored();
      }
    }
  }
  {
    std::lock_guard lock(mu_);
    // The last user removes the entry, so the map does not grow with the number of paths seen.
    if (--entry->users == 0) locks_.erase(up.path_);
  }
  return res;
}

}  // namespace quillmere::manager
