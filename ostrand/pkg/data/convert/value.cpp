/*
 * Turns JSON text into Value trees and back, and holds the number, float and time formatting that
 * the writing side needs. ParseJSON feeds parser events to a Builder, which grows one tree under
 * its root and keeps a stack of the containers still open. The two Marshal functions share a
 * recursive Writer that appends to a single string and stops at the first value JSON can't
 * express. Both float formatters start from the same digits and exponent and differ in where they
 * switch to exponent form.
 */
#include "ostrand/pkg/data/convert/value.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/json.h"

namespace ostrand::data::convert {

// Variants compare the held alternative first, so integer 1 differs from double 1.0, and Number
// texts "1" and "1.0" differ too. Two Times are equal only if both the instant and the offset
// match.
bool Value::operator==(const Value& o) const { return v_ == o.v_; }

namespace {

// Builds a Value tree from nlohmann's SAX events.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Builder(NumberMode mode) : mode_(mode) {}

  bool null() override { return put(Value()); }
  bool boolean(bool b) override { return put(Value(b)); }
  bool number_integer(number_integer_t v) override {
    if (mode_ == NumberMode::Text) return put(Value(Number{std::to_string(v)}));
    return put(Value(static_cast<int64_t>(v)));
  }
  // Native mode keeps 9223372036854775807 as an int64, while 9223372036854775808 no longer fits
  // and becomes a double, which may round large values.
  bool number_unsigned(number_unsigned_t v) override {
    if (mode_ == NumberMode::Text) return put(Value(Number{std::to_string(v)}));
    if (v <= static_cast<uint64_t>(INT64_MAX)) return put(Value(static_cast<int64_t>(v)));
    return put(Value(static_cast<double>(v)));
  }
  // Text mode takes the token's own characters rather than v, so 1.50 stays "1.50" and long
  // fractions lose no digits.
  bool number_float(number_float_t v, const string_t& text) override {
    if (mode_ == NumberMode::Text) return put(Value(Number{text}));
    if (!std::isfinite(v)) return fail("json: number " + text + " is out of range");
    return put(Value(static_cast<double>(v)));
  }
  bool string(string_t& s) override { return put(Value(std::move(s))); }
  bool binary(binary_t&) override { return fail("json: binary values are not supported"); }
  bool start_object(std::size_t) override { return open(Value(Map())); }
  // One pending key is enough: the value that follows uses it up in place() before a nested object
  // can report a key of its own.
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(Value(List())); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    return fail(ex.what());
  }

  Value root;
  std::string error;

 private:
  // Returning false from an event stops the parser. The first message is kept, and ParseJSON
  // returns it.
  bool fail(std::string e) {
    if (error.empty()) error = std::move(e);
    return false;
  }
  // Stores v in the innermost open container, or as the root if none is open, and returns its
  // final address. Appending may reallocate a list, but only the top container ever grows, and
  // none of its elements is on the stack at that moment, so the saved pointers stay valid.
  Value* place(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Value* top = stack_.back();
    if (auto* l = top->As<List>()) {
      l->push_back(std::move(v));
      return &l->back();
    }
    // Only open() pushes, and it gets nothing but lists and maps, so a top that isn't a list must
    // be a map.
    auto& m = *top->As<Map>();
    auto& slot = m[key_];
    // The whole value is replaced, not merged: {"a":{"x":1},"a":{"y":2}} leaves a with y alone.
    slot = std::move(v);  // a repeated key keeps its last value
    return &slot;
  }
  bool put(Value v) {
    place(std::move(v));
    return true;
  }
  bool open(Value v) {
    // Checked before the push, so 1000 nested containers are accepted and the 1001st is refused.
    // Scalars don't count as a level.
    if (static_cast<int>(stack_.size()) >= kMaxJSONDepth) {
      return fail(fmt::format("json: exceeded max depth of {}", kMaxJSONDepth));
    }
    stack_.push_back(place(std::move(v)));
    return true;
  }

  NumberMode mode_;
  std::vector<Value*> stack_;
  std::string key_;
};

// State of one encoding run. After a failed write, out holds a partial document, so callers return
// error and drop it.
struct Writer {
  std::string out;
  std::string indent;  // empty: compact
  std::string error;

  void newline(int depth) {
    out.push_back('\n');
    for (int i = 0; i < depth; i++) out += indent;
  }

