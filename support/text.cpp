/*
 * Cuts text at separators or white space and trims its ends. Both trims share one helper that
 * returns a view into the caller's text, so their result is valid only as long as that text is;
 * the splitters copy each piece into a string of its own.
 */
#include "support/text.h"

namespace support {
namespace {

constexpr std::string_view kSpace = " \t\r\n\v\f";

std::string_view trim(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(chars) - b + 1);
}

}  // namespace

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t end = s.find(sep, pos);
    out.emplace_back(s.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (end == std::string_view::npos) return out;
    // After a separator at the very end pos equals s.size(), where substr is still valid and gives
    // the last, empty piece.
    pos = end + 1;
  }
}

std::string_view TrimSpace(std::string_view s) { return trim(s, kSpace); }

std::string_view TrimBlanks(std::string_view s) { return trim(s, " \t"); }

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while ((pos = s.find_first_not_of(kSpace, pos)) != std::string_view::npos) {
    size_t end = s.find_first_of(kSpace, pos);
    out.emplace_back(s.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    // After the last field this is npos, from which the next search finds nothing, so the loop
    // ends.
    pos = end;
  }
  return out;
}

}  // namespace support
