// Loose conversions of any value to text, boolean and number, two case changes of names, and the
// turning of any record into a generic map through its JSON form. Only ToNumber, ToFloat and
// EncodeToMap report errors; the rest degrade to empty, false or absent results.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ostrand/pkg/data/convert/types.h"
#include "ostrand/pkg/data/convert/value.h"
#include "support/error.h"

namespace ostrand::data::convert {

std::string ToStringNoTrim(const Value& v);
std::string ToString(const Value& v);
bool ToBool(const Value& v);
// An integer; a float is truncated towards zero. A value outside the 64-bit range is an error.
support::Result<int64_t> ToNumber(const Value& v);
support::Result<double> ToFloat(const Value& v);
// nullopt stands for an absent list.
std::optional<std::vector<std::string>> ToStringSlice(const Value& v);

std::string Capitalize(std::string_view s);
std::string LowerTitle(std::string_view s);

// Decimal 64-bit integers and floats, with error texts naming the reader ("strconv.ParseInt: ...").
support::Result<int64_t> ParseInt(std::string_view s);
support::Result<double> ParseFloat(std::string_view s);

// Turns a JSON text that must hold an object into a generic map whose numbers stay decimal texts.
support::Result<Map> DecodeToMap(std::string_view json);

// A generic map as itself; an object that offers its own map (UnstructuredContent) gives that map;
// anything else goes through its JSON form, every number kept as its decimal text.
template <class T>
support::Result<Map> EncodeToMap(const T& v) {
  if constexpr (std::is_same_v<T, Map>) {
    return v;
  } else if constexpr (requires { { v.UnstructuredContent() } -> std::convertible_to<const Map&>; }) {
    return v.UnstructuredContent();
  } else if constexpr (requires { { v.MarshalJSON() } -> std::same_as<support::Result<std::string>>; }) {
    auto text = v.MarshalJSON();
    if (!text.ok()) return text.error();
    return DecodeToMap(*text);
  } else if constexpr (std::is_same_v<T, Value>) {
    if (const Map* m = v.template As<Map>()) return *m;
    auto text = MarshalJSON(v);
    if (!text.ok()) return text.error();
    return DecodeToMap(*text);
  } else {
    auto text = MarshalRecord(v);
    if (!text.ok()) return text.error();
    return DecodeToMap(*text);
  }
}

}  // namespace ostrand::data::convert
