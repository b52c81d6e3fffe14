// The protobuf TokenRequest body that kubectl sends for "create token".
#include <cstdint>
#include <string_view>

#include "kubeapi/server/protobuf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto req = kubeapi::server::DecodeTokenRequest(body);
  if (req.ok()) (void)req->dump();
  else (void)req.error().Text();
  return 0;
}
