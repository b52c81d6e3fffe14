// Printing a result: every ferrowick command writes its JSON output through PrintObject, so the
// form (tab indentation, HTML-safe escapes, records in field order, maps sorted) is decided once.
#pragma once

#include <cstdio>
#include <exception>
#include <string>

#include "support/error.h"
#include "support/json.h"

namespace ferrowick::util {

// Writes v as tab-indented JSON and one newline to standard output. Records should be built as
// OrderedJson (members in field order); plain Json objects and maps print their keys sorted.
support::Error PrintObject(const support::json::OrderedJson& v);

// Any value nlohmann can convert (records with a to_json, maps, lists, texts, numbers). A value
// that cannot be encoded gives the encoder's error and nothing is printed.
template <class T>
support::Error PrintObject(const T& v) {
  support::json::OrderedJson j;
  try {
    j = support::json::OrderedJson(v);
  } catch (const std::exception& e) {
    return support::Error::New(e.what());
  }
  return PrintObject(j);
}

// The text PrintObject writes, without the trailing newline.
support::Result<std::string> FormatObject(const support::json::OrderedJson& v);

}  // namespace ferrowick::util
