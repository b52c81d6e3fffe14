// File helpers of the bundle writers: folders made with explicit permissions, files created or
// truncated with explicit permissions, and an output stream on a descriptor that keeps the first
// write failure (so a writer can report "no space left on device" after its final flush).
#pragma once

#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "support/error.h"

namespace quillmere::utils {

// Opens path for writing (flags add to O_CREAT|O_TRUNC|O_CLOEXEC), created with perm. Errors
// read "open <path>: <reason>".
support::Result<int> CreateFile(const std::string& path, unsigned perm, int accessFlags);

// The folder part of a path ("." when it has none).
std::string Dir(const std::string& path);

// A buffered stream buffer writing to a descriptor it does not own.
class FdStreamBuf : public std::streambuf {
 public:
  FdStreamBuf(int fd, std::string path, size_t bufferSize = 64 * 1024);
  ~FdStreamBuf() override;
  // The first write failure ("write <path>: <reason>"), none so far otherwise.
  const support::Error& Error() const { return err_; }

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  bool flushBuffer();
  bool writeAll(const char* p, size_t n);
  int fd_;
  std::string path_;
  std::vector<char> buf_;
  support::Error err_;
};

// An output stream over an FdStreamBuf.
class FdOStream : public std::ostream {
 public:
  FdOStream(int fd, std::string path, size_t bufferSize = 64 * 1024) : std::ostream(nullptr), buf_(fd, std::move(path), bufferSize) {
    rdbuf(&buf_);
  }
  const support::Error& Error() const { return buf_.Error(); }

 private:
  FdStreamBuf buf_;
};

}  // namespace quillmere::utils
