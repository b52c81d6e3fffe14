// JSON from outside the proxy (the platform's and the cluster's answers, watch events, option
// values) is refused when it nests deeper than a fixed limit, before any value is built: copying,
// printing and walking a document recurse once per level, so the parser never admits a document
// deeper than those walks can take.
#pragma once

#include <string_view>

#include "support/error.h"
#include "support/json.h"

namespace portreeve::util {

constexpr int kMaxJSONDepth = 512;

// An error when text opens more than maxDepth arrays and objects inside one another (brackets in
// strings do not count); the text is not otherwise checked.
support::Error CheckJSONDepth(std::string_view text, int maxDepth = kMaxJSONDepth);

// support::json::Parse behind the depth limit.
support::Result<support::json::Json> ParseJSON(std::string_view text);

}  // namespace portreeve::util