  // depth is the nesting level of v itself: children go on lines at depth + 1, and the closing
  // bracket returns to depth.
  bool write(const Value& v, int depth) {
    return std::visit(
        [&](const auto& x) -> bool {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            out += "null";
          } else if constexpr (std::is_same_v<T, bool>) {
            out += x ? "true" : "false";
          } else if constexpr (std::is_same_v<T, int64_t>) {
            out += std::to_string(x);
          } else if constexpr (std::is_same_v<T, double>) {
            // A whole double is written without a point, so 3.0 comes out as 3 and reads back as
            // an integer in Native mode.
            if (!AppendJSONFloat(out, x)) {
              error = "json: unsupported value: " + FormatFloat(x);
              return false;
            }
          } else if constexpr (std::is_same_v<T, std::string>) {
            AppendJSONString(out, x);
          } else if constexpr (std::is_same_v<T, Number>) {
            // An empty Number counts as 0. Other text is checked first because it goes out
            // unquoted, where a malformed literal would break the document.
            std::string_view t = x.text.empty() ? std::string_view("0") : std::string_view(x.text);
            if (!IsJSONNumber(t)) {
              error = "json: invalid number literal \"" + x.text + "\"";
              return false;
            }
            out += t;
          } else if constexpr (std::is_same_v<T, Time>) {
            AppendJSONString(out, FormatRFC3339(x, true));
          } else if constexpr (std::is_same_v<T, List>) {
            if (x.empty()) {
              out += "[]";
              return true;
            }
            out.push_back('[');
            bool first = true;
            for (const auto& e : x) {
              if (!first) out.push_back(',');
              first = false;
              if (!indent.empty()) newline(depth + 1);
              if (!write(e, depth + 1)) return false;
            }
            if (!indent.empty()) newline(depth);
            out.push_back(']');
          } else if constexpr (std::is_same_v<T, Map>) {
            if (x.empty()) {
              out += "{}";
              return true;
            }
            out.push_back('{');
            bool first = true;
            for (const auto& [k, e] : x) {
              if (!first) out.push_back(',');
              first = false;
              if (!indent.empty()) newline(depth + 1);
              AppendJSONString(out, k);
              out += indent.empty() ? ":" : ": ";
              if (!write(e, depth + 1)) return false;
            }
            if (!indent.empty()) newline(depth);
            out.push_back('}');
          }
          return true;
        },
        v.storage());
  }
};

// Shortest formatting: the fewest digits that read back to the same float, written in
// exponent form ("1.5e+06") or positional form with those digits padded by zeros.
struct Shortest {
  bool negative = false;
  std::string digits;
  int exp = 0;  // of the first digit
};

// Splits a finite float into sign, digits and decimal exponent: 1234.5 prints as 1.2345e+03 and
// gives digits "12345" with exp 3. Callers must sort out NaN and infinities first, since their
// text has no exponent to find.
Shortest shortest(double f) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  Shortest out;
  if (s.front() == '-') {
    out.negative = true;
    s.remove_prefix(1);
  }
  auto e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c != '.') out.digits.push_back(c);
  }
  out.exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  return out;
}

// The point falls after exp + 1 digits. Digits "12345" with exp 3 give 1234.5, "15" with exp 5 is
// padded to 150000, and "15" with exp -3 gets two leading zeros, 0.0015.
std::string positional(const Shortest& s) {
  std::string out = s.negative ? "-" : "";
  if (s.exp < 0) {
    out += "0." + std::string(static_cast<std::size_t>(-s.exp - 1), '0') + s.digits;
    return out;
  }
  std::size_t intLen = static_cast<std::size_t>(s.exp) + 1;
  if (s.digits.size() <= intLen) return out + s.digits + std::string(intLen - s.digits.size(), '0');
  return out + s.digits.substr(0, intLen) + "." + s.digits.substr(intLen);
}

// The exponent has a sign and at least two digits, as in 1.5e+06.
std::string exponential(const Shortest& s) {
  std::string out = s.negative ? "-" : "";
  out += s.digits.substr(0, 1);
  if (s.digits.size() > 1) out += "." + s.digits.substr(1);
  return out + fmt::format("e{}{:02}", s.exp < 0 ? '-' : '+', std::abs(s.exp));
}

}  // namespace

