// Outbound HTTP for the proxy's own calls (token validation, OAuth code exchange, platform APIs):
// the shared HTTP client with the TLS settings a caller chooses, and the process-wide default
// client that `RequestUnparsedResponse` and the default `Redeem` use. Option validation replaces
// the default client once, before serving, when `ssl-insecure-skip-verify` is set.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "portreeve/util/http.h"
#include "support/error.h"
#include "support/httpclient/client.h"

namespace portreeve::api {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  util::Header header;
  std::optional<std::string> body;
};

struct ClientResponse {
  int status = 0;
  util::Header header;
  std::string body;
};

struct ClientConfig {
  bool insecureSkipVerify = false;
  // PEM certificates to trust instead of the system store (when set, only these are trusted).
  std::optional<std::string> rootCAsPEM;
  bool tlsDefaults = false;           // minimum TLS 1.2 and the default suites
  bool proxyFromEnvironment = true;   // http_proxy, https_proxy, no_proxy
  std::chrono::milliseconds timeout{0};  // whole request; 0 means none
  size_t maxBodyBytes = 64 << 20;     // answers are read whole; larger ones fail
};

// The shared client's options for a configuration: the proxy's TLS defaults when asked for.
// The proxy's TLS defaults (minimum TLS 1.2, its fixed cipher suites) on a client's TLS options.
void ApplyTLSDefaults(support::httpclient::TLSOptions& tls);
support::httpclient::Options ClientOptions(const ClientConfig& cfg);

// Converts between the proxy's request and answer forms and the shared client's.
support::httpclient::Request ToRequest(const ClientRequest& req);
ClientResponse FromResponse(support::httpclient::Response&& resp);
// "<METHOD> <url>: <cause>", the text of a request that got no answer.
support::Error RequestError(const ClientRequest& req, const support::Error& cause);

class HTTPClient {
 public:
  explicit HTTPClient(ClientConfig cfg) : cfg_(std::move(cfg)), http_(ClientOptions(cfg_)) {}
  // Sends the request and reads the whole answer. A transport failure is an error; any HTTP
  // status is a response.
  support::Result<ClientResponse> Do(const ClientRequest& req) const;
  const ClientConfig& Config() const { return cfg_; }

 private:
  ClientConfig cfg_;
  support::httpclient::Client http_;
};

// The process-wide default client (system trust store, proxy from the environment, no time-out).
std::shared_ptr<const HTTPClient> DefaultClient();
void SetDefaultClient(std::shared_ptr<const HTTPClient> c);

// GET url with exactly the given headers (none when null) through the default client.
support::Result<ClientResponse> RequestUnparsedResponse(const std::string& url, const util::Header* header);

}  // namespace portreeve::api
