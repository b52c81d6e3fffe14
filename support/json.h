// JSON output in the form the programs print: tab-indented or compact, object members in the
// order of the value (records built as ordered_json keep declaration order, plain json objects and
// std::map-built objects are sorted by key), integers exact, and <, >, &, U+2028, U+2029 escaped as
// \u003c, \u003e, \u0026, \u2028, \u2029. Invalid UTF-8 is replaced by U+FFFD, never thrown on.
#pragma once

#include <cstddef>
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

// The same for text from outside: an array or object nested deeper than maxDepth levels (a
// scalar is depth 0, "[]" depth 1) is refused as soon as the parser reaches it, so no value that
// deep is ever built and every later recursive walk of the result stays within maxDepth.
// The error carries a TooDeep payload in that case, so callers can answer it apart from malformed text.
struct TooDeep {
  std::size_t maxDepth;
};
Result<Json> Parse(std::string_view text, std::size_t maxDepth);
Result<OrderedJson> ParseOrdered(std::string_view text, std::size_t maxDepth);

// The nesting depth of a value in the same count, measured without recursion.
std::size_t Depth(const Json& v);
std::size_t Depth(const OrderedJson& v);

}  // namespace support::json
