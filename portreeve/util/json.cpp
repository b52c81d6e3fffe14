/*
 * Guards JSON parsing with a linear scan that counts open brackets outside strings, so text nested
 * too deeply is refused before the parser sees it.
 */
#include "portreeve/util/json.h"

#include <fmt/format.h>

namespace portreeve::util {

support::Error CheckJSONDepth(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      // The character after a backslash is skipped, so an escaped quote does not end the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > maxDepth) return support::Error::New(fmt::format("JSON nested deeper than {} levels", maxDepth));
        break;
      case ']':
      case '}':
        // A stray closer cannot push the depth below zero; judging malformed text is left to the
        // parser.
        if (depth > 0) depth--;
        break;
      default:
        break;
    }
  }
  return {};
}

support::Result<support::json::Json> ParseJSON(std::string_view text) {
  if (auto err = CheckJSONDepth(text)) return err;
  return support::json::Parse(text);
}

}  // namespace portreeve::util
