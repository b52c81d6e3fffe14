// quillmere: collects diagnostic bundles of a Kubernetes cluster and simulates them locally.
#include "ostrand/pkg/generic/generic.h"
#include "quillmere/cmd/root.h"

int main(int argc, char** argv) {
  ostrand::generic::InitProcessState();  // process-wide state of the controller libraries, before any command
  quillmere::cmd::Execute(argc, argv);
  return 0;
}
