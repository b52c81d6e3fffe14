// The client of the Prometheus HTTP API that reads the cluster's active alerts, and the JSON form
// in which the bundle keeps them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quillmere/pkg/manager/client/rest.h"
#include "support/context.h"
#include "support/json.h"

namespace quillmere::prometheus {

inline constexpr int kPrometheusPort = 9090;

struct Alert {
  std::string ActiveAt;  // RFC 3339, fractional seconds only when not zero
  support::json::Json Annotations = support::json::Json::object();
  support::json::Json Labels = support::json::Json::object();
  std::string State;
  std::string Value;
};

class Prometheus {
 public:
  // The server's active alerts (/api/v1/alerts).
  support::Result<std::vector<Alert>> GetAlerts(const support::Context& ctx) const;

 private:
  friend support::Result<Prometheus> NewPrometheus(const std::string& host);
  std::shared_ptr<const manager::client::RestClient> api;
};

// A client for "http://<host>:9090"; fails when that is not a usable address.
support::Result<Prometheus> NewPrometheus(const std::string& host);

// The alerts as a JSON array indented with one tab per level, keys activeAt, annotations, labels,
// state, value, without a final line break.
std::string AlertsJSON(const std::vector<Alert>& alerts);

// An RFC 3339 time as the bundle writes it: trailing zeros of the fraction dropped, and the
// fraction with them when it is zero.
std::string NormalizeRFC3339(std::string_view t);

}  // namespace quillmere::prometheus
