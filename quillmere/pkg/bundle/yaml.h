// The YAML form of the bundle, written by the manager and read back by the simulator: a small
// block-style emitter of JSON values (the exact style of the bundle files is ours, so no YAML
// library writes it) and the scalar rules both sides must agree on: which plain scalars read as
// something other than a string, and therefore which strings the writer has to quote. The reader
// side hands these rules to the shared streaming YAML reader.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "ostrand/pkg/yaml/decode.h"
#include "support/error.h"
#include "support/json.h"

namespace quillmere::bundle {

// What a reader makes of an unquoted scalar.
enum class PlainKind { String, Null, Bool, Int, Float, Timestamp, Merge };
PlainKind ResolvePlain(std::string_view s);

// The JSON value of an unquoted scalar as the simulator loads it: null, booleans, integers
// (int64, or uint64 when only that fits), floats; timestamps, "<<" and everything else stay text.
support::json::Json PlainScalarValue(std::string_view s);

enum class ScalarStyle { Plain, DoubleQuoted, Literal };
// How a string is written: plain where it reads back as the same string, a literal block when it
// holds line breaks (not for mapping keys), otherwise double-quoted.
ScalarStyle StringStyle(std::string_view s, bool mappingKey = false);

// A double-quoted scalar with YAML escapes.
std::string DoubleQuoted(std::string_view s);

// The shortest text that reads back as the same 64-bit float, with an exponent from 1e+06 up and
// below 0.0001 ("3", "1.5", "1e+06", "1.234567e+06", "1e-05").
std::string FormatFloat(double v);

// Mapping key order: code points, but runs of digits by their value and a non-letter before a letter.
bool KeyLess(std::string_view a, std::string_view b);

// Writes v as one block-style document. Mapping keys are sorted with KeyLess unless sortKeys is
// false and v keeps its own member order (ordered_json). Integers are written as floats.
void WriteYAML(std::ostream& out, const support::json::Json& v);
void WriteYAML(std::ostream& out, const support::json::OrderedJson& v, bool sortKeys);
std::string ToYAML(const support::json::Json& v);
std::string ToYAML(const support::json::OrderedJson& v, bool sortKeys);

// A scalar of a bundle file as the simulator loads it: plain scalars (and those tagged null, bool,
// int or float) by PlainScalarValue, with whole floats that fit becoming integers, as they do
// after the platform's trip of YAML through JSON; quoted or string-tagged scalars stay text.
support::Result<ostrand::data::convert::Value> ScalarValue(const std::string& tag, const std::string& text);

// The streaming reader's options for bundle files: ScalarValue, keys as written, and objects whose
// JSON form is larger than maxObjectBytes refused (0 keeps every object).
ostrand::yaml::DecodeOptions ReadOptions(std::size_t maxObjectBytes);

}  // namespace quillmere::bundle
