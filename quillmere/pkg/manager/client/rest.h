// The HTTPS layer of the manager's cluster clients, on the shared HTTP client and Kubernetes layer:
// the pod's in-cluster configuration (API address, service-account token re-read when its file
// changes, cluster CA), and requests whose failures carry the manager's error texts and the
// Status answer callers test ("not found", "forbidden").
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "support/context.h"
#include "support/error.h"
#include "support/httpclient/client.h"
#include "support/json.h"
#include "support/kube/kube.h"

namespace quillmere::manager::client {

using support::kube::kServiceAccountDir;

// How deep JSON from the API server or Prometheus may nest. Real objects stay far below it; the
// writers that walk a document recursively stay well within a thread's stack at this depth.
inline constexpr size_t kMaxJSONDepth = 1000;

// The client configuration of the pod's service account (Host, BearerTokenFile, CAFile, QPS,
// Burst, Timeout).
struct RestConfig : support::kube::Config {};

// KUBERNETES_SERVICE_HOST/_PORT, the token and the CA of serviceAccountDir.
support::Result<RestConfig> InClusterConfig(std::string_view serviceAccountDir = kServiceAccountDir);

// The Status object of a failed request, found on its error with As<StatusError>().
using support::kube::IsForbidden;
using support::kube::IsNotFound;
using support::kube::StatusError;
using support::kube::TokenBucket;

struct Request {
  std::string method = "GET";
  std::string path;  // absolute path with its query
  std::string body;
  std::string contentType;
  std::string accept = "application/json";
  // For an unstructured error text: the verb and resource of typed calls ("get", "pods", name).
  std::string resource;
  std::string name;
};

struct Response {
  long status = 0;
  std::string contentType;
  std::string body;
};

// A response body read piece by piece as it arrives.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Up to n bytes into buf; 0 at the end of the body.
  virtual support::Result<size_t> Read(char* buf, size_t n) = 0;
  virtual support::Error Close() = 0;
};

// Requests against one API server with one configuration; safe for use by several threads.
class RestClient {
 public:
  explicit RestClient(RestConfig cfg);
  ~RestClient();

  const RestConfig& Config() const { return cfg_; }

  // The whole answer; a status outside 2xx is an error (a StatusError payload when the body is a
  // Status object). Bodies above maxBody bytes fail.
  support::Result<Response> Do(const support::Context& ctx, const Request& req) const;
  // Do, then the body parsed as JSON.
  support::Result<support::json::Json> DoJSON(const support::Context& ctx, const Request& req) const;
  // Opens the answer as a stream once its headers have come; an error status is read whole and
  // returned as the error.
  support::Result<std::unique_ptr<ByteStream>> Stream(const support::Context& ctx, const Request& req) const;

  static constexpr size_t kMaxBody = size_t{1} << 30;

 private:
  support::httpclient::Request httpRequest(const Request& req) const;

  RestConfig cfg_;
  std::unique_ptr<support::httpclient::Client> http_;
  std::unique_ptr<support::kube::TokenFile> token_;
};

// An error when url is not an address the client can request ("parse \"<url>\": <reason>").
support::Error ValidateURL(const std::string& url);

// The error for a status outside 2xx: the Status object's message, else a text by status code.
support::Error ResponseError(const Request& req, long status, std::string_view contentType, std::string_view body);

}  // namespace quillmere::manager::client
