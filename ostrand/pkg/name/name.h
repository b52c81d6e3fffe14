// A guess at the English plural of a resource or type name.
#pragma once

#include <string>
#include <string_view>

namespace ostrand::name {

// Suffix tests compare bytes and are case-sensitive; "Endpoints" (in any case) and the empty name
// come back unchanged.
std::string GuessPluralName(std::string_view name);

}  // namespace ostrand::name
