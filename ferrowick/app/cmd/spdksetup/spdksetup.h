// The spdk-setup command group: the SPDK setup script on the host (binding PCI devices to
// user-space drivers and reading their state).
#pragma once

#include "ferrowick/app/cmd/command.h"

namespace ferrowick::spdksetup {

cmd::Command Cmd();

}  // namespace ferrowick::spdksetup
