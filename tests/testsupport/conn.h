// Helpers shared by the C++ tests: a plain socket client for server tests, which sends raw bytes
// and reads the answer as it arrives, with a receive time-out of ten seconds so that a server
// that never answers fails the test instead of hanging it.
#pragma once

#include <string>

namespace tests {

class Conn {
 public:
  // A TCP connection to 127.0.0.1:port; rcvbuf > 0 sets a small receive buffer first.
  explicit Conn(int port, int rcvbuf = 0);
  // A TCP connection to "host:port" (an IPv4 address).
  explicit Conn(const std::string& hostPort);
  // A connection to a Unix socket.
  static Conn Unix(const std::string& path);
  Conn(Conn&& o) noexcept;
  Conn& operator=(Conn&&) = delete;
  Conn(const Conn&) = delete;
  ~Conn();

  bool Connected() const { return connected_; }
  int Fd() const { return fd_; }
  // Sends all of s; false when the connection failed first.
  bool Send(const std::string& s);
  void HalfClose();
  // Everything until the server closes (or the receive time-out passes).
  std::string ReadAll();
  // Reads until out holds want (true) or the connection ends (false).
  bool ReadUntil(std::string& out, const std::string& want);
  // What arrived until want was seen or the connection ended.
  std::string ReadUntil(const std::string& want);
  // True when the server closed the connection (a read gives end of stream or a reset).
  bool Closed();

 private:
  Conn() = default;
  void finish(int rc);
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace tests
