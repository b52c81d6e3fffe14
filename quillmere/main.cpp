// quillmere: collects diagnostic bundles of a Kubernetes cluster and simulates them locally.
#include "quillmere/cmd/root.h"

int main(int argc, char** argv) {
  quillmere::cmd::Execute(argc, argv);
  return 0;
}
