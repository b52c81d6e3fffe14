// Small text helpers for reading host program output: splitting at a separator, trimming white
// space and splitting into white-space separated fields.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ferrowick::util {

// The pieces between each sep; n separators give n+1 pieces, empty ones included.
std::vector<std::string> Split(std::string_view s, char sep);
std::string TrimSpace(std::string_view s);
// The pieces between runs of white space.
std::vector<std::string> Fields(std::string_view s);

}  // namespace ferrowick::util
