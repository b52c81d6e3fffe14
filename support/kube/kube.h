// The Kubernetes client layer shared by the programs, on the HTTP client: the Status answer of a
// refused request, the token-bucket rate limit of API calls, the in-cluster configuration of a
// pod's service account, bearer tokens read again when their file changes, and client options
// from a configuration (trusted CA, client certificate, time-out).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>
#include <time.h>

#include "support/context.h"
#include "support/error.h"
#include "support/httpclient/client.h"

namespace support::kube {

inline constexpr std::string_view kServiceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount";

// The payload of an error for an answer outside 2xx, found with As<StatusError>().
struct StatusError {
  int Code = 0;
  std::string Reason;  // "NotFound", "Forbidden", "AlreadyExists", ...; empty when not known
  std::string Message;
};
bool IsNotFound(const Error& err);   // reason NotFound, or 404 without a reason
bool IsForbidden(const Error& err);  // reason Forbidden, or 403 without a reason
std::string ReasonOf(const Error& err);

// The Status object an error answer carries; none when the body is not one. Code is the
// object's, else status.
std::optional<StatusError> ParseStatus(std::string_view body, long status, size_t maxDepth);

// Requests per second with bursts. A waiter takes its token at once and waits out a negative
// balance, so later waiters queue behind it. QPS at or below 0 means no limit.
class TokenBucket {
 public:
  TokenBucket(double qps, int burst);
  // Blocks until the caller's token is due; the context's error when it ends first.
  Error Wait(const Context& ctx);

 private:
  std::mutex mu_;
  double qps_;
  double burst_;
  double tokens_;
  std::chrono::steady_clock::time_point last_;
};

// A bearer token held in a file that may be rotated: read again when its time or size changes.
class TokenFile {
 public:
  explicit TokenFile(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const { return path_; }
  // The token as the file holds it now, without trailing white space; the last good one when
  // the file cannot be read.
  std::string Token();

 private:
  std::string path_;
  std::mutex mu_;
  std::string token_;
  timespec mtime_{};
  off_t size_ = -1;
};

// Where the API server is and how to authenticate to it.
struct Config {
  std::string Host;  // "https://host:port"
  std::string BearerToken;
  std::string BearerTokenFile;  // preferred over BearerToken; read again when it changes
  std::string CAFile;           // trusted roots: a file or PEM text; neither: the system store
  std::string CAData;
  std::string CertData, KeyData;  // client certificate and key, PEM
  bool Insecure = false;
  double QPS = 5;
  int Burst = 10;
  std::chrono::milliseconds Timeout{0};
};

// KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT (an IPv6 host in brackets), and the token
// file of saDir, which must be readable; CAFile names saDir's "ca.crt", which the caller checks.
Result<Config> InClusterConfig(std::string_view saDir = kServiceAccountDir);

// The HTTP client options a configuration asks for.
httpclient::Options ClientOptions(const Config& c);

// Reads a small regular file whole (tokens, certificates): at most maxBytes; anything but a regular
// file is refused without waiting on it.
Result<std::string> ReadSmallFile(const std::string& path, size_t maxBytes = size_t{4} << 20);

}  // namespace support::kube
