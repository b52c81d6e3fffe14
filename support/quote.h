// Double-quoted text: printable characters stay; quotes and backslashes are escaped, control
// characters as \n, \t or \xNN and other non-printable runes as \uNNNN, invalid UTF-8 bytes as \xNN.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace support {

std::string Quote(std::string_view s);

// Decodes one UTF-8 sequence at s[i]; returns the code point and sets len, or returns -1 with len 1
// for an invalid byte.
int32_t DecodeRune(std::string_view s, size_t i, size_t* len);

}  // namespace support
