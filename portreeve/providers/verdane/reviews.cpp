/*
 * Turns configured review texts into the request bodies that VerdaneProvider::ReviewUser posts
 * unchanged. Both text forms pass through parseKeepingNumbers, which builds a JSON tree, and then
 * through encodeAll, which writes each review with encodeSARWithScope. A fractional number travels
 * between the two as a binary value, so reader and writer must agree on that form. normaliseHost
 * has to be applied to the configured hosts and to the request's host alike, or lookups would
 * miss.
 */
#include "portreeve/providers/verdane/reviews.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "portreeve/util/json.h"
#include "support/text.h"

namespace portreeve::providers::verdane {
namespace {

// The DOM builder of the library, except that a non-integral number keeps its text.
class lexemeParser : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  // False turns off the base's exceptions, so a syntax error shows up as a failed parse and in
  // is_errored.
  explicit lexemeParser(Json& root) : json_sax_dom_parser(root, false) {}
  // JSON text has no binary values of its own, so that type can mark a number kept as text: 1.50
  // stays 1.50 and does not become 1.5. Integers too large for 64 bits come this way too.
  bool number_float(double, const std::string& text) {
    binary_t b(std::vector<std::uint8_t>(text.begin(), text.end()));
    return binary(b);
  }
  // sax_parse calls the handler by its static type, so hiding the base method is enough to save
  // the message before the base records the failure.
  template <class Exception>
  bool parse_error(std::size_t pos, const std::string& token, const Exception& ex) {
    message = ex.what();
    return json_sax_dom_parser::parse_error(pos, token, ex);
  }
  std::string message;
};

void writeCompact(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {  // std::map order: ascending bytes
        if (!first) out += ',';
        first = false;
        out += support::json::Marshal(Json(k));
        out += ':';
        writeCompact(e, out);
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      for (size_t i = 0; i < v.size(); i++) {
        if (i) out += ',';
        writeCompact(v[i], out);
      }
      out += ']';
      break;
    }
    case Json::value_t::binary:
      // No quotes or escapes: these bytes are a number's original text.
      out.append(v.get_binary().begin(), v.get_binary().end());
      break;
    default:
      out += support::json::Marshal(v);
  }
}

support::Result<std::vector<std::string>> encodeAll(const Json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) {
    auto enc = encodeSARWithScope(e);
    if (!enc.ok()) {
      return support::Error::New(fmt::format("unable to encode modified review: {} ({})", enc.error().Text(), list.dump()));
    }
    out.push_back(std::move(enc).value());
  }
  return out;
}

}  // namespace

support::Result<Json> parseKeepingNumbers(std::string_view text) {
  // The nesting limit first (a syntax error gives the same text either way): the build below and
  // the walks over its result recurse once per level.
  if (auto limited = util::ParseJSON(text); !limited.ok()) return limited.error();
  Json root;
  lexemeParser p(root);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &p);
  } catch (const nlohmann::json::exception& e) {
    return support::Error::New(e.what());
  }
  if (!ok || p.is_errored()) return support::Error::New(p.message.empty() ? "invalid JSON" : p.message);
  return root;
}

// Works on its own copy, so the caller's document keeps its form. {"verb":"get","n":1.50} becomes
// {"n":1.50,"scopes":[],"verb":"get"}; a value that is not an object is written without a scopes
// member.
support::Result<std::string> encodeSARWithScope(Json doc) {
  if (doc.is_object()) {
    auto it = doc.find("scopes");
    if (it == doc.end() || !it->is_array() || it->empty()) doc["scopes"] = Json::array();
  }
  std::string out;
  writeCompact(doc, out);
  return out;
}

support::Result<std::vector<std::string>> parseSubjectAccessReviews(const std::string& text) {
  std::string t(support::TrimSpace(text));
  if (t.empty()) return std::vector<std::string>();
  // Wrapping lets one review take the same route as a list: {"verb":"get"} becomes
  // [{"verb":"get"}].
  if (t.front() != '[' && t.back() != ']') t = "[" + t + "]";
  auto doc = parseKeepingNumbers(t);
  if (!doc.ok()) return support::Error::New("unable to decode review: " + doc.error().Text());
  if (!doc->is_array()) return std::vector<std::string>();
  return encodeAll(doc.value());
}

support::Result<std::map<std::string, std::vector<std::string>>> parseSubjectAccessReviewsByHost(const std::string& text) {
  std::map<std::string, std::vector<std::string>> out;
  if (text.empty()) return out;
  auto doc = parseKeepingNumbers(text);
  if (!doc.ok()) return support::Error::New("unable to decode review: " + doc.error().Text());
  if (!doc->is_object()) return out;
  for (const auto& [host, value] : doc->items()) {
    // one review or a list of them, as for the general reviews
    auto reviews = encodeAll(value.is_array() ? value : Json::array({value}));
    if (!reviews.ok()) return reviews.error();
    // Two keys may normalise to the same host, such as Example.com and example.com:443; their
    // reviews are appended, so neither set replaces the other.
    auto& slot = out[normaliseHost(host)];
    slot.insert(slot.end(), reviews->begin(), reviews->end());
  }
  return out;
}

std::string normaliseHost(std::string_view hostport) {
  std::string s(hostport);
  // tolower is undefined for most negative values, hence the unsigned char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string host = s, port;
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close != std::string::npos && close + 1 < s.size() && s[close + 1] == ':') {
      // [::1]:8443 splits into [::1] and 8443; the brackets stay in the host.
      host = s.substr(0, close + 1);
      port = s.substr(close + 2);
    }
  } else if (std::count(s.begin(), s.end(), ':') == 1) {
    // Exactly one colon marks a port; a bare IPv6 address such as ::1 has more and is kept whole.
    size_t colon = s.find(':');
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
  }
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (port.empty() || port == "80" || port == "443") return host;
  return host + ":" + port;
}

}  // namespace portreeve::providers::verdane
