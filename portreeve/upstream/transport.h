// The client side of one upstream route: sends a forwarded request over HTTP/1.1, or over HTTP/2
// when a TLS upstream picks "h2" by ALPN, and keeps a pool of idle connections to reuse.
// Requests and responses stream: the request body is read from its source while it is sent, and
// the response body is read by the caller after the headers arrived. Two clients share the
// HTTP/1.1 framing: RoundTrip blocks its thread, RoundTripAsync runs as a coroutine on the event
// loop (HTTP/1.1 only, direct connections only; each keeps its own idle connections).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "portreeve/upstream/stream.h"
#include "portreeve/util/http.h"
#include "portreeve/util/url.h"
#include "support/duration.h"
#include "support/error.h"

namespace portreeve::upstream {

struct OutRequest {
  std::string method;
  std::string target;  // the request line's target, sent exactly as given
  std::string host;    // the Host header (":authority" over HTTP/2)
  util::Header header;  // without Host and without the body's framing headers
  util::Body* body = nullptr;  // null: no body
  int64_t contentLength = 0;   // -1: unknown length (sent chunked over HTTP/1.1)
  // The request asks for a protocol switch: it goes over a fresh HTTP/1.1 connection.
  bool upgrade = false;
  // The request may be sent again on a new connection when a reused one turns out to be dead.
  bool replayable = false;
};

class conn;
class asyncConn;
class Transport;

struct ResponseHead {
  int status = 0;
  std::string proto = "HTTP/1.1";
  util::Header header;
  int64_t contentLength = -1;  // -1: unknown
};

class Response : public ResponseHead {
 public:
  ~Response();

  // Reads body bytes; 0 at the end. A passed deadline gives an error for which IsTimeout holds,
  // after which reading may go on.
  support::Result<size_t> Read(char* buf, size_t n, Deadline d = kNoDeadline);
  // After a 101 answer: the connection, and the bytes the upstream already sent past the head.
  std::unique_ptr<Stream> TakeUpgraded(std::string& leftover);

  struct bodyReader {
    virtual ~bodyReader() = default;
    virtual support::Result<size_t> Read(char* buf, size_t n, Deadline d) = 0;
    // Whether the connection can serve another request now that the body is done.
    virtual bool Reusable() const = 0;
    virtual std::unique_ptr<Stream> TakeStream(std::string& leftover) = 0;
  };
  std::unique_ptr<bodyReader> reader;
  std::unique_ptr<conn> c;  // owns what reader reads from
  std::shared_ptr<Transport> transport;
  bool done = false;
};

// The answer of RoundTripAsync; its body is read from a coroutine of the loop.
class AsyncResponse : public ResponseHead {
 public:
  ~AsyncResponse();  // a body read to its end gives the connection back to the pool
  // Reads body bytes; 0 at the end. A passed deadline gives an error for which IsTimeout holds,
  // after which reading may go on.
  boost::asio::awaitable<support::Result<size_t>> Read(char* buf, size_t n, Deadline d = kNoDeadline);
  // After a 101 answer: the connection, and the bytes the upstream already sent past the head.
  std::unique_ptr<AsyncStream> TakeUpgraded(std::string& leftover);

