// The authenticated e-mails file, loaded the way the watcher reloads it, then asked about.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "portreeve/validator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/dev/shm/fuzz-email-file-" + std::to_string(::getpid());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  portreeve::UserMap users(path);
  users.LoadAuthenticatedEmailsFile();
  (void)users.IsValid("a@example.com");
  (void)users.IsValid(std::string(reinterpret_cast<const char*>(data), size < 64 ? size : 64));
  return 0;
}
