// Schema type names: "array[x]", "map[x]" and "reference[x]" wrap another type name.
#pragma once

#include <string>
#include <string_view>

namespace ostrand::schemas::definition {

bool IsMapType(std::string_view fieldType);
bool IsArrayType(std::string_view fieldType);
bool IsReferenceType(std::string_view fieldType);
// The text between the first "[" and the last character when that "[" stands after the first
// character and before the last one; otherwise the text itself. array[foo] gives foo.
std::string SubType(std::string_view fieldType);

}  // namespace ostrand::schemas::definition
