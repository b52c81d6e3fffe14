// What the handlers read from a request before acting on it: bodies as JSON within the nesting
// limit of stored objects, and numeric query parameters, which are non-negative 64-bit decimal
// numbers or refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kubeapi/server/http.h"
#include "support/error.h"

namespace kubeapi::server {

// The body as a JSON value; the error text is what a 400 answer says. A body nested too deep
// gives an error with the support::json::TooDeep payload.
support::Result<nlohmann::json> ParseBody(std::string_view body);

// A resource version: empty or decimal digits naming a revision etcd can have given out, so that
// the revision after it is still a 64-bit number. Empty reads as 0.
support::Result<int64_t> ParseResourceVersion(std::string_view text);
// The resourceVersion query parameter; its error text is what a 400 answer says.
support::Result<int64_t> QueryResourceVersion(const Request& r);
// A numeric query parameter (limit, timeoutSeconds, tailLines, ...): def when absent or empty.
support::Result<int64_t> QueryCount(const Request& r, const std::string& key, int64_t def);

}  // namespace kubeapi::server
