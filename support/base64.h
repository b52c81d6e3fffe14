// Base64 in the standard and URL-safe alphabets, padded with "=" or raw (without padding).
// Decoding is strict: padding is required in the padded forms and refused in the raw ones,
// carriage returns and line feeds are skipped, spare low bits of the last character are ignored.
// Hand-written because no Debian library offers these exact rules.
#pragma once

#include <string>
#include <string_view>

#include "support/error.h"

namespace support {

std::string Base64Encode(std::string_view data);        // standard alphabet, padded
std::string Base64URLEncode(std::string_view data);     // URL-safe alphabet, padded
std::string Base64RawEncode(std::string_view data);     // standard alphabet, no padding
std::string Base64RawURLEncode(std::string_view data);  // URL-safe alphabet, no padding
// Errors read "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);
Result<std::string> Base64URLDecode(std::string_view text);
Result<std::string> Base64RawDecode(std::string_view text);
Result<std::string> Base64RawURLDecode(std::string_view text);

}  // namespace support
