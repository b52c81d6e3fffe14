/*
 * Asks a Prometheus server for its active alerts and turns them into JSON. NewPrometheus checks
 * the address and builds the client, GetAlerts reads the answer leniently into Alert records with
 * normalised times, and AlertsJSON writes those records in a fixed key order.
 */
#include "quillmere/pkg/prometheus/prometheus.h"

#include "quillmere/pkg/utils/http.h"

#include <fmt/format.h>

namespace quillmere::prometheus {

using support::Error;
using support::Result;
using support::json::Json;
using support::json::OrderedJson;

// For "09:30:00.120000000Z" the digits after the dot are "120000000", trimmed to "12", giving
// "09:30:00.12Z". With ".000" nothing remains, so the dot goes too. Whatever follows the digits,
// "Z" or an offset, is kept.
std::string NormalizeRFC3339(std::string_view t) {
  size_t dot = t.find('.');
  if (dot == std::string_view::npos) return std::string(t);
  size_t end = dot + 1;
  while (end < t.size() && t[end] >= '0' && t[end] <= '9') end++;
  std::string frac(t.substr(dot + 1, end - dot - 1));
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  std::string out(t.substr(0, dot));
  if (!frac.empty()) out += "." + frac;
  out += t.substr(end);
  return out;
}

namespace {

// A missing key and a value that is not a string both give the fallback.
std::string text(const Json& j, const char* key, const char* fallback = "") {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

}  // namespace

Result<Prometheus> NewPrometheus(const std::string& host) {
  std::string address = utils::HTTPURL(host, kPrometheusPort);
  // Checked before a client is built, so a bad host fails here rather than at the first request.
  if (Error e = manager::client::ValidateURL(address); e) return e;
  manager::client::RestConfig cfg;
  cfg.Host = address;
  cfg.QPS = 0;
  Prometheus p;
  p.api = std::make_shared<manager::client::RestClient>(cfg);
  return p;
}

Result<std::vector<Alert>> Prometheus::GetAlerts(const support::Context& ctx) const {
  auto resp = api->DoJSON(ctx, {.path = "/api/v1/alerts"});
  if (!resp.ok()) return resp.error();
  const Json& body = *resp;
  if (!body.is_object()) return Error::New("bad_response: the answer is not an object");
  // An answer without a status counts as a failure too, reported as "bad_response: unknown error"
  // when it carries no details.
  if (text(body, "status") != "success") {
    return Error::New(fmt::format("{}: {}", text(body, "errorType", "bad_response"), text(body, "error", "unknown error")));
  }
  std::vector<Alert> out;
  auto data = body.find("data");
  // A successful answer lacking the expected data or alerts list gives an empty list, not an
  // error.
  if (data == body.end() || !data->is_object()) return out;
  auto alerts = data->find("alerts");
  if (alerts == data->end() || !alerts->is_array()) return out;
  for (const Json& a : *alerts) {
    if (!a.is_object()) continue;
    Alert al;
    // The fallback is the zero time, so an alert without a start time still carries a well-formed
    // one.
    al.ActiveAt = NormalizeRFC3339(text(a, "activeAt", "0001-01-01T00:00:00Z"));
    // Both maps are filled by the same loop through a pointer to the field; entries whose value is
    // not a string are skipped.
    for (auto [key, field] : {std::pair{"annotations", &al.Annotations}, std::pair{"labels", &al.Labels}}) {
      auto it = a.find(key);
      if (it != a.end() && it->is_object()) {
        for (auto m = it->begin(); m != it->end(); ++m) {
          if (m->is_string()) (*field)[m.key()] = *m;
        }
      }
    }
    al.State = text(a, "state");
    al.Value = text(a, "value");
    out.push_back(std::move(al));
  }
  return out;
}

std::string AlertsJSON(const std::vector<Alert>& alerts) {
  OrderedJson list = OrderedJson::array();
  for (const auto& a : alerts) {
    OrderedJson o = OrderedJson::object();
    o["activeAt"] = a.ActiveAt;
    // Going through text converts between the two JSON types, and the ordered object then keeps
    // the key order of the dump.
    o["annotations"] = OrderedJson::parse(a.Annotations.dump());
    o["labels"] = OrderedJson::parse(a.Labels.dump());
    o["state"] = a.State;
    o["value"] = a.Value;
    list.push_back(std::move(o));
  }
  return support::json::MarshalIndent(list);
}

}  // namespace quillmere::prometheus
