#include "support/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

namespace support {

namespace {

// Non-blocking, so that opening a FIFO does not wait for a writer; it is refused just after.
int openNonBlocking(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); }

// Keeps fd when it is a regular file (in blocking mode); closes it otherwise.
Result<int> keepRegular(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return ErrnoError("stat " + path, e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::New("read " + path + ": not a regular file");
  }
  // Reads of a regular file never block; clearing the flag keeps them plain.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

Result<int> OpenRegularFile(const std::string& path) {
  int fd = openNonBlocking(path);
  if (fd < 0) return ErrnoError("open " + path, errno);
  return keepRegular(fd, path);
}

Result<std::string> ReadRegularFile(const std::string& path, size_t maxBytes, bool* opened) {
  if (opened) *opened = false;
  int raw = openNonBlocking(path);
  if (raw < 0) return ErrnoError("open " + path, errno);
  if (opened) *opened = true;
  auto fd = keepRegular(raw, path);
  if (!fd.ok()) return fd.error();
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } c{*fd};
  auto tooLarge = [&] { return Error::New(fmt::format("{}: larger than {} bytes", path, maxBytes)); };
  struct stat st;
  if (::fstat(c.fd, &st) != 0) return ErrnoError("read " + path, errno);
  if (static_cast<uint64_t>(st.st_size) > maxBytes) return tooLarge();
  std::string out;
  out.resize(static_cast<size_t>(st.st_size) + 1);
  size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      // The file grew since fstat; keep reading up to the bound.
      if (out.size() > maxBytes) return tooLarge();
      out.resize(std::min(out.size() * 2, maxBytes + 1));
    }
    ssize_t n = ::read(c.fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read " + path, errno);
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (have > maxBytes) return tooLarge();
  out.resize(have);
  return out;
}

}  // namespace support
