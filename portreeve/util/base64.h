// Base64 in the four forms the proxy needs (standard and URL-safe alphabet, with "=" padding),
// decoding strictly: padding required, carriage returns and line feeds skipped, spare low bits
// of the last character ignored. Hand-written because no Debian library offers these exact rules.
#pragma once

#include <string>
#include <string_view>

#include "support/error.h"

namespace portreeve::util {

std::string Base64Encode(std::string_view data);     // standard alphabet
std::string Base64URLEncode(std::string_view data);  // URL-safe alphabet
support::Result<std::string> Base64Decode(std::string_view text);
support::Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace portreeve::util
