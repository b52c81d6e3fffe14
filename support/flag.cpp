/*
 * Turns flag text into typed values: each Set parses the whole text and writes its variable only
 * on success; text that does not parse gives an error tagged FlagSyntax and leaves the variable as
 * it was.
 */
#include "support/flag.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "support/quote.h"

namespace support {
namespace {

Error syntax(std::string_view reader, std::string_view text, std::string_view why) {
  return Error::WithPayload(fmt::format("{}: parsing {}: {}", reader, Quote(text), why), FlagSyntax{});
}

}  // namespace

std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

Error StringValue::Set(std::string_view text) {
  *p_ = std::string(text);
  return {};
}

Error BoolValue::Set(std::string_view text) {
  auto b = ParseBool(text);
  if (!b) return syntax("strconv.ParseBool", text, "invalid syntax");
  *p_ = *b;
  return {};
}

Error DurationValue::Set(std::string_view text) {
  auto d = ParseDuration(text);
  if (!d.ok()) return Error::WithPayload(d.error().Text(), FlagSyntax{}, d.error());
  *p_ = *d;
  return {};
}

Error IntValue::Set(std::string_view text) {
  std::string s(text);
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
  // refuse good text.
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 0);
  // strtoll skips leading blanks and stops at the first byte it cannot use. Both are errors here,
  // so " 5", "5x" and a text with an embedded NUL are refused.
  if (s.empty() || end != s.c_str() + s.size() || std::isspace(static_cast<unsigned char>(s[0]))) {
    return syntax("strconv.ParseInt", text, "invalid syntax");
  }
  // "2147483648" fits a long long but not 32 bits, so it is refused here instead of wrapping in
  // the cast.
  if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return syntax("strconv.ParseInt", text, "value out of range");
  *p_ = static_cast<int>(v);
  return {};
}

Error Float32Value::Set(std::string_view text) {
  std::string s(text);
  char* end = nullptr;
  errno = 0;
  float f = std::strtof(s.c_str(), &end);
  if (s.empty() || end != s.c_str() + s.size() || std::isspace(static_cast<unsigned char>(s[0]))) {
    return syntax("strconv.ParseFloat", text, "invalid syntax");
  }
  if (errno == ERANGE) return syntax("strconv.ParseFloat", text, "value out of range");
  *p_ = f;
  return {};
}

// fmt prints the shortest text that reads back as the same float: 0.1f gives "0.1".
std::string Float32Value::String() const { return fmt::format("{}", *p_); }

}  // namespace support