  std::unique_ptr<asyncConn> c;
  std::shared_ptr<Transport> transport;
  bool done = false;
};

// Payload of the error with which RoundTripAsync hands a request back, before anything of it was
// sent, to the blocking RoundTrip (the upstream chose HTTP/2).
struct NeedsBlocking {};

// One connection to the upstream, used by one request at a time.
class conn {
 public:
  virtual ~conn() = default;
  // Sends the request and reads the response head. Errors before any response byte arrived set
  // *noResponse, so that a request on a reused connection can be tried again.
  virtual support::Result<std::unique_ptr<Response>> RoundTrip(OutRequest& req, bool* retryable) = 0;
  virtual bool Alive() const = 0;
};

// The proxy for requests to scheme://host from HTTP_PROXY, HTTPS_PROXY and NO_PROXY (or their
// lower-case forms): none for loopback addresses, "localhost" and NO_PROXY matches; HTTP_PROXY
// is ignored under CGI (REQUEST_METHOD set). A value without a scheme means "http://".
support::Result<std::optional<util::URL>> ProxyFromEnvironment(const std::string& scheme, const std::string& host);

struct TransportOptions {
  std::string scheme = "http";  // "http" or "https"
  std::string host;             // host[:port] of the upstream
  std::shared_ptr<SSL_CTX> tls;  // for "https"
  bool http2 = true;
  std::optional<util::URL> proxy;  // forward proxy ("http" or "https") the upstream is reached through
  support::Error proxyErr;         // an unusable proxy setting fails every request with it
  size_t maxIdlePerHost = 500;
  support::Duration idleTimeout = std::chrono::seconds(60);
  support::Duration responseHeaderTimeout = std::chrono::seconds(30);  // 0: no limit
  support::Duration dialTimeout = std::chrono::seconds(30);
  support::Duration tlsHandshakeTimeout = std::chrono::seconds(10);
};

// Idle connections of one kind, oldest first.
template <class C>
class idleList {
 public:
  // The newest connection that is still alive; drops those past the idle time-out.
  std::unique_ptr<C> Take(support::Duration idleTimeout);
  void Put(std::unique_ptr<C> c, size_t max);
  void Sweep(support::Duration idleTimeout);

 private:
  struct idle {
    std::unique_ptr<C> c;
    Clock::time_point since;
  };
  std::mutex mu_;
  std::deque<idle> idle_;
};

// Idle connections of the event loop, one list per io_context: a connection waits through the
// context it was dialled on, so it is reused only there, and threads that run contexts of their
// own never share a list. Looking a list up takes no lock.
class idleByContext {
 public:
  // The list of ioc; null when more contexts than it holds asked already (their connections are
  // then not kept).
  idleList<asyncConn>* For(boost::asio::io_context& ioc);
  void Sweep(support::Duration idleTimeout);

 private:
  static constexpr size_t kContexts = 64;
  struct slot {
    std::atomic<boost::asio::io_context*> ioc{nullptr};  // set once its list is in place
    std::unique_ptr<idleList<asyncConn>> list;
  };
  std::mutex claim_;  // taken by the first use of a context only
  std::array<slot, kContexts> slots_;
};

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  explicit Transport(TransportOptions o);
  ~Transport();
  // Sends the request, reusing an idle connection when there is one. The response keeps its
  // connection until it is destroyed; a body read to its end gives the connection back to the pool.
  support::Result<std::unique_ptr<Response>> RoundTrip(OutRequest& req);
  // Whether RoundTripAsync carries requests to this upstream: not through a forward proxy, and
  // not once the upstream chose HTTP/2.
  bool AsyncCapable() const { return !o_.proxy && !h2_.load(std::memory_order_relaxed); }
  // RoundTrip over HTTP/1.1 from a coroutine of the loop on ioc; name resolution runs on pool.
  // Protocol switches are not sent this way. An upstream that chooses HTTP/2 fails the call with
  // a NeedsBlocking payload and its connection goes to RoundTrip's pool.
  boost::asio::awaitable<support::Result<std::unique_ptr<AsyncResponse>>> RoundTripAsync(
      OutRequest& req, boost::asio::io_context& ioc, support::http::WorkerPool& pool);
  // Opens a new connection to the upstream (HTTP/1.1 only when http1Only).
  support::Result<std::unique_ptr<Stream>> DialStream(bool http1Only);
  const TransportOptions& Opts() const { return o_; }

  void putIdle(std::unique_ptr<conn> c);
  void putIdleAsync(std::unique_ptr<asyncConn> c);

 private:
  void startSweeper();
  // Closes idle connections older than the idle time-out; runs on a thread of its own.
  void sweep();
  DialOptions upstreamDialOptions(bool http1Only) const;
  support::Result<std::unique_ptr<Stream>> dialViaProxy(bool http1Only);
  support::Result<std::unique_ptr<conn>> newConn(bool http1Only);

  TransportOptions o_;
  std::string dialHost_, dialPort_;
  idleList<conn> idle_;
  idleByContext idleAsync_;
  std::atomic<bool> h2_{false};
  std::once_flag sweeper_;
};

// Body-less and replayable methods a dead reused connection may send again.
bool IdempotentMethod(const std::string& m);

}  // namespace portreeve::upstream
