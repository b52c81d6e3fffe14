// The HTTPS transport of the proxy's platform and cluster calls: libcurl with a pool of handles so
// that connections are reused across calls, trust from a certificate pool, an optional client
// certificate, the proxy's TLS defaults, proxies from the environment, a per-request time-out, a
// token-bucket rate limit and streamed bodies for watches. Transports are composed Go-style:
// a RoundTripper may wrap another one (see auditid.h).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "portreeve/api/client.h"
#include "portreeve/util/certs.h"
#include "support/error.h"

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

  // Streams the answer: onData gets the body in pieces as they arrive (after the status is known)
  // and returns false to stop. The stream also stops when *cancel becomes true. Returns the
  // status; a stop asked for by onData or cancel is not an error.
  support::Result<int> Stream(const ClientRequest& req, const std::function<bool(int status, std::string_view)>& onData,
                              const std::atomic<bool>* cancel);

  const TransportConfig& Config() const { return cfg_; }

 private:
  struct handle;
  std::unique_ptr<handle> take();
  void give(std::unique_ptr<handle> h);
  void waitForToken();
  void setup(handle& h, const ClientRequest& req, std::chrono::milliseconds timeout);
  // Runs the transfer and returns the handle to the pool: curl's result, the status, the reason.
  std::tuple<int, long, std::string> perform(std::unique_ptr<handle> h);

  TransportConfig cfg_;
  std::string ciphers_;
  struct x509_store_st* store_ = nullptr;  // shared by every connection's TLS context
  std::mutex mu_;
  std::vector<std::unique_ptr<handle>> idle_;
  // token bucket
  double tokens_ = 0;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace portreeve::kube
