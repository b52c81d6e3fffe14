// JSON patches applied to stored objects one operation at a time, so that what a patch may build
// stays bounded: the copies it makes add up to at most a byte budget, and no operation may leave
// the object nested deeper than stored objects may be.
#pragma once

#include <cstddef>

#include <nlohmann/json.hpp>

#include "support/error.h"

namespace kubeapi::server {

// More operations than this in one JSON patch are refused before any is applied.
inline constexpr std::size_t kMaxJSONPatchOperations = 10000;

// Applies patch (a JSON array of operations) to doc. An error is the patch's fault: a malformed
// or failing operation, a result nested deeper than maxDepth, or copied values adding up to more
// than maxCopyBytes of JSON text.
support::Result<nlohmann::json> ApplyJSONPatch(nlohmann::json doc, const nlohmann::json& patch, std::size_t maxDepth,
                                               std::size_t maxCopyBytes);

}  // namespace kubeapi::server
