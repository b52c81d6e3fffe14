// One YAML file of a bundle as the simulator's loader reads it, with the scalar rules of the bundle
// writer, each object written back as JSON on its way to the API server.
#include <cstdint>
#include <string_view>

#include "quillmere/pkg/simulator/objects/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto objs = quillmere::simulator::objects::ToObjects(text);
  if (!objs.ok()) return 0;
  for (const auto& o : *objs) {
    (void)o->GetKind();
    (void)o->MarshalJSON();
  }
  return 0;
}
