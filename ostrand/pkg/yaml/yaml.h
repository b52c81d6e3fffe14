// Platform objects from YAML text: multi-document input ("---" lines) is split, each document is
// read with YAML 1.1 scalar rules (yes/no/on/off are booleans, 0x and leading-0 octal integers,
// underscores in numbers) and turned into its JSON form, then decoded the way the platform's
// unstructured decoder does: integral numbers become 64-bit integers, other numbers floats, a
// document with "items" is a list whose items inherit the list's kind and apiVersion, and a
// document without a kind is an error.
#pragma once

#include <cstddef>
#include <istream>
#include <string_view>
#include <vector>

#include "ostrand/pkg/unstructured/unstructured.h"
#include "support/error.h"

namespace ostrand::yaml {

// Refused beyond this size.
inline constexpr std::size_t kMaxInputBytes = std::size_t{1} << 30;

// Every object of every document, in order; the first error returns no objects.
support::Result<std::vector<unstructured::UnstructuredPtr>> ToObjects(std::istream& in);
support::Result<std::vector<unstructured::UnstructuredPtr>> ToObjects(std::string_view text);

// One YAML document as its JSON-like value (numbers as int64 or double).
support::Result<data::convert::Value> ToValue(std::string_view document);

// The documents of a multi-document YAML text.
std::vector<std::string_view> SplitDocuments(std::string_view text);

}  // namespace ostrand::yaml
