// The login reviews of the platform provider: parsing the configured review texts (one review
// object or a list, globally or per request host), keeping each review's numbers as written and
// guaranteeing its "scopes" member, and the host spelling that per-host reviews are keyed by.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "support/json.h"

namespace portreeve::providers::verdane {

using Json = support::json::Json;

// Parses JSON text keeping every non-integral number's text as written (held as a binary value
// that encodeSARWithScope writes back verbatim).
support::Result<Json> parseKeepingNumbers(std::string_view text);

// One review as compact JSON with object keys ascending; an object whose "scopes" is missing, not
// a list or empty gets the empty list.
support::Result<std::string> encodeSARWithScope(Json doc);

// The reviews of a "verdane-sar" text: empty gives none; a text that neither begins with "[" nor
// ends with "]" is one review.
support::Result<std::vector<std::string>> parseSubjectAccessReviews(const std::string& text);

// The reviews of a "verdane-sar-by-host" text: a JSON object from host to one review or a list.
// Host keys are normalised by normaliseHost.
support::Result<std::map<std::string, std::vector<std::string>>> parseSubjectAccessReviewsByHost(const std::string& text);

// The spelling per-host reviews are matched in: lower case, no trailing dot, and no port when it
// is a default port (80 or 443). "Example.COM.:443" and "example.com" are the same host;
// "example.com:8443" stays distinct.
std::string normaliseHost(std::string_view host);

}  // namespace portreeve::providers::verdane
