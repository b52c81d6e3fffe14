/*
 * Keeps one patch entry per kind in a map that the functions here reach through table() while
 * holding mu.
 */
#include "ostrand/pkg/patch/patch.h"

#include <map>
#include <mutex>

namespace ostrand::patch {

namespace {
std::mutex mu;
std::map<unstructured::GroupVersionKind, PatchCacheEntry>& table() {
  // Made on first use, so it is ready even for a call during another source's static
  // initialisation.
  static std::map<unstructured::GroupVersionKind, PatchCacheEntry> t;
  return t;
}
}  // namespace

void Set(const unstructured::GroupVersionKind& gvk, PatchCacheEntry entry) {
  std::lock_guard<std::mutex> g(mu);
  table()[gvk] = std::move(entry);
}

std::optional<PatchCacheEntry> Get(const unstructured::GroupVersionKind& gvk) {
  std::lock_guard<std::mutex> g(mu);
  auto it = table().find(gvk);
  if (it == table().end()) return std::nullopt;
  // Hands out a copy, so the caller keeps no reference into the map once the lock is released.
  return it->second;
}

std::size_t Len() {
  std::lock_guard<std::mutex> g(mu);
  return table().size();
}

void Init() {
  std::lock_guard<std::mutex> g(mu);
  table().clear();
}

}  // namespace ostrand::patch
