// The client side of one upstream route: sends a forwarded request over HTTP/1.1, or over HTTP/2
// when a TLS upstream picks "h2" by ALPN, and keeps a pool of idle connections to reuse.
// Requests and responses stream: the request body is read from its source while it is sent, and
// the response body is read by the caller after the headers arrived.
#pragma once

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
class Transport;

class Response {
 public:
  ~Response();
  int status = 0;
  std::string proto = "HTTP/1.1";
  util::Header header;
  int64_t contentLength = -1;  // -1: unknown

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

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  explicit Transport(TransportOptions o);
  // Sends the request, reusing an idle connection when there is one. The response keeps its
  // connection until it is destroyed; a body read to its end gives the connection back to the pool.
  support::Result<std::unique_ptr<Response>> RoundTrip(OutRequest& req);
  // Opens a new connection to the upstream (HTTP/1.1 only when http1Only).
  support::Result<std::unique_ptr<Stream>> DialStream(bool http1Only);
  const TransportOptions& Opts() const { return o_; }

  void putIdle(std::unique_ptr<conn> c);

 private:
  std::unique_ptr<conn> takeIdle();
  // Closes idle connections older than the idle time-out; runs on a thread of its own.
  void sweep();
  DialOptions upstreamDialOptions(bool http1Only) const;
  support::Result<std::unique_ptr<Stream>> dialViaProxy(bool http1Only);
  support::Result<std::unique_ptr<conn>> newConn(bool http1Only);

  TransportOptions o_;
  std::string dialHost_, dialPort_;
  std::mutex mu_;
  struct idle {
    std::unique_ptr<conn> c;
    Clock::time_point since;
  };
  std::deque<idle> idle_;
  std::once_flag sweeper_;
};

// Body-less and replayable methods a dead reused connection may send again.
bool IdempotentMethod(const std::string& m);

}  // namespace portreeve::upstream
