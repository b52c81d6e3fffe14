// The simulator API server's percent coding of request paths and query values: decoding never
// fails, and encoding then decoding gives the text back.
#include <cstdint>
#include <string_view>

#include "kubeapi/server/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kubeapi::server::PercentDecode(text);
  if (kubeapi::server::PercentDecode(kubeapi::server::PercentEncode(text)) != text) __builtin_trap();
  return 0;
}
