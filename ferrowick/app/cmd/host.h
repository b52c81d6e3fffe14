// The frame of ferrowick's host commands: a worker does the work and returns an error; a failure
// ends the process with one fatal log line (the command's fixed text, the error in "error") and
// status 1. Also the host-proc flag that the host command groups share.
#pragma once

#include <functional>
#include <string>

#include "bracken/ns/executor.h"
#include "ferrowick/app/cmd/command.h"
#include "support/error.h"

namespace ferrowick::cmd {

using HostWorker = std::function<support::Error(Context&)>;
// The fatal text, which may name the command's arguments.
using FatalText = std::function<std::string(Context&)>;

// A worker that runs with the namespace executor of the host-proc flag's folder, built first.
using ExecutorWorker = std::function<support::Error(Context&, const bracken::ns::Executor&)>;
HostWorker WithHostExecutor(ExecutorWorker worker);

Action HostAction(FatalText fatal, HostWorker worker);
Action HostAction(std::string fatal, HostWorker worker);

// "host-proc": where the host's namespace process is looked for; written after the group's name.
Flag HostProcFlag();

}  // namespace ferrowick::cmd
