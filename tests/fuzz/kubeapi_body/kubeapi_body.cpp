// Request bodies of the simulator's API server: objects, JSON patches and merge patches applied to
// an object, and resource versions. Whatever the parser admits stays within the nesting limit of
// stored objects, and so does every patch result the server would store.
#include <cstdint>
#include <limits>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kubeapi/server/input.h"
#include "kubeapi/server/patch.h"
#include "kubeapi/storage/store.h"
#include "support/json.h"

namespace server = kubeapi::server;

namespace {

constexpr std::size_t kMaxDepth = kubeapi::storage::kMaxObjectDepth;
// The server's request-size limit bounds what a patch may copy.
constexpr std::size_t kMaxCopyBytes = 3 << 20;

void checkDepth(const nlohmann::json& v) {
  if (support::json::Depth(v) > kMaxDepth) __builtin_trap();
  (void)v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      if (auto v = server::ParseResourceVersion(text); v.ok() && (*v < 0 || *v == std::numeric_limits<int64_t>::max())) {
        __builtin_trap();
      }
      if (auto body = server::ParseBody(text); body.ok()) checkDepth(*body);
      break;
    }
    case 1:
    case 2: {
      // An object and a patch, separated by the first NUL byte.
      auto nul = text.find('\0');
      if (nul == std::string_view::npos) return 0;
      auto doc = server::ParseBody(text.substr(0, nul));
      auto patch = server::ParseBody(text.substr(nul + 1));
      if (!doc.ok() || !patch.ok()) return 0;
      if (data[0] % 4 == 1) {
        if (!patch->is_array() || patch->size() > server::kMaxJSONPatchOperations) return 0;
        auto applied = server::ApplyJSONPatch(*doc, *patch, kMaxDepth, kMaxCopyBytes);
        if (applied.ok()) checkDepth(*applied);
      } else {
        nlohmann::json patched = *doc;
        patched.merge_patch(*patch);
        checkDepth(patched);
      }
      break;
    }
    default: {
      if (auto body = server::ParseBody(text); body.ok()) {
        nlohmann::json copy = *body;
        checkDepth(copy);
      }
    }
  }
  return 0;
}
