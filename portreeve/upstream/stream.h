// Connections to upstream servers: a non-blocking socket, optionally under TLS, used in blocking
// style from a handler's thread with a deadline per call. Hand-written over the socket API and
// OpenSSL because the proxy's handlers run on threads of their own, and the upstream side needs
// deadlines on single reads (response-header time-out, periodic flushing) that blocking
// Asio calls do not offer.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/duration.h"
#include "support/error.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct x509_store_st X509_STORE;

namespace portreeve::upstream {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
constexpr Deadline kNoDeadline = Deadline::max();

// A deadline that passed gives an error carrying support::Timeout; the call may be repeated.
bool IsTimeout(const support::Error& err);

class Stream {
 public:
  virtual ~Stream();
  // Reads what is available (at least one byte); 0 at the end of the stream.
  virtual support::Result<size_t> Read(char* buf, size_t n, Deadline d) = 0;
  virtual support::Error Write(std::string_view data, Deadline d) = 0;
  // The protocol chosen by ALPN ("h2"), or "".
  virtual std::string ALPN() const { return ""; }
  // True when the peer sent something or closed while the connection sat idle.
  bool PeerActive() const;
  // Ends both directions; a Read or Write blocked in another thread returns.
  void Shutdown() const;
  void CloseWrite() const;
  int fd() const { return fd_; }
  // Gives up the socket (for a TLS layer to take over).
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 protected:
  explicit Stream(int fd) : fd_(fd) {}
  int fd_;
};

struct DialOptions {
  support::Duration connectTimeout = std::chrono::seconds(30);
  support::Duration handshakeTimeout = std::chrono::seconds(10);
  // TLS when set: the server name is checked against the certificate and sent as SNI.
  std::shared_ptr<SSL_CTX> tls;
  std::string serverName;
  // ALPN protocols offered ("h2", "http/1.1"); empty offers none.
  std::vector<std::string> alpn;
};

// Connects to host:port. Errors read like "dial tcp 127.0.0.1:9: connect: connection refused".
support::Result<std::unique_ptr<Stream>> Dial(const std::string& host, const std::string& port, const DialOptions& o);

// Runs the TLS handshake of o over an open plain connection (also a tunnel through a proxy).
support::Result<std::unique_ptr<Stream>> StartTLS(std::unique_ptr<Stream> plain, const std::string& host,
                                                  const DialOptions& o, Deadline deadline);

// A client TLS context that verifies peers: against the given store, which the context takes
// over, or against the system's roots when it is null; with the proxy's TLS defaults on request.
support::Result<std::shared_ptr<SSL_CTX>> NewClientTLSContext(X509_STORE* store, bool applyDefaults);

}  // namespace portreeve::upstream
