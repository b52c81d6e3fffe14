// The percent coding the simulator API server applies to request paths and query values: decoding
// never fails, and encoding then decoding gives the text back.
#include <cstdint>
#include <string_view>

#include "support/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)support::PercentDecode(text);
  if (support::PercentDecode(support::PercentEncode(text)) != text) __builtin_trap();
  return 0;
}
