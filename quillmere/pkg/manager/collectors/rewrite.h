// The rewriting that every list answer of the API server passes before it is written to the
// bundle: null members and empty strings become the string "null" (the simulator deletes those
// again), kinds and API versions are set on the list and its items, and Secret items are reduced
// to the data keys a diagnosis needs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"
#include "support/json.h"

namespace quillmere::manager::collectors {

using support::json::Json;

// The text step alone: letter-named null members followed by a comma (also inside embedded,
// escaped JSON) and every complete empty-string token become "null".
std::string RewriteNulls(std::string_view body);

// The whole rewriting of one list answer: none when the list has no items.
support::Result<std::optional<Json>> toObjCommon(const std::string& groupVersion, std::string_view body,
                                                 const std::string& kind);

// The annotation that holds the last applied configuration, which for a Secret is the whole
// secret in the clear.
inline constexpr std::string_view kLastAppliedAnnotation = "kubectl.kubernetes.io/last-applied-configuration";

// "n items: a, b, c": what debug lines show of a list of objects instead of the objects.
std::string ItemNames(const Json& items);

}  // namespace quillmere::manager::collectors
