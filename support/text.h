// Small text helpers: splitting at a separator, trimming white space or blanks, and splitting
// into white-space separated fields.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace support {

// The pieces between each sep; n separators give n+1 pieces, empty ones included.
std::vector<std::string> Split(std::string_view s, char sep);
// s without leading and trailing ASCII white space (space, tab, CR, LF, VT, FF).
std::string_view TrimSpace(std::string_view s);
// s without leading and trailing spaces and tabs, the optional white space of HTTP fields.
std::string_view TrimBlanks(std::string_view s);
// The pieces between runs of ASCII white space.
std::vector<std::string> Fields(std::string_view s);

}  // namespace support
