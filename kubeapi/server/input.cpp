/*
 * Turns untrusted request text into checked values: bodies go through the shared JSON parser with
 * the store's depth limit, and numbers through one strict decimal check whose upper bound each
 * caller picks.
 */
#include "kubeapi/server/input.h"

#include <charconv>
#include <limits>

#include "kubeapi/storage/store.h"
#include "support/json.h"

namespace kubeapi::server {

using support::Error;
using support::Result;

namespace {

// Decimal digits only (no sign, no space), at most max.
bool parseDecimal(std::string_view text, uint64_t max, uint64_t& out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  // Digits too large for 64 bits set ec here, while smaller ones can still exceed max: both are
  // refused.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out <= max;
}

}  // namespace

Result<nlohmann::json> ParseBody(std::string_view body) {
  auto v = support::json::Parse(body, storage::kMaxObjectDepth);
  if (v.ok()) return v;
  // The payload travels on with the new text, so callers can still tell excess depth from
  // malformed JSON.
  if (const auto* deep = v.error().As<support::json::TooDeep>())
    return Error::WithPayload("the body of the request nests deeper than " + std::to_string(deep->maxDepth) + " levels", *deep);
  return Error::New("the body of the request was in an unknown format - accepted media types include: application/json");
}

Result<int64_t> ParseResourceVersion(std::string_view text) {
  if (text.empty()) return int64_t{0};
  uint64_t v = 0;
  // 9223372036854775806 passes; 9223372036854775807 is refused, since adding one would overflow
  // int64_t.
  if (!parseDecimal(text, std::numeric_limits<int64_t>::max() - 1, v))
    return Error::New("invalid resourceVersion: " + std::string(text));
  return static_cast<int64_t>(v);
}

Result<int64_t> QueryResourceVersion(const Request& r) { return ParseResourceVersion(r.Query("resourceVersion")); }

Result<int64_t> QueryCount(const Request& r, const std::string& key, int64_t def) {
  std::string text = r.Query(key);
  // An explicit "0" is not empty, so it yields 0 rather than def.
  if (text.empty()) return def;
  uint64_t v = 0;
  if (!parseDecimal(text, std::numeric_limits<int64_t>::max(), v))
    return Error::New("invalid " + key + ": " + text + ": must be a non-negative integer");
  return static_cast<int64_t>(v);
}

}  // namespace kubeapi::server
