/*
 * Creates files and writes to them through a stream buffer over a descriptor. Characters gather in
 * a fixed buffer that is written out when it runs full or on sync. The first write error is kept
 * and makes later writes to the descriptor fail.
 */
#include "quillmere/pkg/utils/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quillmere::utils {

support::Result<int> CreateFile(const std::string& path, unsigned perm, int accessFlags) {
  int fd = open(path.c_str(), accessFlags | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (fd < 0) return support::ErrnoError("open " + path, errno);
  return fd;
}

std::string Dir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

FdStreamBuf::FdStreamBuf(int fd, std::string path, size_t bufferSize) : fd_(fd), path_(std::move(path)), buf_(bufferSize) {
  setp(buf_.data(), buf_.data() + buf_.size());
}

// The result is dropped here, so a caller that must learn of a failed write has to sync first.
FdStreamBuf::~FdStreamBuf() { flushBuffer(); }

bool FdStreamBuf::writeAll(const char* p, size_t n) {
  while (n > 0) {
    if (err_) return false;
    ssize_t w = write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      err_ = support::ErrnoError("write " + path_, errno);
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool FdStreamBuf::flushBuffer() {
  size_t n = static_cast<size_t>(pptr() - pbase());
  bool ok = writeAll(pbase(), n);
  setp(buf_.data(), buf_.data() + buf_.size());
  return ok;
}

FdStreamBuf::int_type FdStreamBuf::overflow(int_type ch) {
  if (!flushBuffer()) return traits_type::eof();
  // Storing the character needs a buffer of at least one byte.
  if (ch != traits_type::eof()) {
    *pptr() = traits_type::to_char_type(ch);
    pbump(1);
  }
  return traits_type::not_eof(ch);
}

std::streamsize FdStreamBuf::xsputn(const char* s, std::streamsize n) {
  if (n <= epptr() - pptr()) {
    std::copy(s, s + n, pptr());
    pbump(static_cast<int>(n));
    return n;
  }
  // Pending bytes go out first to keep the order. With an 8-byte buffer holding 5, a 6-byte write
  // flushes the 5 and buffers the 6; one of 8 or more is written directly.
  if (!flushBuffer()) return 0;
  if (static_cast<size_t>(n) >= buf_.size()) return writeAll(s, static_cast<size_t>(n)) ? n : 0;
  std::copy(s, s + n, pptr());
  pbump(static_cast<int>(n));
  return n;
}

int FdStreamBuf::sync() { return flushBuffer() ? 0 : -1; }

}  // namespace quillmere::utils
