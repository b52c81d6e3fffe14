/*
 * Builds the JSON form of a collection status; the order of the assignments is the order of the
 * members.
 */
#include "quillmere/pkg/types/types.h"

namespace quillmere::types {

support::json::OrderedJson ToJSON(const ManagerStatus& s) {
  support::json::OrderedJson j = support::json::OrderedJson::object();
  j["Phase"] = s.Phase;
  j["Error"] = s.Error;
  j["ErrorMessage"] = s.ErrorMessage;
  j["Progress"] = s.Progress;
  j["FileName"] = s.FileName;
  j["FileSize"] = s.FileSize;
  return j;
}

}  // namespace quillmere::types
