// The spdk-tgt command: starts the SPDK target on the host unless one already answers.
#pragma once

#include "ferrowick/app/cmd/command.h"

namespace ferrowick::spdktgt {

cmd::Command Cmd();

}  // namespace ferrowick::spdktgt
