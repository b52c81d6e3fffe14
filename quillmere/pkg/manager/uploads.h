// Node archive uploads. A body is streamed into a temporary file beside its archive and renamed
// over the archive only once it is complete and verified, so a reader (the packer, the simulator)
// never sees a half-written archive and a failed upload never spoils an accepted one. The final
// step of the uploads of one node runs one at a time.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "support/error.h"

namespace quillmere::manager {

// One upload in progress: its temporary file, removed again unless the upload is committed.
class NodeUpload {
 public:
  NodeUpload(const NodeUpload&) = delete;
  NodeUpload& operator=(const NodeUpload&) = delete;
  NodeUpload(NodeUpload&& o) noexcept;
  NodeUpload& operator=(NodeUpload&&) = delete;
  ~NodeUpload();

  // Appends body bytes.
  support::Error Write(const char* data, size_t n);

  const std::string& path() const { return path_; }      // the archive
  const std::string& tmpPath() const { return tmpPath_; }

 private:
  friend class NodeUploads;
  NodeUpload(int fd, std::string path, std::string tmpPath) : fd_(fd), path_(std::move(path)), tmpPath_(std::move(tmpPath)) {}
  void discard();

  int fd_ = -1;
  std::string path_;
  std::string tmpPath_;
};

// What became of a finished upload.
struct CommitResult {
  support::Error verifyErr;  // set when the body is not a valid archive (answered 400)
  support::Error err;        // set when the upload could not be stored (answered 500)
};

class NodeUploads {
 public:
  // A new, empty temporary file for an upload to the archive path. Its name ends in ".upload",
  // which no archive name ("<node>.zip") can take.
  static support::Result<NodeUpload> Begin(const std::string& path);

  // Flushes the body to disk and checks it. A verified body replaces the archive, then onStored
  // runs while no other upload of the archive can finish. A body that fails the check replaces
  // the archive only when there is no verified archive, so that the refused upload can still be
  // looked at; otherwise it is dropped and the accepted archive stays.
  CommitResult Commit(NodeUpload upload, const std::function<void()>& onStored);

 private:
  // The lock of one archive path, kept while an upload of it is finishing.
  struct Entry {
    std::mutex mu;
    int users = 0;
  };
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> locks_;
};

}  // namespace quillmere::manager
