/*
 * Reads a JSON map from URL path prefixes to authorization attributes and finds the entry for a
 * request path. parseResources checks and fills the records, the constructor sorts them, and Match
 * depends on that order to let the most specific prefix win. VerdaneProvider keeps the table and
 * adds the caller's identity to the copy that Match returns.
 */
#include "portreeve/providers/verdane/paths.h"

#include <algorithm>
#include <numeric>

#include "portreeve/util/json.h"
#include "support/json.h"

namespace portreeve::providers::verdane {

recordsByPath::recordsByPath(std::vector<pathRecord> records) : records_(std::move(records)) {
  // Less compares records_ by index, so the sort moves only indexes and the records stay put until
  // it is done. Paths /a, /b, /api give the order 2, 0, 1, that is /api, /a, /b.
  std::vector<size_t> order(records_.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [this](size_t i, size_t j) { return Less(i, j); });
  std::vector<pathRecord> sorted;
  sorted.reserve(order.size());
  for (size_t i : order) sorted.push_back(std::move(records_[i]));
  records_ = std::move(sorted);
}

bool recordsByPath::Less(size_t i, size_t j) const {
  const auto& a = records_[i].path;
  const auto& b = records_[j].path;
  if (a.size() != b.size()) return a.size() > b.size();
  return a < b;
}

std::pair<Attributes, bool> recordsByPath::Match(const std::string& path) const {
  for (const auto& r : records_) {
    // An empty stored path is a prefix of anything and, being the shortest, sorts last as the
    // fallback. A request path shorter than the stored one simply fails to match.
    if (path.compare(0, r.path.size(), r.path) == 0) return {r.record, true};
  }
  return {Attributes{}, false};
}

support::Result<recordsByPath> parseResources(const std::string& text) {
  static constexpr const char* kPrefix = "resources must be a JSON map of paths to authorizationv1beta1.ResourceAttributes: ";
  auto doc = util::ParseJSON(text);
  if (!doc.ok()) return support::Error::New(kPrefix + doc.error().Text());
  if (!doc->is_object()) return support::Error::New(std::string(kPrefix) + "the document is not an object");
  // the attribute members and the record field each one replaces
  static const std::pair<const char*, std::string Attributes::*> kMembers[] = {
      {"verb", &Attributes::Verb},         {"group", &Attributes::APIGroup},         {"version", &Attributes::APIVersion},
      {"resource", &Attributes::Resource}, {"subresource", &Attributes::Subresource}, {"namespace", &Attributes::Namespace},
      {"name", &Attributes::Name},
  };
  std::vector<pathRecord> records;
  for (const auto& [path, attrs] : doc->items()) {
    if (!attrs.is_object() && !attrs.is_null()) {
      return support::Error::New(std::string(kPrefix) + "the value of " + path + " is not an object");
    }
    pathRecord r{path, Attributes{}};
    r.record.Verb = "proxy";
    r.record.ResourceRequest = true;
    for (const auto& [member, field] : kMembers) {
      // A null value keeps the defaults, so {"/": null} asks for the verb proxy on paths under the
      // root.
      if (!attrs.is_object()) break;
      auto it = attrs.find(member);
      if (it == attrs.end() || it->is_null()) continue;
      if (!it->is_string()) return support::Error::New(std::string(kPrefix) + "the member " + member + " of " + path + " is not text");
      // An empty text counts as absent: "verb": "" leaves proxy, while "verb": "get" replaces it.
      if (!it->get<std::string>().empty()) r.record.*field = it->get<std::string>();
    }
    records.push_back(std::move(r));
  }
  return recordsByPath(std::move(records));
}

}  // namespace portreeve::providers::verdane
