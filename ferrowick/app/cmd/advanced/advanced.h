// The SPDK command groups built on composite calls: device (an aio bdev with an lvstore on it) and
// expose (a bdev over NVMe-oF TCP).
#pragma once

#include <string>
#include <string_view>

#include "ferrowick/app/cmd/command.h"

namespace ferrowick::advanced {

cmd::Command DeviceCmd();
cmd::Command DeviceAddCmd();
cmd::Command DeviceDeleteCmd();

cmd::Command ExposeCmd();
cmd::Command StartExposeCmd();
cmd::Command StopExposeCmd();

}  // namespace ferrowick::advanced
