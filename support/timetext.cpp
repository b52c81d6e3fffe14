/*
 * Turns times into text and HTTP dates back into times by way of the C library's broken-down time.
 * Each function fills its own struct tm, so calls on several threads share no buffer.
 */
#include "support/timetext.h"

#include <fmt/format.h>

namespace support {

std::string FormatTime(std::time_t t, const char* format, bool utc) {
  struct tm tm;
  if (utc) {
    gmtime_r(&t, &tm);
  } else {
    localtime_r(&t, &tm);
  }
  char buf[128];
  // strftime returns 0 when the text and its terminator exceed the 128 bytes, and the result is
  // then empty.
  size_t n = strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string FormatHTTPDate(std::time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string NowHTTPDate() { return FormatHTTPDate(std::time(nullptr)); }

std::optional<std::time_t> ParseHTTPDate(std::string_view s) {
  std::string text(s);
  for (const char* f : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Zeroed for each form, so that fields read by a failed attempt don't leak into the next.
    struct tm tm {};
    const char* end = strptime(text.c_str(), f, &tm);
    // timegm takes the fields as UTC, where mktime would apply the local zone.
    if (end && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

}  // namespace support
