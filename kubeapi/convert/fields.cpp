/*
 * Reads and edits JSON objects of unknown shape by path, so that the conversions need not check
 * every level themselves. At is the read side and creates nothing, while Put builds what is
 * missing; Remap joins the two to carry a table of members from one shape to the other. The
 * annotation helpers use the same path functions to keep and read back data under
 * metadata.annotations.
 */
#include "kubeapi/convert/fields.h"

namespace kubeapi::convert {

using nlohmann::json;

namespace {
// Annotation values are bounded by the API's total annotation size; this bounds the nesting of
// what a conversion parses back out of one.
constexpr int kMaxAnnotationDepth = 32;
}  // namespace

const json* At(const json& obj, const Path& path) {
  // An empty path yields obj itself. A member that exists but is null yields a pointer to that
  // null, so callers that treat null as absent must test for it.
  const json* cur = &obj;
  for (const auto& k : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

void Put(json& obj, const Path& path, json value) {
  json* cur = &obj;
  for (const auto& k : path) {
    // The subscript below creates a missing member as null, and the next round turns that null
    // into an object. With {"a", "b"} on an empty object this gives {"a": {"b": value}}.
    if (!cur->is_object()) *cur = json::object();
    cur = &(*cur)[k];
  }
  *cur = std::move(value);
}

void Drop(json& obj, const Path& path) {
  if (path.empty()) return;
  json* cur = &obj;
  for (size_t i = 0; i + 1 < path.size(); i++) {
    // The contains test comes first because the subscript on a mutable object would create the
    // missing step, and a removal would then add members.
    if (!cur->is_object() || !cur->contains(path[i])) return;
    cur = &(*cur)[path[i]];
  }
  if (cur->is_object()) cur->erase(path.back());
}

void Rename(json& obj, const std::string& from, const std::string& to) {
  if (!obj.is_object()) return;
  auto it = obj.find(from);
  if (it == obj.end()) {
    // Clearing the target keeps a leftover value under the new name from passing for a converted
    // one.
    obj.erase(to);
    return;
  }
  // The value is moved out before the erase, which destroys the element and invalidates the
  // iterator.
  json v = std::move(*it);
  obj.erase(from);
  obj[to] = std::move(v);
}

json Remap(const json& in, const std::vector<Move>& moves, bool aToB) {
  json out = json::object();
  for (const auto& m : moves) {
    const json* v = At(in, aToB ? m.a : m.b);
    // Null counts as absent, so the result has no null members from the top of a move. When two
    // moves share a target path, the later one wins.
    if (v && !v->is_null()) Put(out, aToB ? m.b : m.a, *v);
  }
  return out;
}

void DropAnnotations(json& obj, std::initializer_list<const char*> keys) {
  json* ann = obj.is_object() && obj.contains("metadata") && obj["metadata"].is_object() && obj["metadata"].contains("annotations")
                  ? &obj["metadata"]["annotations"]
                  : nullptr;
  if (!ann) return;
  if (ann->is_object()) {
    for (const char* k : keys) ann->erase(k);
  }
  // Annotations that are not an object are removed whole, whatever keys were asked for.
  if (!ann->is_object() || ann->empty()) obj["metadata"].erase("annotations");
}

void SetAnnotation(json& obj, const std::string& key, const std::string& value) {
  // The key is a single path step, so dots and slashes in it do not split it.
  Put(obj, {"metadata", "annotations", key}, value);
}

json AnnotationJSON(const json& obj, const std::string& key) {
  const json* v = At(obj, {"metadata", "annotations", key});
  if (!v || !v->is_string()) return json(json::value_t::discarded);
  bool tooDeep = false;
  json parsed = json::parse(v->get_ref<const std::string&>(),
                            [&](int d, json::parse_event_t ev, json&) {
                              if (ev == json::parse_event_t::object_start || ev == json::parse_event_t::array_start) {
                                // The outermost object or array is reported at depth 0, so depths
                                // 0 to 32 pass and a container opened at depth 33 sets the flag.
                                if (d > kMaxAnnotationDepth) tooDeep = true;
                              }
                              // Returning false drops the element but does not stop the parser, so
                              // after the flag is set the rest of the text is read and thrown
                              // away.
                              return !tooDeep;
                            },
                            false);
  // The text may still be well-formed JSON at this point, so the flag has to be turned into a
  // discarded result here. Syntax errors give the same result through the final false argument,
  // which turns exceptions off.
  if (tooDeep) return json(json::value_t::discarded);
  return parsed;
}

}  // namespace kubeapi::convert
