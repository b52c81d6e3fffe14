/*
 * Handles platform objects without fixed C++ types, as JSON maps, and creates objects by group,
 * version and kind. A SchemeBuilder runs its functions on a Scheme, these can fill the type table
 * through AddKnownType, and New later looks up the factory stored there. ToUnstructured links the
 * two worlds by encoding a typed object into a map.
 */
#include "ostrand/pkg/unstructured/unstructured.h"

#include "ostrand/pkg/data/data.h"

namespace ostrand::unstructured {

using data::convert::Map;
using data::convert::Value;

std::string GroupVersion::String() const { return Group.empty() ? Version : Group + "/" + Version; }

// Splits at the first slash: "apps/v1" gives group "apps" and version "v1". Without a slash the
// group is empty, as in "v1", and String turns both back into the same text.
GroupVersion GroupVersion::Parse(std::string_view apiVersion) {
  auto slash = apiVersion.find('/');
  if (slash == std::string_view::npos) return {"", std::string(apiVersion)};
  return {std::string(apiVersion.substr(0, slash)), std::string(apiVersion.substr(slash + 1))};
}

std::string GroupVersionKind::String() const { return Group + "/" + Version + ", Kind=" + Kind; }

GroupVersionKind GroupVersionKind::FromAPIVersionAndKind(std::string_view apiVersion, std::string_view kind) {
  auto gv = GroupVersion::Parse(apiVersion);
  return {gv.Group, gv.Version, std::string(kind)};
}

namespace {
// The cast is needed because data::Object wants a mutable map; the helper just reads through it. A
// missing path and a value that is not a string both give an empty string, so callers cannot tell
// them apart from empty text.
std::string text(const Map& m, data::Path path) {
  const Value* v = data::Object(const_cast<Map&>(m)).Get(path);
  const std::string* s = v ? v->As<std::string>() : nullptr;
  return s ? *s : std::string();
}
}  // namespace

std::string Unstructured::GetKind() const { return text(Object, {"kind"}); }
std::string Unstructured::GetAPIVersion() const { return text(Object, {"apiVersion"}); }
std::string Unstructured::GetName() const { return text(Object, {"metadata", "name"}); }
std::string Unstructured::GetNamespace() const { return text(Object, {"metadata", "namespace"}); }
void Unstructured::SetKind(std::string_view kind) { Object["kind"] = Value(kind); }
void Unstructured::SetAPIVersion(std::string_view apiVersion) { Object["apiVersion"] = Value(apiVersion); }

// The key alone is not enough: an object whose "items" is something other than a list does not
// count as a list.
bool Unstructured::IsList() const {
  auto it = Object.find("items");
  return it != Object.end() && it->second.Is<data::convert::List>();
}

GroupVersionKind Unstructured::GetObjectKind() const {
  return GroupVersionKind::FromAPIVersionAndKind(GetAPIVersion(), GetKind());
}

std::shared_ptr<RuntimeObject> Unstructured::DeepCopyObject() const { return std::make_shared<Unstructured>(*this); }

support::Result<std::string> Unstructured::MarshalJSON() const { return data::convert::MarshalJSON(Value(Object)); }

// An object that is already unstructured is returned as the same shared pointer, so changes to the
// result reach the original; a typed one gives a new map. The cast of a null pointer gives null,
// so the absent case is reached after it.
support::Result<UnstructuredPtr> ToUnstructured(const ObjectPtr& obj) {
  if (auto u = std::dynamic_pointer_cast<Unstructured>(obj)) return u;
  if (!obj) return support::Error::New("cannot convert an absent object to unstructured");
  auto m = data::convert::EncodeToMap(*obj);
  if (!m.ok()) return m.error();
  return std::make_shared<Unstructured>(std::move(*m));
}

// A second registration of the same group, version and kind replaces the earlier factory.
void Scheme::AddKnownType(const GroupVersion& gv, std::string kind, Factory make) {
  types_[{gv.Group, gv.Version, std::move(kind)}] = std::move(make);
}

void Scheme::AddToGroupVersion(const GroupVersion& gv) {
  for (const char* kind : {"WatchEvent", "ListOptions", "GetOptions", "DeleteOptions", "CreateOptions",
                           "UpdateOptions", "PatchOptions"}) {
    GroupVersionKind gvk{gv.Group, gv.Version, kind};
    // The lambda outlives this loop, so it keeps its own copy of the kind. It makes an otherwise
    // empty object with apiVersion and kind filled in.
    AddKnownType(gv, kind, [gvk] {
      auto u = std::make_shared<Unstructured>();
      u->SetAPIVersion(gvk.GV().String());
      u->SetKind(gvk.Kind);
      return u;
    });
  }
}

bool Scheme::Recognizes(const GroupVersionKind& gvk) const { return types_.count(gvk) > 0; }

// Unknown kinds give a null pointer rather than an error, so the caller has to check; for known
// ones the factory runs on each call.
ObjectPtr Scheme::New(const GroupVersionKind& gvk) const {
  auto it = types_.find(gvk);
  return it == types_.end() ? nullptr : it->second();
}

std::vector<GroupVersionKind> Scheme::AllKnownTypes() const {
  std::vector<GroupVersionKind> out;
  for (const auto& [gvk, f] : types_) out.push_back(gvk);
  return out;
}

support::Error SchemeBuilder::AddToScheme(Scheme& s) const {
  for (const auto& f : funcs_) {
    // Stops at the first error without undoing the functions that ran before, so the scheme may be
    // left partly filled.
    if (auto err = f(s)) return err;
  }
  return {};
}

}  // namespace ostrand::unstructured
