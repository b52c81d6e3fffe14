/*
 * Opens a stream connection, over IPv4 or a Unix socket, and moves raw bytes through it with
 * blocking calls. Each way of connecting creates the descriptor, fills in an address and passes
 * the outcome of connect to finish, which records success and sets the receive time-out. A failed
 * connect throws nothing and shows only in Connected(). The object owns the descriptor and closes
 * it when destroyed.
 */
#include "tests/testsupport/conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tests {

void Conn::finish(int rc) {
  connected_ = rc == 0;
  timeval tv{10, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

Conn::Conn(int port, int rcvbuf) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // This must come before connect, because TCP settles the window scale during the handshake.
  if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  finish(connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a));
}

Conn::Conn(const std::string& hostPort) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  size_t colon = hostPort.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(hostPort.c_str() + colon + 1)));
  if (colon == std::string::npos || inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &a.sin_addr) != 1) {
    finish(-1);
    return;
  }
  finish(connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a));
}

Conn Conn::Unix(const std::string& path) {
  Conn c;
  c.fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  c.finish(connect(c.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a));
  return c;
}

// The source gives up the descriptor, so that only one object closes it.
Conn::Conn(Conn&& o) noexcept : fd_(o.fd_), connected_(o.connected_) { o.fd_ = -1; }

Conn::~Conn() {
  if (fd_ >= 0) close(fd_);
}

bool Conn::Send(const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

void Conn::HalfClose() { shutdown(fd_, SHUT_WR); }

std::string Conn::ReadAll() {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool Conn::ReadUntil(std::string& out, const std::string& want) {
  char buf[65536];
  // All of out is searched each round, so want is found even when two reads split it. Text already
  // in out counts, and bytes after want may be read too.
  while (out.find(want) == std::string::npos) {
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

std::string Conn::ReadUntil(const std::string& want) {
  std::string out;
  ReadUntil(out, want);
  return out;
}

bool Conn::Closed() {
  char c;
  // Takes one byte if data is waiting. A time-out gives false, since errno is then EAGAIN.
  ssize_t n = recv(fd_, &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

}  // namespace tests
