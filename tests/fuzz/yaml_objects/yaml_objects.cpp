// Platform objects from YAML text (the controller library's reader), written back as JSON.
#include <cstdint>
#include <string_view>

#include "ostrand/pkg/yaml/yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto objs = ostrand::yaml::ToObjects(text); objs.ok()) {
    for (const auto& o : *objs) {
      (void)o->GetKind();
      (void)o->MarshalJSON();
    }
  }
  for (auto doc : ostrand::yaml::SplitDocuments(text)) {
    if (auto v = ostrand::yaml::ToValue(doc); v.ok()) (void)ostrand::data::convert::MarshalJSON(*v);
  }
  return 0;
}
