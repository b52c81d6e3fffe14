// quillmere: collects diagnostic bundles of a Kubernetes cluster and simulates them locally.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::printf("quillmere collects and simulates diagnostic bundles\n\nUsage:\n  quillmere [command]\n");
    return 0;
  }
  std::fprintf(stderr, "Error: unknown command \"%s\" for \"quillmere\"\n", argv[1]);
  return 1;
}
