/*
 * Sends API requests over one shared HTTP client, with each call first passing the token-bucket
 * limiter. RoundTrip returns a complete response and Open returns a body stream; both turn client
 * errors into request errors that name the request.
 */
#include "portreeve/kube/transport.h"

#include <openssl/x509.h>


namespace portreeve::kube {
namespace {

support::httpclient::Options optionsOf(const TransportConfig& c) {
  support::httpclient::Options o;
  // NewStore hands over a raw OpenSSL store, so the shared pointer takes ownership and frees it
  // with X509_STORE_free. Without roots, caStore keeps its default.
  if (c.roots) o.tls.caStore = std::shared_ptr<X509_STORE>(c.roots->NewStore(), X509_STORE_free);
  o.tls.certPEM = c.clientCertPEM;
  o.tls.keyPEM = c.clientKeyPEM;
  o.tls.insecureSkipVerify = c.insecureSkipVerify;
  if (c.tlsDefaults) api::ApplyTLSDefaults(o.tls);
  o.proxyFromEnvironment = c.proxyFromEnvironment;
  o.timeout = c.timeout;
  o.maxBodyBytes = c.maxBodyBytes;
  return o;
}

}  // namespace

// The limiter and the client are built from cfg_, not from the moved-from parameter; this relies
// on cfg_ being declared first.
Transport::Transport(TransportConfig cfg)
    : cfg_(std::move(cfg)), limiter_(cfg_.qps, cfg_.burst), http_(optionsOf(cfg_)) {}

Transport::~Transport() = default;

support::Result<ClientResponse> Transport::RoundTrip(const ClientRequest& req,
                                                     std::optional<std::chrono::milliseconds> timeout) {
  limiter_.Wait(support::Context());
  auto r = api::ToRequest(req);
  // An empty value leaves the transport's own time-out in force.
  r.timeout = timeout;
  auto resp = http_.Do(support::Context(), r);
  if (!resp.ok()) return api::RequestError(req, resp.error());
  return api::FromResponse(std::move(*resp));
}

support::Result<std::unique_ptr<support::httpclient::BodyStream>> Transport::Open(const support::Context& ctx,
                                                                                 const ClientRequest& req) {
  // Unlike RoundTrip, the wait here uses the caller's context, so cancelling it ends the call
  // before anything is sent.
  if (support::Error e = limiter_.Wait(ctx); e) return api::RequestError(req, e);
  auto s = http_.Open(ctx, api::ToRequest(req));
  if (!s.ok()) return api::RequestError(req, s.error());
  return s;
}

}  // namespace portreeve::kube
