/*
 * Turns loosely typed values into text, booleans and numbers, and JSON text into a generic map.
 * The scalar conversions unwrap a list to its first element; a value whose stored type already
 * fits is returned as it is, and the rest mostly go through ToString and are matched or parsed as
 * text. ParseInt and ParseFloat carry the number syntax and the error wording, while truncate
 * guards each float before it becomes an integer.
 */
#include "ostrand/pkg/data/convert/convert.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "support/quote.h"

namespace ostrand::data::convert {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
char lower(char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// A list stands for its first element; an empty list for an absent value.
const Value& first(const Value& v) {
  // Static because the function returns a reference, which must outlive the call. Only one level
  // is unwrapped: a list whose first element is the list [1 x] yields that inner list, not 1.
  static const Value absent;
  if (const List* l = v.As<List>()) return l->empty() ? absent : l->front();
  return v;
}

// A time's text form ("2006-01-02 15:04:05.999999999 -0700 MST"; UTC and fixed zones).
std::string timeText(const Time& t) {
  std::string s = FormatRFC3339(t, true);
  s[10] = ' ';
  // The search starts at 19, just past the seconds, because the date has hyphens of its own. For
  // an offset of -5400, off is 5400, so hours are 1 and minutes 90 % 60 = 30, giving "-0130"
  // twice.
  std::size_t zone = s.find_first_of("Z+-", 19);
  std::string clock = s.substr(0, zone);
  if (t.offsetSeconds == 0) return clock + " +0000 UTC";
  int off = std::abs(t.offsetSeconds);
  std::string z = fmt::format("{}{:02}{:02}", t.offsetSeconds < 0 ? '-' : '+', off / 3600, (off / 60) % 60);
  return clock + " " + z + " " + z;
}

// A dynamic value as texts print it: lists in brackets, maps as map[k:v ...], <nil> for null.
std::string defaultText(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return FormatFloat(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, Number>) {
          return x.text;
        } else if constexpr (std::is_same_v<T, Time>) {
          return timeText(x);
        } else if constexpr (std::is_same_v<T, List>) {
          std::string s = "[";
          for (std::size_t i = 0; i < x.size(); i++) s += (i ? " " : "") + defaultText(x[i]);
          return s + "]";
        } else {
          std::string s = "map[";
          bool firstEntry = true;
          for (const auto& [k, e] : x) {
            s += (firstEntry ? "" : " ") + k + ":" + defaultText(e);
            firstEntry = false;
          }
          return s + "]";
        }
      },
      v.storage());
}

support::Result<int64_t> truncate(double f) {
  // int64 conversion of a float outside [-2^63, 2^63) is undefined: report it instead.
  if (!(f >= -9223372036854775808.0 && f < 9223372036854775808.0)) {
    return support::Error::New(fmt::format("cannot convert {} to int64: value out of range", FormatFloat(f)));
  }
  return static_cast<int64_t>(f);
}

support::Error numError(std::string_view fn, std::string_view s, std::string_view why) {
  return support::Error::New(fmt::format("strconv.{}: parsing {}: {}", fn, support::Quote(s), why));
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

std::string ToStringNoTrim(const Value& v) {
  // A time standing alone prints as RFC 3339; one inside a list goes through defaultText and gets
  // the timeText form.
  if (const Time* t = v.As<Time>()) return FormatRFC3339(*t, false);
  const Value& f = first(v);
  if (f.IsNull()) return "";
  return defaultText(f);
}

std::string ToString(const Value& v) {
  std::string s = ToStringNoTrim(v);
  std::size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) b++;
  while (e > b && isSpace(s[e - 1])) e--;
  return s.substr(b, e - b);
}

bool ToBool(const Value& v) {
  const Value& f = first(v);
  if (const bool* b = f.As<bool>()) return *b;
  // ToString unwraps once more, so a list within a list also counts by its first element. Numbers
  // are compared as text, so 1 is false.
  std::string s = ToString(f);
  std::transform(s.begin(), s.end(), s.begin(), lower);
  return s == "true" || s == "t" || s == "yes" || s == "y";
}

support::Result<int64_t> ParseInt(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return numError("ParseInt", s, "invalid syntax");
  }
  uint64_t u = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u);
  // The magnitude is read unsigned because the negative side reaches one further than the
  // positive: 2^63 is allowed with a minus sign, 2^63 - 1 without.
  uint64_t limit = neg ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  if (r.ec == std::errc::result_out_of_range || u > limit) return numError("ParseInt", s, "value out of range");
  // 2^63 is returned as INT64_MIN directly, since it has no positive int64 counterpart to negate.
  if (neg) return u == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(u);
  return static_cast<int64_t>(u);
}

