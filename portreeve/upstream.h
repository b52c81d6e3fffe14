// Upstream routes: the mux that every request the proxy lets through is handed to, with one route
// per configured upstream (reverse-proxied HTTP(S), WebSocket, or static files), and the HMAC
// request signer.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "portreeve/options.h"
#include "portreeve/upstream/reverseproxy.h"
#include "portreeve/upstream/signer.h"
#include "portreeve/util/http.h"

namespace portreeve {

// The largest request body that is read into memory to be signed.
constexpr size_t kMaxSignedBody = 256 << 20;

// The handler in front of every route's proxy or file server.
class UpstreamProxy : public util::Handler {
 public:
  std::string upstream;                             // the upstream's name for the access log
  std::shared_ptr<util::Handler> handler;           // reverse proxy or file server
  std::shared_ptr<upstream::ReverseProxy> proxy;    // the reverse proxy, or null for files
  std::shared_ptr<util::Handler> wsHandler;         // WebSocket proxy, or null
  std::shared_ptr<const upstream::RequestSigner> auth;  // request signer, or null

  void ServeHTTP(util::ResponseWriter& w, util::Request& r) override;
  // Reverse-proxied and WebSocket requests on the loop; files on a worker.
  boost::asio::awaitable<bool> ServeAsync(util::ResponseWriter& w, util::Request& r, util::Async& x) override;
};

// The route handler of an http or https upstream. Start-up failures end the process with status 1.
std::shared_ptr<UpstreamProxy> NewWebSocketOrRestReverseProxy(util::URL u, const Options& opts,
                                                              std::shared_ptr<const upstream::RequestSigner> auth);

// A single-host reverse proxy to the URL's scheme and host, with its own transport.
support::Result<std::shared_ptr<upstream::ReverseProxy>> NewReverseProxy(const util::URL& u, const Options& opts);

// Request rewriting: the upstream's host becomes the Host header (pass-host-header off).
void setProxyUpstreamHostHeader(upstream::ReverseProxy& p, const util::URL& u);
// Request rewriting: the client's Host header stays (pass-host-header on).
void setProxyDirector(upstream::ReverseProxy& p);

// Builds the upstream mux from the validated options, one route per upstream in the configured
// order. Start-up failures (unknown scheme, reverse proxy or CA set-up, two upstreams on one
// path) end the process with status 1 and their fatal line.
std::shared_ptr<util::Handler> NewUpstreamMux(const Options& opts);

}  // namespace portreeve
