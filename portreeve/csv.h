// Delimited records as the local-user and e-mail files use them: RFC 4180 quoting with a chosen
// separator, "#" comment lines, empty lines skipped, leading blanks of each field dropped, and
// every record holding as many fields as the first. Hand-written: these rules mix options that
// no Debian CSV library offers together.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace portreeve {

using Record = std::vector<std::string>;

support::Result<std::vector<Record>> ReadRecords(std::string_view text, char separator);

}  // namespace portreeve
