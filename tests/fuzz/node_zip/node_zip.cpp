// A node archive of a bundle: walked into its NodeConfig and log Pod, and every entry read in
// bounded pieces the way the fake kubelet serves logs.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "quillmere/pkg/simulator/objects/nodezip.h"

namespace obj = quillmere::simulator::objects;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/dev/shm/fuzz-node-zip-" + std::to_string(::getpid()) + "-node1.zip";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  if (auto objs = obj::walkZipFiles(path); objs.ok()) {
    if (objs->pod) (void)objs->pod->MarshalJSON();
    if (objs->nodeConfig) (void)objs->nodeConfig->MarshalJSON();
  }
  auto archive = obj::ZipArchive::Open(path);
  if (!archive.ok()) return 0;
  zip_int64_t n = (*archive)->NumEntries();
  for (zip_int64_t i = 0; i < n && i < 64; i++) {
    (void)obj::ContainerNameOf((*archive)->Name(static_cast<zip_uint64_t>(i)));
    (void)obj::ReadContent(*archive, static_cast<zip_uint64_t>(i), 1 << 16);
    auto entry = obj::ZipEntryReader::Open(*archive, static_cast<zip_uint64_t>(i));
    if (!entry.ok()) continue;
    char buf[512];
    for (int reads = 0; reads < 1024; reads++) {
      auto got = (*entry)->Read(buf, sizeof buf);
      if (!got.ok() || *got == 0) break;
    }
  }
  return 0;
}
