/*
 * Turns the raw text of an API server list answer into a JSON document fit for the bundle.
 * toObjCommon passes the text through RewriteNulls, parses the result, stamps kind and version on
 * the list and its items, and strips Secret items down. The text step has to come before parsing,
 * because it works on quote and comma patterns in the serialized form. ItemNames stands apart and
 * summarizes a list for logging.
 */
#include "quillmere/pkg/manager/collectors/rewrite.h"

#include <re2/re2.h>

#include <algorithm>

#include <fmt/format.h>

#include "quillmere/pkg/manager/client/rest.h"
#include "support/log.h"

namespace quillmere::manager::collectors {
namespace {

// Secret data keys that survive toObjCommon. A key not listed here is dropped with its value, so
// adding one puts that value into the output.
constexpr std::string_view kKeptSecretKeys[] = {
    "applied-checksum", "applied-output",    "applied-periodic-output", "failed-checksum",
    "failed-output",    "failure-count",     "failure-threshold",       "last-apply-time",
    "max-failures",     "probe-statuses",    "success-count",
};

// The message of a JSON parse error without the library's bracketed prefix.
std::string parseErrorText(const support::Error& e) {
  std::string t = e.Text();
  if (!t.empty() && t[0] == '[') {
    size_t close = t.find("] ");
    // "[x] bad input" becomes "bad input"; text without "] " is left whole.
    if (close != std::string::npos) t = t.substr(close + 2);
  }
  return t;
}

}  // namespace

std::string RewriteNulls(std::string_view body) {
  static const RE2 member("(\"[a-zA-Z]+\":)(null,)");
  static const RE2 escapedMember("(\\\\\"[a-zA-Z]+\\\\\":)(null,)");
  std::string text(body);
  RE2::GlobalReplace(&text, member, "\\1\"null\",");
  // Inside embedded JSON the quotes are escaped, so the replacement must be escaped too:
  // \"a\":null, becomes \"a\":\"null\", and the outer string stays valid.
  RE2::GlobalReplace(&text, escapedMember, "\\1\\\\\"null\\\\\",");
  // Empty strings are found as tokens: a string that merely ends in an escaped quote (\"") is not
  // an empty string and stays as it is.
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  size_t i = 0, n = text.size();
  while (i < n) {
    char c = text[i];
    if (c != '"') {
      out.push_back(c);
      i++;
      continue;
    }
    // Strings are consumed whole below, so i is at an opening quote here and two quotes in a row
    // are an empty token.
    if (i + 1 < n && text[i + 1] == '"') {
      out += "\"null\"";
      i += 2;
      continue;
    }
    size_t j = i + 1;
    while (j < n && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
    // The clamp covers an unterminated string, or one ending in a backslash, where j would pass
    // the end of the text.
    j = std::min(j + 1, n);
    out.append(text, i, j - i);
    i = j;
  }
  return out;
}

std::string ItemNames(const Json& items) {
  std::string names;
  size_t count = 0;
  if (items.is_array()) {
    for (const auto& it : items) {
      // Counted before the name is looked up, so items without one still add to the total.
      count++;
      std::string name;
      if (it.is_object()) {
        auto md = it.find("metadata");
        if (md != it.end() && md->is_object()) name = md->value("name", "");
      }
      names += (names.empty() ? "" : ", ") + name;
    }
  }
  return fmt::format("{} items: {}", count, names);
}

support::Result<std::optional<Json>> toObjCommon(const std::string& gv, std::string_view body, const std::string& kind) {
  auto& log = support::log::Std();
  std::string text = RewriteNulls(body);
  auto parsed = support::json::Parse(text, client::kMaxJSONDepth);
  text.clear();
  text.shrink_to_fit();
  if (!parsed.ok() || !parsed->is_object()) {
    log.Error(fmt::format("Unable to parse json: {}, {}", gv, kind));
    if (!parsed.ok()) return support::Error::New(parseErrorText(parsed.error()));
    return support::Error::New(fmt::format("cannot unmarshal {} into an object", parsed->type_name()));
  }
  Json doc = std::move(*parsed);
  doc["kind"] = "List";
  doc["apiVersion"] = "v1";
  auto items = doc.find("items");
  // This must precede the array check, so that a missing or null "items" counts as an empty list
  // and not as an error.
  if (items == doc.end() || items->is_null() || (items->is_array() && items->empty())) return std::optional<Json>();
  if (!items->is_array()) return support::Error::New(".items accessor error: not a list");
  for (auto& item : *items) {
    if (!item.is_object()) {
      log.Error("Unable to set apiVersion field.");
      return support::Error::New(fmt::format("item is a {}, not an object", item.type_name()));
    }
    item["apiVersion"] = gv;
    item["kind"] = kind;
    if (kind != "Secret") continue;
    if (auto data = item.find("data"); data != item.end() && data->is_object()) {
      Json kept = Json::object();
      for (auto k : kKeptSecretKeys) {
        if (auto v = data->find(std::string(k)); v != data->end()) kept[std::string(k)] = std::move(*v);
      }
      *data = std::move(kept);
    }
    if (auto md = item.find("metadata"); md != item.end() && md->is_object()) {
      if (auto ann = md->find("annotations"); ann != md->end() && ann->is_object()) {
        ann->erase(std::string(kLastAppliedAnnotation));
      }
    }
  }
  return std::optional<Json>(std::move(doc));
}

}  // namespace quillmere::manager::collectors
