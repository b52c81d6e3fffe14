// The client side of the HTTP server fuzz programs: one connection to a server listening on a
// Unix socket in the same process, the input written as it is, the write side closed, and every
// answer byte read until the server closes. A server that neither answers nor closes within the
// time limit is a finding, as is an answer that does not begin with a status line.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/fuzz/threads.h"

namespace fuzz {

inline std::string Exchange(const std::string& socketPath, const uint8_t* data, size_t size) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  std::string answer;
  char buf[65536];
  size_t sent = 0;
  bool writeClosed = false;
  for (;;) {
    pollfd p{fd, static_cast<short>(POLLIN | (writeClosed ? 0 : POLLOUT)), 0};
    // Twenty seconds without progress: the server hangs on this input (a loaded machine may stall
    // a sanitizer build for seconds, so the bound is generous).
    if (::poll(&p, 1, 20000) == 0) __builtin_trap();
    if (!writeClosed && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = sent < size ? ::send(fd, data + sent, size - sent, MSG_NOSIGNAL) : 0;
      if (n > 0) sent += static_cast<size_t>(n);
      if (n <= 0 || sent == size) {
        ::shutdown(fd, SHUT_WR);
        writeClosed = true;
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (!answer.empty() && answer.rfind("HTTP/1.", 0) != 0) __builtin_trap();
  return answer;
}

// The body of a server fuzz program: on the first input, start (which must have the server
// listen on the socket path it is given, in the background); then every input goes through
// Exchange. Inputs past 64 KiB are skipped.
inline int ServeInput(const char* name, void (*start)(const std::string& socketPath), const uint8_t* data, size_t size) {
  static const std::string path = [&] {
    std::string p = "/dev/shm/fuzz-" + std::string(name) + "-" + std::to_string(::getpid()) + ".sock";
    ::unlink(p.c_str());
    start(p);
    return p;
  }();
  if (size > 1 << 16) return 0;
  (void)Exchange(path, data, size);
  return 0;
}

}  // namespace fuzz
