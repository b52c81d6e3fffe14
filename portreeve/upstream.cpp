/*
 * Turns the configured upstream URLs into route handlers at start-up and runs requests through
 * them. NewUpstreamMux registers one UpstreamProxy per URL: http and https routes hold a reverse
 * proxy and, if enabled, a WebSocket proxy, while file routes hold only a file server. On a
 * request the handler names the upstream in the response headers, signs the request if the route
 * has a signer, and only then hands it on. The blocking and the coroutine path keep that order.
 */
#include "portreeve/upstream.h"

#include <openssl/x509.h>

#include "portreeve/upstream/mux.h"
#include "portreeve/util/certs.h"
#include "portreeve/util/log.h"
#include "support/quote.h"

namespace portreeve {
namespace {

// A CA pool that cannot be loaded comes back as an error, and the callers differ: NewReverseProxy
// passes it on, the WebSocket set-up ends the process.
support::Result<std::shared_ptr<SSL_CTX>> tlsContextFor(const Options& opts) {
  if (opts.UpstreamCAs.empty()) return upstream::NewClientTLSContext(nullptr, false);
  auto pool = util::GetCertPool(opts.UpstreamCAs, false);
  if (!pool.ok()) return pool.error();
  return upstream::NewClientTLSContext(pool->NewStore(), true);
}

}  // namespace

namespace {

bool webSocketRequest(const util::Request& r) {
  return r.Hdr.Get("Connection") == "Upgrade" && r.Hdr.Get("Upgrade") == "websocket";
}

// The answer to a request whose body could not be signed.
std::pair<std::string_view, int> signingRefusal(const support::Error& err) {
  // Forwarding a body that could not be read whole under a signature over what was read
  // would vouch for a request the client never completed.
  PR_LOG("http: proxy error: signing request: {}", err.Text());
  // The error's payload type tells a body over the signer's limit (256 << 20 = 268435456 bytes)
  // from other failures, which become a 400.
  if (err.As<upstream::BodyTooLarge>()) return {"413 Request Entity Too Large", 413};
  return {"400 Bad Request", 400};
}

}  // namespace

void UpstreamProxy::ServeHTTP(util::ResponseWriter& w, util::Request& r) {
  w.Hdr().Set("Sarrow-Upstream-Address", upstream);
  if (auth) {
    // Set replaces a value sent by the client with the one recorded on the response. It runs
    // before signing, so the signer sees the header as it will be forwarded.
    r.Hdr.Set("Sarrow-Auth", w.Hdr().Get("Sarrow-Auth"));
    if (auto err = auth->SignRequest(r, kMaxSignedBody)) {
      auto [text, code] = signingRefusal(err);
      return util::WriteError(w, text, code);
    }
  }
  if (wsHandler && webSocketRequest(r)) return wsHandler->ServeHTTP(w, r);
  handler->ServeHTTP(w, r);
}

// GCC 12 misreads the release of a coroutine frame it allocated itself as a mismatched delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<bool> UpstreamProxy::ServeAsync(util::ResponseWriter& w, util::Request& r, util::Async& x) {
  bool ws = wsHandler && webSocketRequest(r);
  // Returning false here leaves request and response untouched, so the caller can still run the
  // whole of ServeHTTP. File routes end here, because both their proxy and wsHandler are null.
  if (!ws && !(proxy && proxy->ServesAsync(r))) co_return false;
  w.Hdr().Set("Sarrow-Upstream-Address", upstream);
  if (auth) {
    r.Hdr.Set("Sarrow-Auth", w.Hdr().Get("Sarrow-Auth"));
    if (auto err = co_await auth->SignRequestAsync(r, kMaxSignedBody)) {
      auto [text, code] = signingRefusal(err);
      co_await util::WriteErrorAsync(w, text, code);
      co_return true;
    }
  }
  if (ws) co_return co_await wsHandler->ServeAsync(w, r, x);
  // The upstream may have turned out to speak HTTP/2 meanwhile.
  if (!co_await proxy->ServeAsync(w, r, x)) co_await x.Blocking([&] { handler->ServeHTTP(w, r); });
  // The fallback above calls the inner handler and not this class's ServeHTTP, since the request
  // is already signed. The request has been answered either way, hence true.
  co_return true;
}
#pragma GCC diagnostic pop

void setProxyUpstreamHostHeader(upstream::ReverseProxy& p, const util::URL& u) { p.HostOverride = u.Host; }

void setProxyDirector(upstream::ReverseProxy& p) { p.HostOverride.reset(); }

