// The HTTPS transport of the proxy's platform and cluster calls, on the shared HTTP client
// (connections reused across calls, trusted roots, an optional client certificate, the proxy's
// TLS defaults, proxies from the environment, a per-request time-out, streamed bodies for
// watches) with the shared token-bucket rate limit. A RoundTripper may wrap another one (the
// Audit-ID wrapper of client.h does).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "portreeve/api/client.h"
#include "portreeve/util/certs.h"
#include "support/context.h"
#include "support/error.h"
#include "support/httpclient/client.h"
#include "support/kube/kube.h"

namespace portreeve::kube {

using api::ClientRequest;
using api::ClientResponse;

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Sends the request and reads the whole answer; any HTTP status is a response. A time-out
  // given here replaces the transport's own for this request.
  virtual support::Result<ClientResponse> RoundTrip(const ClientRequest& req,
                                                    std::optional<std::chrono::milliseconds> timeout) = 0;
  support::Result<ClientResponse> Do(const ClientRequest& req) { return RoundTrip(req, std::nullopt); }
};

struct TransportConfig {
  // Trusted roots; none means the system store.
  std::optional<util::CertPool> roots;
  std::string clientCertPEM, clientKeyPEM;  // client certificate, both or neither
  bool insecureSkipVerify = false;
  bool tlsDefaults = true;
  bool proxyFromEnvironment = true;
  std::chrono::milliseconds timeout{0};  // whole request (not streams); 0 means none
  double qps = 0;                        // requests per second; 0 means unlimited
  int burst = 0;
  size_t maxBodyBytes = 16 << 20;
};

class Transport : public RoundTripper {
 public:
  explicit Transport(TransportConfig cfg);
  ~Transport() override;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  support::Result<ClientResponse> RoundTrip(const ClientRequest& req,
                                            std::optional<std::chrono::milliseconds> timeout) override;

  // Opens the answer as a stream once its head is in; it ends early when ctx ends.
  support::Result<std::unique_ptr<support::httpclient::BodyStream>> Open(const support::Context& ctx,
                                                                        const ClientRequest& req);

  const TransportConfig& Config() const { return cfg_; }

 private:
  TransportConfig cfg_;
  support::kube::TokenBucket limiter_;
  support::httpclient::Client http_;
};

}  // namespace portreeve::kube
