// A small Kubernetes REST client: JSON create and get, watch streams, Status errors, the
// configuration's credentials on every request, and the "Audit-ID" wrapper of review calls.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "portreeve/kube/config.h"
#include "portreeve/kube/transport.h"
#include "support/error.h"
#include "support/json.h"
#include "support/kube/kube.h"

namespace portreeve::kube {

using Json = support::json::Json;

// The payload of an error answer of the API (a Status object, or any other non-2xx answer).
using support::kube::StatusError;
// A 404 answer.
bool IsNotFound(const support::Error& err);
// True for failures worth another try: transport errors, 429 and 5xx answers.
bool IsRetryable(const support::Error& err);

// Wraps a transport so that every request carries "Audit-ID": a new random UUID when the request
// has none; an existing value stays and is added once more. Transport errors come back as
// `audit-ID "<id>" request failed: <cause>`.
std::shared_ptr<RoundTripper> auditIDRountripper(std::shared_ptr<RoundTripper> next);

// A random version-4 UUID in its 36-character form.
std::string NewUUID();

class Client {
 public:
  using Wrapper = std::function<std::shared_ptr<RoundTripper>(std::shared_ptr<RoundTripper>)>;
  // wrap, when given, wraps the configuration's transport (the outermost layer of the client).
  Client(Config c, const Wrapper& wrap = nullptr);

  // POST of a new object; the decoded answer. A time-out replaces the configuration's.
  support::Result<Json> Create(const std::string& path, const Json& obj,
                               std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  support::Result<Json> Get(const std::string& pathAndQuery);
  // Reads watch events (one JSON document per line) until the server ends the watch, onEvent
  // returns false or ctx ends.
  support::Error Watch(const std::string& pathAndQuery, const std::function<bool(const Json&)>& onEvent,
                       const support::Context& ctx);

  const Config& Cfg() const { return cfg_; }

 private:
  support::Result<ClientRequest> newRequest(std::string method, const std::string& pathAndQuery);
  support::Result<Json> decode(const ClientRequest& req, const support::Result<ClientResponse>& resp);

  Config cfg_;
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<RoundTripper> tripper_;
  std::shared_ptr<support::kube::TokenFile> tokenFile_;
};

}  // namespace portreeve::kube
