// Compact duration text ("1m0s", "1.5s", "712.3ms", "500µs") and its parser ("90s", "1h30m",
// "-5m"), the form used in messages, flags and settings of every program.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "support/error.h"

namespace support {

using Duration = std::chrono::nanoseconds;

// Formats d with its leading zero units left out: 0s, 3s, 1m0s, 24h0m0s, 1.5s, 712.3ms, 500µs, 12ns.
std::string FormatDuration(Duration d);

// Parses a signed sequence of decimal numbers with units ns, us (µs, μs), ms, s, m, h. A bare "0"
// is valid; any other number needs a unit. Errors read `time: invalid duration "x"`.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace support
