// The dmsetup command group: device-mapper devices of the host through the host's dmsetup.
#pragma once

#include "ferrowick/app/cmd/command.h"

namespace ferrowick::dmsetup {

cmd::Command Cmd();

}  // namespace ferrowick::dmsetup