support::Result<Value> ParseJSON(std::string_view text, NumberMode mode) {
  Builder b(mode);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b);
  } catch (const std::exception& e) {  // the SAX path reports through parse_error; this is a guard
    return support::Error::New(e.what());
  }
  if (!ok) return support::Error::New(b.error.empty() ? "json: invalid document" : b.error);
  return std::move(b.root);
}

support::Result<std::string> MarshalJSON(const Value& v) {
  Writer w;
  if (!w.write(v, 0)) return support::Error::New(w.error);
  return std::move(w.out);
}

support::Result<std::string> MarshalJSONIndent(const Value& v, std::string_view indent) {
  Writer w;
  w.indent = std::string(indent);
  if (!w.write(v, 0)) return support::Error::New(w.error);
  return std::move(w.out);
}

void AppendJSONString(std::string& out, std::string_view s) {
  out += support::json::Marshal(support::json::Json(std::string(s)));
}

// Appends nothing when it returns false.
bool AppendJSONFloat(std::string& out, double f) {
  if (!std::isfinite(f)) return false;
  double a = std::fabs(f);
  // Zero is handled apart because it would otherwise fall below 1e-6 and take the exponent form.
  if (a == 0) {
    out += std::signbit(f) ? "-0" : "0";
    return true;
  }
  Shortest s = shortest(f);
  // 1e20 is still written out in full, while 1e21 becomes 1e+21. Positive exponents here have two
  // digits or more anyway, so only negative ones can carry a padding zero.
  if (a < 1e-6 || a >= 1e21) {
    std::string e = exponential(s);
    std::size_t n = e.size();
    if (n >= 4 && e[n - 4] == 'e' && e[n - 3] == '-' && e[n - 2] == '0') e.erase(n - 2, 1);  // e-07 -> e-7
    out += e;
  } else {
    out += positional(s);
  }
  return true;
}

bool IsJSONNumber(std::string_view s) {
  std::size_t i = 0, n = s.size();
  if (i < n && s[i] == '-') i++;
  if (i >= n) return false;
  // A leading zero must stand alone: for "01" the scan stops after the 0, and the final length
  // check rejects the text.
  if (s[i] == '0') {
    i++;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < n && s[i] >= '0' && s[i] <= '9') i++;
  } else {
    return false;
  }
  if (i < n && s[i] == '.') {
    i++;
    if (i >= n || s[i] < '0' || s[i] > '9') return false;
    while (i < n && s[i] >= '0' && s[i] <= '9') i++;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < n && (s[i] == '+' || s[i] == '-')) i++;
    if (i >= n || s[i] < '0' || s[i] > '9') return false;
    while (i < n && s[i] >= '0' && s[i] <= '9') i++;
  }
  return i == n;
}

std::string FormatFloat(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  if (f == 0) return std::signbit(f) ? "-0" : "0";
  Shortest s = shortest(f);
  // The limits apply to the decimal exponent: 0.0001 and 999999 stay positional, 0.00001 becomes
  // 1e-05 and 1000000 becomes 1e+06. Unlike the JSON form, the padded exponent is kept.
  return s.exp < -4 || s.exp >= 6 ? exponential(s) : positional(s);
}

std::string FormatRFC3339(const Time& t, bool withNanos) {
  using namespace std::chrono;
  // Shifting the instant by the offset lets the calendar arithmetic below yield local clock fields
  // directly.
  auto local = t.at + seconds(t.offsetSeconds);
  // floor rounds toward the past, so one second before the epoch gives 1969-12-31 and 23:59:59
  // instead of a negative time of day.
  auto days = floor<std::chrono::days>(local);
  year_month_day ymd{days};
  hh_mm_ss<nanoseconds> tod{local - days};
  std::string s = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                              static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                              tod.minutes().count(), tod.seconds().count());
  if (withNanos && tod.subseconds().count() != 0) {
    // Padding to nine digits keeps the place value before trailing zeros are cut: 5000 ns becomes
    // "000005000", then .000005.
    std::string frac = fmt::format("{:09}", tod.subseconds().count());
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  if (t.offsetSeconds == 0) return s + "Z";
  int off = t.offsetSeconds;
  // The sign is taken before abs so that hours and minutes divide as positive numbers: -19800
  // gives 5 and 30, written -05:30.
  char sign = off < 0 ? '-' : '+';
  off = std::abs(off);
  return s + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
}

}  // namespace ostrand::data::convert
