// The output of the host's NVMe tool: the JSON cut out of the surrounding text and the subsystem
// lists of both output versions decoded from it.
#include <cstdint>
#include <string>

#include "ferrowick/pkg/initiator/nvme.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string out(reinterpret_cast<const char*>(data), size);
  auto text = ferrowick::initiator::extractJSONString(out);
  if (!text.ok()) return 0;
  if (text->size() > out.size() || out.find(*text) == std::string::npos) __builtin_trap();
  for (auto decode : {ferrowick::initiator::listSubsystemsV1, ferrowick::initiator::listSubsystemsV2}) {
    auto subsystems = decode(*text);
    if (!subsystems.ok()) continue;
    for (const auto& s : *subsystems) (void)s;
  }
  return 0;
}
