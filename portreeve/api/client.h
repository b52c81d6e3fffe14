// Outbound HTTP for the proxy's own calls (token validation, OAuth code exchange, platform APIs):
// a small client over libcurl with the TLS settings a caller chooses, and the process-wide default
// client that `RequestUnparsedResponse` and the default `Redeem` use. Option validation replaces
// the default client once, before serving, when `ssl-insecure-skip-verify` is set.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "portreeve/util/http.h"
#include "support/error.h"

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

class HTTPClient {
 public:
  explicit HTTPClient(ClientConfig cfg) : cfg_(std::move(cfg)) {}
  // Sends the request and reads the whole answer. A transport failure is an error; any HTTP
  // status is a response.
  support::Result<ClientResponse> Do(const ClientRequest& req) const;
  const ClientConfig& Config() const { return cfg_; }

 private:
  ClientConfig cfg_;
};

// The process-wide default client (system trust store, proxy from the environment, no time-out).
std::shared_ptr<const HTTPClient> DefaultClient();
void SetDefaultClient(std::shared_ptr<const HTTPClient> c);

// GET url with exactly the given headers (none when null) through the default client.
support::Result<ClientResponse> RequestUnparsedResponse(const std::string& url, const util::Header* header);

}  // namespace portreeve::api
