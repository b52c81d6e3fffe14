// quillmere's --config file in each format it reads (the first byte picks JSON, TOML or YAML).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "quillmere/cmd/root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const exts[] = {"json", "toml", "yaml"};
  const std::string path = "/dev/shm/fuzz-quillmere-config-" + std::to_string(::getpid()) + "." + exts[data[0] % 3];
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data + 1, 1, size - 1, f);
  std::fclose(f);
  quillmere::cmd::initConfig(path);
  std::remove(path.c_str());
  return 0;
}
