/*
 * Adapts workers that return an error to command actions that return nothing. WithHostExecutor
 * supplies the executor and HostAction handles the failure.
 */
#include "ferrowick/app/cmd/host.h"

#include <fmt/format.h>

#include "ferrowick/pkg/util/device.h"
#include "support/log.h"

namespace ferrowick::cmd {

HostWorker WithHostExecutor(ExecutorWorker worker) {
  return [worker = std::move(worker)](Context& c) -> support::Error {
    // Built when the command runs, because host-proc has no parsed value earlier. If this fails,
    // the worker is not called.
    auto e = util::NewExecutor(c.String("host-proc"));
    if (!e) return e.error();
    return worker(c, **e);
  };
}

Action HostAction(FatalText fatal, HostWorker worker) {
  return [fatal = std::move(fatal), worker = std::move(worker)](Context& c) {
    if (auto err = worker(c)) support::log::Std().WithError(err).Fatal(fatal(c));
  };
}

Action HostAction(std::string fatal, HostWorker worker) {
  return HostAction([fatal = std::move(fatal)](Context&) { return fatal; }, std::move(worker));
}

Flag HostProcFlag() {
  const std::string def = "/proc";
  return TextFlag("host-proc", fmt::format("The host proc path of namespace executor. By default {}", def), def);
}

}  // namespace ferrowick::cmd
