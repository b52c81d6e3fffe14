// The dynamic value of the controller library: what a decoded JSON document, an unstructured
// platform object or a loosely typed setting holds. A Value is absent (null), a boolean, a 64-bit
// integer, a 64-bit float, a text, a JSON number kept as its decimal text, a point in time, a list
// of values or a generic map from text to value. Maps are ordered by key, which is also the order
// in which JSON objects are written.
//
// JSON text is read with nlohmann's SAX parser so that every number can be kept exactly as it was
// written (NumberMode::Text) or turned into the integer and float kinds the unstructured form uses
// (NumberMode::Native); JSON is written by hand because Number texts go out verbatim.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "support/error.h"

namespace ostrand::data::convert {

// A JSON number kept as the text it was written with.
struct Number {
  std::string text;
  bool operator==(const Number&) const = default;
};

// A point in time with the zone offset it is shown in (0 shows as "Z").
struct Time {
  std::chrono::sys_time<std::chrono::nanoseconds> at{};
  int offsetSeconds = 0;
  bool operator==(const Time&) const = default;
};

class Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  using Storage = std::variant<std::monostate, bool, int64_t, double, std::string, Number, Time, List, Map>;

  Value() = default;
  Value(std::nullptr_t) {}                          // NOLINT(implicit)
  Value(bool b) : v_(b) {}                          // NOLINT(implicit)
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Value(I i) : v_(static_cast<int64_t>(i)) {}       // NOLINT(implicit)
  Value(double d) : v_(d) {}                        // NOLINT(implicit)
  Value(const char* s) : v_(std::string(s)) {}      // NOLINT(implicit)
  Value(std::string s) : v_(std::move(s)) {}        // NOLINT(implicit)
  Value(std::string_view s) : v_(std::string(s)) {} // NOLINT(implicit)
  Value(Number n) : v_(std::move(n)) {}             // NOLINT(implicit)
  Value(Time t) : v_(t) {}                          // NOLINT(implicit)
  Value(List l) : v_(std::move(l)) {}               // NOLINT(implicit)
  Value(Map m) : v_(std::move(m)) {}                // NOLINT(implicit)

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  template <class T>
  bool Is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  T* As() {
    return std::get_if<T>(&v_);
  }
  template <class T>
  const T* As() const {
    return std::get_if<T>(&v_);
  }

  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }

  bool operator==(const Value& o) const;

 private:
  Storage v_;
};

// How JSON numbers are read.
enum class NumberMode {
  Text,    // every number becomes a Number holding its decimal text
  Native,  // integers that fit become int64, every other number a double
};

// Nesting deeper than this is refused when parsing.
inline constexpr int kMaxJSONDepth = 1000;

// Parses one JSON document. Errors are returned, never thrown.
support::Result<Value> ParseJSON(std::string_view text, NumberMode mode);

// Writes a value as compact JSON: map keys in order, <, > and & escaped, invalid
// UTF-8 replaced by U+FFFD, Number texts verbatim. NaN, infinities and malformed Number texts are
// errors.
support::Result<std::string> MarshalJSON(const Value& v);
// The same, indented with the given unit per level.
support::Result<std::string> MarshalJSONIndent(const Value& v, std::string_view indent);

// Appends the JSON form of a text (quotes included) to out.
void AppendJSONString(std::string& out, std::string_view s);
// Appends a float in its shortest form, with an exponent below 1e-6 and from 1e21 on; false for
// NaN and infinities.
bool AppendJSONFloat(std::string& out, double f);
// True when s is a valid JSON number literal.
bool IsJSONNumber(std::string_view s);

// A float in its shortest form, with an exponent below 1e-4 and from 1e6 on; NaN, +Inf, -Inf.
std::string FormatFloat(double f);
// RFC 3339 text of a point in time, to the second or with the fraction when withNanos is set.
std::string FormatRFC3339(const Time& t, bool withNanos);

}  // namespace ostrand::data::convert
