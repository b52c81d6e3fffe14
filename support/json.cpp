#include "support/json.h"

namespace support::json {
namespace {

template <class J>
std::string dump(const J& v, int indent) {
  return EscapeHTML(v.dump(indent, '\t', false, nlohmann::detail::error_handler_t::replace));
}

template <class J>
Result<J> parse(std::string_view text) {
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Error::New(e.what());
  }
}

}  // namespace

std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string MarshalIndent(const Json& v) { return dump(v, 1); }
std::string MarshalIndent(const OrderedJson& v) { return dump(v, 1); }
std::string Marshal(const Json& v) { return dump(v, -1); }
std::string Marshal(const OrderedJson& v) { return dump(v, -1); }

Result<Json> Parse(std::string_view text) { return parse<Json>(text); }
Result<OrderedJson> ParseOrdered(std::string_view text) { return parse<OrderedJson>(text); }

}  // namespace support::json
