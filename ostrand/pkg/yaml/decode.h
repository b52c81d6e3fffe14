// A bounded YAML reader: documents are read from a stream one event at a time (no node tree, no
// whole-text copy) and built into values with a nesting limit, a limit on how far aliases may
// expand, a limit on the text of any single value, and optionally a limit on the JSON size of each
// object (a document, or an item of a document's top-level "items" list). An object over that
// limit is not kept: its place holds null and it is reported with the identity (kind, apiVersion,
// metadata name and namespace) read so far, so the caller can refuse it by name.
#pragma once

#include <cstddef>
#include <functional>
#include <istream>
#include <string>
#include <vector>

#include "ostrand/pkg/data/convert/value.h"
#include "support/error.h"

namespace ostrand::yaml {

struct DecodeOptions {
  // A scalar's value from its tag ("?" plain, "!" quoted, or a resolved tag) and its text.
  std::function<support::Result<data::convert::Value>(const std::string& tag, const std::string& text)> scalar;
  // A mapping key's text from its tag and text.
  std::function<support::Result<std::string>(const std::string& tag, const std::string& text)> key;
  // The text of a null key ("", "~", "null"); without one a null key is an error.
  const char* nullKey = nullptr;
  // Nesting of lists and maps. The parser stops at about 500 levels by itself, with a bare "bad
  // file"; stopping first gives a clear error.
  int maxDepth = 400;
  // The text of one value (a scalar, or what lies between two parser events) may not run longer.
  std::size_t maxValueBytes = std::size_t{16} << 20;
  // Objects whose JSON form would be larger are refused; 0 keeps every object.
  std::size_t maxObjectBytes = 0;
};

// An object that was not kept.
struct RefusedObject {
  static constexpr std::size_t kDocument = static_cast<std::size_t>(-1);
  std::size_t item = kDocument;  // its index in the document's "items", or kDocument
  std::string kind, apiVersion, name, nameSpace;
  int line = 0;  // 1-based line where the object starts
};

struct DecodedDocument {
  data::convert::Value value;  // null for an empty document
  std::vector<RefusedObject> refused;
};

// The payload of the error that stops a read at a value longer than maxValueBytes: the object
// that holds it (documents read before it were delivered already).
struct ValueTooLarge {
  RefusedObject object;
  std::size_t offset = 0;  // of the last complete parser event before the value
};

// The payload of the errors that the reader gives for a text that is not valid YAML or breaks a
// limit; their texts begin "yaml: ". A scalar or key function marks its own errors the same way
// by making them with NewYAMLError.
struct YAMLError {};
support::Error NewYAMLError(std::string text);
// The error, or one it wraps, is the reader's: it carries YAMLError or ValueTooLarge.
bool IsYAMLError(const support::Error& err);

// Reads every document of in and hands each to onDocument; the first error (of the reader or of
// onDocument) stops the read and is returned.
support::Error DecodeDocuments(std::istream& in, const DecodeOptions& opts,
                               const std::function<support::Error(DecodedDocument&&)>& onDocument);

}  // namespace ostrand::yaml
