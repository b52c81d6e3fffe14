/*
 * Recognises wrapper type names by their prefix and peels off one layer per call.
 */
#include "ostrand/pkg/schemas/definition/definition.h"

namespace ostrand::schemas::definition {

bool IsMapType(std::string_view t) { return t.starts_with("map["); }
bool IsArrayType(std::string_view t) { return t.starts_with("array["); }
bool IsReferenceType(std::string_view t) { return t.starts_with("reference["); }

std::string SubType(std::string_view t) {
  auto i = t.find('[');
  if (i == std::string_view::npos || i == 0 || i >= t.size() - 1) return std::string(t);
  // For array[map[string]] the first bracket is at 5 and the size is 18, so 11 characters from 6
  // on give map[string].
  return std::string(t.substr(i + 1, t.size() - i - 2));
}

}  // namespace ostrand::schemas::definition
