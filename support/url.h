// Percent coding and path cleaning shared by the programs' servers and clients: escaping by the
// part of a URL a text goes into, strict and lenient decoding, and the lexical clean of
// slash-separated paths.
#pragma once

#include <string>
#include <string_view>

#include "support/error.h"

namespace support {

// The part of a URL a text is escaped for or read from; each keeps a different set of
// characters as written. Unreserved keeps only letters, digits and "-_.~".
enum class Escaping { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment, Unreserved };

// Whether c must be percent-encoded in the given part.
bool ShouldEscape(char c, Escaping mode);
// Whether s may stand as written in the given part: each character is one the part keeps, a
// sub-delimiter ("!$&'()*+,;=:@[]") or "%". Whether the escapes are well-formed is not checked.
bool ValidEncoded(std::string_view s, Escaping mode);
// Escapes with upper-case hex digits; in a query component a space becomes "+".
std::string Escape(std::string_view s, Escaping mode);
// Decodes "%XX" sequences; a malformed one is an error reading `invalid URL escape "%zz"`. In a
// query component "+" reads as a space; in a host, characters that must be escaped are refused.
Result<std::string> Unescape(std::string_view s, Escaping mode);

std::string QueryEscape(std::string_view s);    // space becomes "+"
std::string PathEscape(std::string_view s);     // one path segment
Result<std::string> QueryUnescape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);
// Escapes everything but letters, digits and "-_.~".
std::string PercentEncode(std::string_view s);
// Decodes the well-formed "%XX" sequences and keeps malformed ones as written.
std::string PercentDecode(std::string_view s);

// Lexical clean of a slash-separated path: repeated slashes, "." and ".." elements resolved,
// ".." above the root dropped, "." for an empty result.
std::string CleanPath(std::string_view p);
// The clean form of a request path: rooted at "/", cleaned, a trailing slash kept.
std::string CleanRequestPath(std::string_view p);

}  // namespace support
