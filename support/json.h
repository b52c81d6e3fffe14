// JSON output in the form the programs print: tab-indented or compact, object members in the
// order of the value (records built as ordered_json keep declaration order, plain json objects and
// std::map-built objects are sorted by key), integers exact, and <, >, &, U+2028, U+2029 escaped as
// \u003c, \u003e, \u0026, \u2028, \u2029. Invalid UTF-8 is replaced by U+FFFD, never thrown on.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/error.h"

namespace support::json {

using Json = nlohmann::json;               // objects sorted by key
using OrderedJson = nlohmann::ordered_json;  // objects in insertion order

std::string MarshalIndent(const Json& v);
std::string MarshalIndent(const OrderedJson& v);
std::string Marshal(const Json& v);
std::string Marshal(const OrderedJson& v);

// Escapes <, >, &, U+2028 and U+2029 in serialized JSON text (they only occur inside strings).
std::string EscapeHTML(std::string_view serialized);

// Parses one JSON document with a clear error instead of an exception.
Result<Json> Parse(std::string_view text);
Result<OrderedJson> ParseOrdered(std::string_view text);

}  // namespace support::json
