/*
 * Translates the proxy's requests and answers to and from the shared HTTP client, and keeps one
 * replaceable default client. HTTPClient::Do passes through ToRequest and the shared client, then
 * through FromResponse or, on failure, RequestError.
 */
#include "portreeve/api/client.h"

#include <mutex>

#include <fmt/format.h>

#include "tallowfen/pkg/crypto/crypto.h"

namespace portreeve::api {
namespace {

// Guards the pointer in defaultSlot, not the client itself. DefaultClient hands out a copy of the
// shared_ptr, so a request under way keeps its client alive when SetDefaultClient swaps it.
std::mutex defaultMu;
std::shared_ptr<const HTTPClient>& defaultSlot() {
  static std::shared_ptr<const HTTPClient> c = std::make_shared<const HTTPClient>(ClientConfig{});
  return c;
}

}  // namespace

void ApplyTLSDefaults(support::httpclient::TLSOptions& tls) {
  tallowfen::crypto::TLSConfig tc;
  tallowfen::crypto::ApplyTLSDefaults(tc);
  // Only the cipher suites are taken from tc; the minimum version is set directly.
  tls.minVersion = support::httpclient::TLSVersion::TLS12;
  tls.cipherList = tallowfen::crypto::OpenSSLCipherList(tc.CipherSuites);
}

support::httpclient::Options ClientOptions(const ClientConfig& cfg) {
  support::httpclient::Options o;
  o.tls.insecureSkipVerify = cfg.insecureSkipVerify;
  if (cfg.rootCAsPEM) o.tls.caPEM = *cfg.rootCAsPEM;
  if (cfg.tlsDefaults) ApplyTLSDefaults(o.tls);
  o.proxyFromEnvironment = cfg.proxyFromEnvironment;
  o.timeout = cfg.timeout;
  o.maxBodyBytes = cfg.maxBodyBytes;
  return o;
}

support::httpclient::Request ToRequest(const ClientRequest& req) {
  support::httpclient::Request r;
  r.method = req.method;
  r.url = req.url;
  r.body = req.body;
  // A header with several values becomes one pair per value, in their order.
  for (const auto& [k, vs] : req.header.Map()) {
    for (const auto& v : vs) r.headers.emplace_back(k, v);
  }
  return r;
}

ClientResponse FromResponse(support::httpclient::Response&& resp) {
  ClientResponse out;
  out.status = static_cast<int>(resp.status);
  for (auto& [k, v] : resp.headers) out.header.Add(k, std::move(v));
  out.body = std::move(resp.body);
  return out;
}

support::Error RequestError(const ClientRequest& req, const support::Error& cause) {
  return support::Error::WithCause(fmt::format("{} {}: {}", req.method, req.url, cause.Text()), cause);
}

support::Result<ClientResponse> HTTPClient::Do(const ClientRequest& req) const {
  // The context is created here, so callers cannot cancel through it; the time limit is the
  // configured timeout.
  auto resp = http_.Do(support::Context(), ToRequest(req));
  if (!resp.ok()) return RequestError(req, resp.error());
  return FromResponse(std::move(*resp));
}

std::shared_ptr<const HTTPClient> DefaultClient() {
  std::lock_guard<std::mutex> lock(defaultMu);
  return defaultSlot();
}

void SetDefaultClient(std::shared_ptr<const HTTPClient> c) {
  std::lock_guard<std::mutex> lock(defaultMu);
  defaultSlot() = std::move(c);
}

support::Result<ClientResponse> RequestUnparsedResponse(const std::string& url, const util::Header* header) {
  ClientRequest req;
  req.url = url;
  if (header) req.header = *header;
  // The temporary shared_ptr lives until Do has returned.
  return DefaultClient()->Do(req);
}

}  // namespace portreeve::api
