// The nvmecli command group: the host's NVMe-oF TCP initiator side through the NVMe command-line
// tool, and the initiator that makes /dev/quenby/<name>.
#pragma once

#include "ferrowick/app/cmd/command.h"

namespace ferrowick::nvmecli {

cmd::Command Cmd();

}  // namespace ferrowick::nvmecli