support::Result<std::shared_ptr<upstream::ReverseProxy>> NewReverseProxy(const util::URL& u, const Options& opts) {
  upstream::TransportOptions t;
  t.scheme = u.Scheme;
  t.host = u.Host;
  t.maxIdlePerHost = 500;
  t.idleTimeout = std::chrono::seconds(60);
  t.responseHeaderTimeout = opts.Timeout;
  if (u.Scheme == "https") {
    auto ctx = tlsContextFor(opts);
    if (!ctx.ok()) return ctx.error();
    t.tls = *ctx;
  }
  t.http2 = true;
  auto proxy = upstream::ProxyFromEnvironment(u.Scheme, u.Host);
  if (proxy.ok()) {
    t.proxy = *proxy;
  } else {
    // A proxy setting that cannot be used does not stop start-up; its error travels with the
    // transport options instead.
    t.proxyErr = proxy.error();
  }
  auto p = std::make_shared<upstream::ReverseProxy>(u, std::make_shared<upstream::Transport>(std::move(t)));
  p->FlushInterval = opts.UpstreamFlush;
  return p;
}

std::shared_ptr<UpstreamProxy> NewWebSocketOrRestReverseProxy(util::URL u, const Options& opts,
                                                              std::shared_ptr<const upstream::RequestSigner> auth) {
  // u is a copy, so the caller's URL keeps its path, which only serves to pick the route.
  u.Path.clear();
  u.RawPath.clear();
  auto proxy = NewReverseProxy(u, opts);
  if (!proxy.ok()) PR_FATAL("Failed to initialize Reverse Proxy: {}", proxy.error().Text());
  if (opts.PassHostHeader) {
    setProxyDirector(**proxy);
  } else {
    setProxyUpstreamHostHeader(**proxy, u);
  }
  auto up = std::make_shared<UpstreamProxy>();
  up->upstream = u.Host;
  // Both pointers name one object: handler is the general interface, proxy the typed access that
  // ServeAsync needs.
  up->handler = *proxy;
  up->proxy = *proxy;
  up->auth = std::move(auth);
  if (opts.ProxyWebSockets) {
    util::URL ws;
    ws.Scheme = u.Scheme == "https" ? "wss" : "ws";
    ws.Host = u.Host;
    std::shared_ptr<SSL_CTX> tls;
    if (ws.Scheme == "wss") {
      auto ctx = tlsContextFor(opts);
      if (!ctx.ok()) PR_FATAL("Failed to fetch CertPool: {}", ctx.error().Text());
      tls = *ctx;
    }
    up->wsHandler = std::make_shared<upstream::WebSocketProxy>(ws, tls);
  }
  return up;
}

std::shared_ptr<util::Handler> NewUpstreamMux(const Options& opts) {
  auto mux = std::make_shared<upstream::ServeMux>();
  // The http and https routes share one signer; it stays null without signature data, which turns
  // signing off.
  std::shared_ptr<const upstream::RequestSigner> signer;
  if (opts.signatureData) {
    auto s = upstream::RequestSigner::New(opts.signatureData->hash, opts.signatureData->key, "Sarrow-Signature",
                                          upstream::SignatureHeaders);
    if (!s.ok()) PR_FATAL("{}", s.error().Text());
    signer = std::make_shared<const upstream::RequestSigner>(std::move(*s));
  }
  for (util::URL u : opts.proxyURLs) {
    std::string scheme = u.Scheme;
    // The scheme comparisons below are exact, so HTTPS has to become https first.
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
    u.Scheme = scheme;
    std::string path;
    std::shared_ptr<util::Handler> h;
    if (scheme == "file") {
      path = u.Fragment.empty() ? u.Path : u.Fragment;
      PR_LOG("mapping path {} => file system {}", support::Quote(path), support::Quote(u.Path));
      auto up = std::make_shared<UpstreamProxy>();
      up->upstream = path;
      up->handler = std::make_shared<upstream::FileServer>(path, u.Path);
      h = up;
    } else if (scheme == "http" || scheme == "https") {
      path = u.Path;
      PR_LOG("mapping path {} => upstream {}", support::Quote(u.Path), support::Quote(u.String()));
      h = NewWebSocketOrRestReverseProxy(u, opts, signer);
    } else {
      PR_FATAL("unknown upstream protocol {}", scheme);
    }
    if (auto err = mux->Handle(path, h)) PR_FATAL("upstream {}: {}", support::Quote(u.String()), err.Text());
  }
  return mux;
}

}  // namespace portreeve
