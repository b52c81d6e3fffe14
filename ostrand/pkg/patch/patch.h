// The process-wide table of how objects of a kind are patched (merge or strategic merge, with the
// patch metadata of the kind). Empty at start; nothing in this system fills it.
#pragma once

#include <optional>
#include <string>

#include "ostrand/pkg/unstructured/unstructured.h"

namespace ostrand::patch {

struct PatchCacheEntry {
  std::string patchType;  // "application/merge-patch+json" or "application/strategic-merge-patch+json"
};

void Set(const unstructured::GroupVersionKind& gvk, PatchCacheEntry entry);
std::optional<PatchCacheEntry> Get(const unstructured::GroupVersionKind& gvk);
std::size_t Len();
// Makes the table empty.
void Init();

}  // namespace ostrand::patch
