// Connections to upstream servers: a non-blocking socket, optionally under TLS. Every operation is
// a non-blocking attempt that says which readiness it waits for; two drivers repeat it: the
// blocking one (a handler on a worker thread, poll with a deadline per call) and AsyncStream (a
// coroutine on the event loop, waiting through the loop's reactor, so that a waiting read holds
// no thread). Hand-written over the socket API and OpenSSL so that both drivers share one TLS
// set-up and one connect path, and single reads can carry deadlines (response-header time-out,
// periodic flushing).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "support/duration.h"
#include "support/error.h"

namespace support::http {
class WorkerPool;
}

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct x509_store_st X509_STORE;

namespace portreeve::upstream {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
constexpr Deadline kNoDeadline = Deadline::max();

// A deadline that passed gives an error carrying support::Timeout; the call may be repeated.
bool IsTimeout(const support::Error& err);

// The readiness a non-blocking attempt waits for before it is tried again.
enum class Want { Nothing, Read, Write };

class Stream {
 public:
  virtual ~Stream();
  // One attempt without waiting: the bytes read (0 at the end of the stream), or 0 with *want
  // set to the readiness to wait for.
  virtual support::Result<size_t> TryRead(char* buf, size_t n, Want* want) = 0;
  // One attempt without waiting: the bytes taken (maybe fewer than given), or 0 with *want set.
  virtual support::Result<size_t> TryWrite(std::string_view data, Want* want) = 0;
  // Reads what is available (at least one byte), waiting until d; 0 at the end of the stream.
  support::Result<size_t> Read(char* buf, size_t n, Deadline d);
  support::Error Write(std::string_view data, Deadline d);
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

// A stream driven from coroutines of an event loop. A read and a write may wait at the same time
// (two coroutines on the stream's context), but only one operation at a time carries a deadline.
// Waits that pass their deadline give an error for which IsTimeout holds; the call may be
// repeated. A stream is used on the context it was opened on only: its deadline timer runs there.
class AsyncStream {
 public:
  AsyncStream(std::unique_ptr<Stream> s, boost::asio::io_context& ioc);
  ~AsyncStream();  // closes the stream
  AsyncStream(const AsyncStream&) = delete;
  AsyncStream& operator=(const AsyncStream&) = delete;

  boost::asio::awaitable<support::Result<size_t>> Read(char* buf, size_t n, Deadline d = kNoDeadline);
  boost::asio::awaitable<support::Error> Write(std::string_view data, Deadline d = kNoDeadline);
  // Waits until the stream is ready for w; false when d passed first.
  boost::asio::awaitable<bool> Wait(Want w, Deadline d);
  Stream& Raw() { return *s_; }
  // The context the stream's socket waits through.
  boost::asio::io_context& Context() const { return ioc_; }
  // Gives the stream back for blocking use.
  std::unique_ptr<Stream> Release();

 private:
  class watchdog;

  boost::asio::awaitable<support::Result<size_t>> readPlain(char* buf, size_t n, Deadline d);
  // The watchdog, made at the first deadline.
  watchdog& watch();

  std::unique_ptr<Stream> s_;
  boost::asio::io_context& ioc_;
  boost::asio::posix::stream_descriptor d_;
  bool plain_;  // no TLS layer: the socket is read directly
  std::shared_ptr<watchdog> watch_;
};

// Dial, then the TLS handshake, without blocking the loop: the socket waits through the loop's
// reactor, and a host name that is no IP address is resolved on pool.
boost::asio::awaitable<support::Result<std::unique_ptr<AsyncStream>>> DialAsync(boost::asio::io_context& ioc,
                                                                                 const std::string& host,
                                                                                 const std::string& port,
                                                                                 const DialOptions& o,
                                                                                 support::http::WorkerPool& pool);

// A client TLS context that verifies peers: against the given store, which the context takes
// over, or against the system's roots when it is null; with the proxy's TLS defaults on request.
support::Result<std::shared_ptr<SSL_CTX>> NewClientTLSContext(X509_STORE* store, bool applyDefaults);

}  // namespace portreeve::upstream
