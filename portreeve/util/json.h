// JSON from outside the proxy (the platform's and the cluster's answers, watch events, option
// values) is parsed with one nesting limit: copying, printing and walking a document recurse once
// per level, so the parser never admits a document deeper than those walks can take.
#pragma once

#include <cstddef>
#include <string_view>

#include "support/error.h"
#include "support/json.h"

namespace portreeve::util {

constexpr std::size_t kMaxJSONDepth = 512;

inline support::Result<support::json::Json> ParseJSON(std::string_view text) {
  return support::json::Parse(text, kMaxJSONDepth);
}

}  // namespace portreeve::util
