/*
 * Reads a regular file whole into a string, with fstat giving the first buffer size and read
 * deciding the real length, so a file that changes size meanwhile is returned as read or refused
 * above maxBytes.
 */
#include "portreeve/util/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace portreeve::util {

support::Result<std::string> ReadFile(const std::string& path, size_t maxBytes, bool* opened) {
  // Stays false only when open itself fails, so callers can tell that from later errors.
  if (opened) *opened = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return support::ErrnoError("open " + path, errno);
  if (opened) *opened = true;
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } c{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return support::ErrnoError("read " + path, errno);
  if (!S_ISREG(st.st_mode)) return support::Error::New("read " + path + ": not a regular file");
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    return support::Error::New(fmt::format("{}: larger than {} bytes", path, maxBytes));
  }
  std::string out;
  // The spare byte lets end of file show without growing: 10 bytes get a buffer of 11, and the
  // second read returns 0.
  out.resize(static_cast<size_t>(st.st_size) + 1);
  size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      // The file grew since fstat; keep reading up to the bound.
      if (out.size() > maxBytes) return support::Error::New(fmt::format("{}: larger than {} bytes", path, maxBytes));
      // The cap leaves one byte past the bound to detect excess: with maxBytes 100, a buffer of 61
      // grows to 101.
      out.resize(std::min(out.size() * 2, maxBytes + 1));
    }
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return support::ErrnoError("read " + path, errno);
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (have > maxBytes) return support::Error::New(fmt::format("{}: larger than {} bytes", path, maxBytes));
  out.resize(have);
  return out;
}

}  // namespace portreeve::util
