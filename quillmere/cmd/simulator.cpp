// The `simulator` command hangs itself below the root here; a build without the simulator has none.
#include "quillmere/cmd/root.h"

namespace quillmere::cmd {

std::unique_ptr<Command> NewSimulatorCommand() { return nullptr; }

}  // namespace quillmere::cmd
