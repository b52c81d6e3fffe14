// Small tools for moving members of schemaless JSON objects, shared by the per-resource conversions.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kubeapi::convert {

using Path = std::vector<std::string>;

// The member at path, or nullptr when a step is missing or not an object.
const nlohmann::json* At(const nlohmann::json& obj, const Path& path);
// Sets the member at path, making the objects on the way (a non-object on the way is replaced).
void Put(nlohmann::json& obj, const Path& path, nlohmann::json value);
// Removes the member at path; an object left empty by it stays.
void Drop(nlohmann::json& obj, const Path& path);

// Renames a top-level member: `to` takes the value of `from`, or is removed when `from` is absent.
void Rename(nlohmann::json& obj, const std::string& from, const std::string& to);

// One member of one shape and where it lives in the other.
struct Move {
  Path a;
  Path b;
};
// Builds the other shape of an object from the moves: each member found at one side's path is put
// at the other side's path; members the table does not name are dropped.
nlohmann::json Remap(const nlohmann::json& in, const std::vector<Move>& moves, bool aToB);

// A copy of an annotation map with the given keys removed; the annotations member disappears when
// nothing is left.
void DropAnnotations(nlohmann::json& obj, std::initializer_list<const char*> keys);
void SetAnnotation(nlohmann::json& obj, const std::string& key, const std::string& value);
// The annotation's value parsed as JSON, or a discarded value when absent or not JSON.
nlohmann::json AnnotationJSON(const nlohmann::json& obj, const std::string& key);

}  // namespace kubeapi::convert
