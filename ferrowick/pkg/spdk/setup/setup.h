// The SPDK setup script on the host: binding a PCI device to a user-space driver, unbinding it, and
// reading its driver and disk status.
#pragma once

#include <string>

#include "bracken/ns/executor.h"
#include "ferrowick/pkg/types/types.h"
#include "support/error.h"

namespace ferrowick::spdk::setup {

inline constexpr const char* kSetupScript = "/usr/src/spdk/scripts/setup.sh";

// Binds with PCI_ALLOWED (and DRIVER_OVERRIDE when deviceDriver is given) in the environment.
support::Result<std::string> Bind(const std::string& deviceAddr, const std::string& deviceDriver,
                                  const bracken::ns::Executor& executor);
support::Result<std::string> Unbind(const std::string& deviceAddr, const bracken::ns::Executor& executor);
// The JSON object the script prints for the device's driver.
support::Result<std::string> GetDiskDriver(const std::string& deviceAddr, const bracken::ns::Executor& executor);
support::Result<types::DiskStatus> GetDiskStatus(const std::string& deviceAddr, const bracken::ns::Executor& executor);

// The output from its first "{" through its last "}".
support::Result<std::string> extractJSON(const std::string& outputStr);

}  // namespace ferrowick::spdk::setup
