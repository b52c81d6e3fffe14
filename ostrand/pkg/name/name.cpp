/*
 * Guesses a plural from the ending of the name, where the first matching rule wins and a plain "s"
 * is the fallback.
 */
#include "ostrand/pkg/name/name.h"

#include <algorithm>

namespace ostrand::name {

std::string GuessPluralName(std::string_view name) {
  std::string n(name);
  auto lowerEq = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return (x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x) == (y >= 'A' && y <= 'Z' ? y - 'A' + 'a' : y);
           });
  };
  if (n.empty() || lowerEq(n, "Endpoints")) return n;
  auto ends = [&](std::string_view s) { return name.ends_with(s); };
  if (ends("s") || ends("ch") || ends("x") || ends("sh")) return n + "es";
  if (ends("fe")) return n.substr(0, n.size() - 2) + "ves";
  if (ends("f")) return n.substr(0, n.size() - 1) + "ves";
  // The letter before y decides: Policy has c and becomes Policies, Key has e and becomes Keys.
  // The size test leaves two-letter names such as By to the plain "s".
  if (ends("y") && n.size() > 2 && std::string_view("[aeiou]").find(n[n.size() - 2]) == std::string_view::npos) {
    return n.substr(0, n.size() - 1) + "ies";
  }
  return n + "s";
}

}  // namespace ostrand::name
