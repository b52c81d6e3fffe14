// Time texts: a time formatted in UTC or local time, and HTTP dates, the IMF-fixdate form
// ("Sun, 06 Nov 1994 08:49:37 GMT") that servers write in Date, Last-Modified and cookie expiry,
// and the three forms a server must accept when reading one.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace support {

// t formatted with strftime's conversions, in UTC or in local time.
std::string FormatTime(std::time_t t, const char* format, bool utc);

// Formats a time in IMF-fixdate form, in GMT, independent of the locale.
std::string FormatHTTPDate(std::time_t t);
// The current time in IMF-fixdate form.
std::string NowHTTPDate();
// Reads IMF-fixdate, the obsolete RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT") and the asctime
// form ("Sun Nov  6 08:49:37 1994"); anything else, or trailing text, gives nothing.
std::optional<std::time_t> ParseHTTPDate(std::string_view s);

}  // namespace support
