// Starting the SPDK target on the host, unless one already answers on its socket.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "bracken/exec/exec.h"
#include "support/duration.h"
#include "support/error.h"

namespace ferrowick::spdk::target {

// Runs a host program: environment additions, program, arguments, time-out.
using ExecuteFunc = std::function<bracken::exec::Output(const std::vector<std::string>& envs, const std::string& binary,
                                                        const std::vector<std::string>& args, support::Duration timeout)>;

// Runs "sh -c '<spdkDir>/spdk_tgt <args>'" through execute and waits for it up to timeout; a target
// that already lists its bdevs on /var/tmp/spdk.sock is left alone.
support::Error StartTarget(const std::string& spdkDir, const std::vector<std::string>& args, support::Duration timeout,
                           const ExecuteFunc& execute);

namespace internal {
// StartTarget probing another socket path, for tests.
support::Error StartTargetWithSocket(const std::string& socketPath, const std::string& spdkDir,
                                     const std::vector<std::string>& args, support::Duration timeout,
                                     const ExecuteFunc& execute);
}  // namespace internal

}  // namespace ferrowick::spdk::target
