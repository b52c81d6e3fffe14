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

 private:
  void handleUpgrade(util::ResponseWriter& w, util::Request& r, Response& res, const std::string& reqType);
  void copyResponse(util::ResponseWriter& w, Response& res);

  util::URL target_;
  std::shared_ptr<Transport> transport_;
};

class WebSocketProxy : public util::Handler {
 public:
  // target: scheme "ws" or "wss" with the upstream's host; tls: the client context for "wss".
  WebSocketProxy(util::URL target, std::shared_ptr<SSL_CTX> tls) : target_(std::move(target)), tls_(std::move(tls)) {}
  void ServeHTTP(util::ResponseWriter& w, util::Request& r) override;

 private:
  util::URL target_;
  std::shared_ptr<SSL_CTX> tls_;
};

// "X-Forwarded-For" with the client's address appended (unchanged when the remote address has no
// host part, as on a Unix socket).
void AppendForwardedFor(util::Header& h, const std::string& remoteAddr);

// Copies bytes both ways between a taken-over client connection and an upstream connection on
// threads of their own, until either side ends; then closes both. Returns at once, so that the
// handler's worker goes back to its pool while the connection lasts.
void Splice(std::unique_ptr<util::Conn> client, std::unique_ptr<Stream> backend);

}  // namespace portreeve::upstream