support::Result<double> ParseFloat(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (equalFold(body, "inf") || equalFold(body, "infinity")) return neg ? -HUGE_VAL : HUGE_VAL;
  // Only the unsigned spelling counts: "+nan" has size 4, fails the character filter below and
  // ends as a syntax error.
  if (equalFold(body, "nan") && s.size() == 3) return std::nan("");
  bool decimal = !body.empty() && std::all_of(body.begin(), body.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
  });
  double d = 0;
  auto r = decimal ? std::from_chars(body.data(), body.data() + body.size(), d, std::chars_format::general)
                   : std::from_chars_result{body.data(), std::errc::invalid_argument};
  if (r.ec == std::errc::invalid_argument || r.ptr != body.data() + body.size()) {
    return numError("ParseFloat", s, "invalid syntax");
  }
  if (r.ec == std::errc::result_out_of_range) {
    // An overflow is an error; an underflow reads as the nearest value, zero.
    d = std::strtod(std::string(body).c_str(), nullptr);
    if (std::isinf(d)) return numError("ParseFloat", s, "value out of range");
  }
  return neg ? -d : d;
}

support::Result<int64_t> ToNumber(const Value& v) {
  const Value& f = first(v);
  if (const int64_t* i = f.As<int64_t>()) return *i;
  if (const double* d = f.As<double>()) return truncate(*d);
  // Integer text is tried first to stay exact, since a double cannot hold every 64-bit integer.
  // "1e3" fails ParseInt, reads as 1000.0 and becomes 1000; a 20-digit integer also falls through,
  // and truncate then reports the range.
  if (const Number* n = f.As<Number>()) {
    auto i = ParseInt(n->text);
    if (i.ok()) return i;
    auto d = ParseFloat(n->text);
    if (!d.ok()) return d.error();
    return truncate(*d);
  }
  // Plain strings get no float fallback: "3.9" is a syntax error here, while a Number holding 3.9
  // gives 3.
  return ParseInt(ToString(f));
}

support::Result<double> ToFloat(const Value& v) {
  const Value& f = first(v);
  if (const double* d = f.As<double>()) return *d;
  if (const Number* n = f.As<Number>()) {
    auto i = ParseInt(n->text);
    if (i.ok()) return static_cast<double>(*i);
    return ParseFloat(n->text);
  }
  return ParseFloat(ToString(f));
}

std::optional<std::vector<std::string>> ToStringSlice(const Value& v) {
  if (const List* l = v.As<List>()) {
    std::vector<std::string> out;
    out.reserve(l->size());
    for (const auto& e : *l) out.push_back(ToString(e));
    return out;
  }
  // A lone string is kept untrimmed, unlike list elements, which pass through ToString. An empty
  // list gives an empty vector, not nullopt.
  if (const std::string* s = v.As<std::string>()) return std::vector<std::string>{*s};
  return std::nullopt;
}

std::string Capitalize(std::string_view s) {
  std::string out(s);
  if (out.size() > 1) {
    out[0] = upper(out[0]);
  } else {
    std::transform(out.begin(), out.end(), out.begin(), upper);
  }
  return out;
}

std::string LowerTitle(std::string_view s) {
  std::string out(s);
  for (std::size_t i = 0; i < out.size(); i++) {
    // Lowers the leading run of capitals but leaves the one that starts the next word: in
    // "DNSName" the second N is followed by a small letter, so the loop stops with "dnsName". The
    // last position is tested before out[i + 1] is read.
    if (isUpper(out[i]) && (i == 0 || i == out.size() - 1 || isUpper(out[i + 1]))) {
      out[i] = lower(out[i]);
    } else {
      break;
    }
  }
  return out;
}

support::Result<Map> DecodeToMap(std::string_view json) {
  auto v = ParseJSON(json, NumberMode::Text);
  if (!v.ok()) return v.error();
  if (Map* m = v->As<Map>()) return std::move(*m);
  if (v->IsNull()) return Map();
  return support::Error::New("json: cannot unmarshal " + std::string(v->Is<List>() ? "array" : "value") +
                             " into Go value of type map[string]interface {}");
}

}  // namespace ostrand::data::convert
