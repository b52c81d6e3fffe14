// Garbage collection of the objects owned by a deleted one.
#include "kubeapi/server/api.h"

#include "kubeapi/server/objects.h"

namespace kubeapi::server {

using nlohmann::json;
using registry::ResourceType;
using support::Result;

namespace {

constexpr int kMaxOwnerDepth = 16;

}  // namespace

// The garbage collector's work, done at once: objects owned by the deleted one lose that owner
// reference, and unless they are orphaned, those left with no owner are deleted in turn.
void API::deleteDependents(const ResourceType& owner, const json& obj, bool orphan, int depth) {
  std::string uid = metaString(obj, "uid");
  if (uid.empty() || depth >= kMaxOwnerDepth) return;
  auto others = [&uid](const json& refs) {
    json kept = json::array();
    for (const auto& ref : refs) {
      if (!ref.is_object() || ref.value("uid", json()) != uid) kept.push_back(ref);
    }
    return kept;
  };
  // A namespaced owner can own only objects of its own namespace.
  std::string ns = owner.namespaced ? metaString(obj, "namespace") : "";
  for (const auto& t : reg_.Storages()) {
    if (owner.namespaced && !t->namespaced) continue;
    auto items = store_.List(StoragePrefix(*t, ns));
    if (!items.ok()) continue;
    for (const auto& item : items->items) {
      const json& refs = item.value("metadata", json::object()).value("ownerReferences", json());
      if (!refs.is_array() || others(refs).size() == refs.size()) continue;
      std::string key = StorageKey(*t, metaString(item, "namespace"), metaString(item, "name"));
      if (others(refs).empty() && !orphan) {
        auto gone = store_.Delete(key);
        if (!gone.ok()) continue;
        afterWrite(*t, *gone, true);
        deleteDependents(*t, *gone, false, depth + 1);
        continue;
      }
      store_.GuaranteedUpdate(key, [&](json current) -> Result<json> {
        json& md = current["metadata"];
        json kept = others(md.value("ownerReferences", json::array()));
        if (kept.empty()) md.erase("ownerReferences");
        else md["ownerReferences"] = kept;
        return current;
      });
    }
  }
}

}  // namespace kubeapi::server
