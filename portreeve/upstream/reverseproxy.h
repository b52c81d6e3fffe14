// The HTTP reverse proxy of one upstream (forwarding, hop-by-hop headers, X-Forwarded-For,
// protocol switches, periodic flushing, 502 on upstream failures) and the WebSocket proxy that
// takes over the client connection and copies bytes both ways.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "portreeve/upstream/transport.h"
#include "portreeve/util/http.h"
#include "portreeve/util/url.h"

namespace portreeve::upstream {

// Thrown out of a handler to abort a response that is already under way: the server closes the
// connection instead of ending the response as if it were whole.
class AbortHandler : public std::runtime_error {
 public:
  AbortHandler() : std::runtime_error("net/http: abort Handler") {}
};

class ReverseProxy : public util::Handler {
 public:
  ReverseProxy(util::URL target, std::shared_ptr<Transport> t) : target_(std::move(target)), transport_(std::move(t)) {}

  // How often buffered response bytes are pushed to the client: 0 never forces a push, a negative
  // interval pushes after every write.
  support::Duration FlushInterval{};
  // The Host header towards the upstream; unset keeps the client's.
  std::optional<std::string> HostOverride;

  void ServeHTTP(util::ResponseWriter& w, util::Request& r) override;
  // Whether ServeAsync takes r: no protocol switch, and an upstream the loop's client reaches.
  bool ServesAsync(const util::Request& r) const;
  // Every request that ServesAsync takes is served (true); HTTP/2 upstreams go on to ServeHTTP on
  // a worker.
  boost::asio::awaitable<bool> ServeAsync(util::ResponseWriter& w, util::Request& r, util::Async& x) override;

 private:
  OutRequest outRequest(const util::Request& r) const;
  void handleUpgrade(util::ResponseWriter& w, util::Request& r, Response& res, const std::string& reqType);
  void copyResponse(util::ResponseWriter& w, Response& res);
  boost::asio::awaitable<void> copyResponseAsync(util::ResponseWriter& w, AsyncResponse& res);
  boost::asio::awaitable<void> switchAsync(util::ResponseWriter& w, AsyncResponse& res);

  util::URL target_;
  std::shared_ptr<Transport> transport_;
};

class WebSocketProxy : public util::Handler {
 public:
  // target: scheme "ws" or "wss" with the upstream's host; tls: the client context for "wss".
  WebSocketProxy(util::URL target, std::shared_ptr<SSL_CTX> tls) : target_(std::move(target)), tls_(std::move(tls)) {}
  void ServeHTTP(util::ResponseWriter& w, util::Request& r) override;
  // Dials, takes the connection over and splices, all on the loop; always serves.
  boost::asio::awaitable<bool> ServeAsync(util::ResponseWriter& w, util::Request& r, util::Async& x) override;

 private:
  DialOptions dialOptions(util::URL& out, const util::Request& r, std::string& host, std::string& port) const;
  std::string upstreamRequest(const util::Request& r, const util::URL& out) const;

  util::URL target_;
  std::shared_ptr<SSL_CTX> tls_;
};

// "X-Forwarded-For" with the client's address appended (unchanged when the remote address has no
// host part, as on a Unix socket).
void AppendForwardedFor(util::Header& h, const std::string& remoteAddr);

// Copies bytes both ways between a taken-over client connection and an upstream connection, as
// two coroutines on the client connection's executor, until either side ends; then closes both.
// Returns at once, so that the handler goes on while the connection lasts.
void Splice(std::unique_ptr<util::Conn> client, std::unique_ptr<Stream> backend);
void Splice(std::shared_ptr<support::http::TakenOver> client, std::unique_ptr<AsyncStream> backend);

}  // namespace portreeve::upstream
