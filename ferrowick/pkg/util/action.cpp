/*
 * Builds command actions out of workers that return errors: WithHostExecutor supplies the
 * executor, and HostAction logs a returned error as fatal.
 */
#include "ferrowick/pkg/util/action.h"

#include <fmt/format.h>

#include "ferrowick/pkg/util/device.h"
#include "support/log.h"

namespace ferrowick::util {

HostWorker WithHostExecutor(ExecutorWorker worker) {
  return [worker = std::move(worker)](cmd::Context& c) -> support::Error {
    // The executor is created on each run, because the flag's value is known only then; a command
    // using this wrapper needs HostProcFlag.
    auto e = NewExecutor(c.String("host-proc"));
    if (!e) return e.error();
    return worker(c, **e);
  };
}

cmd::Action HostAction(FatalText fatal, HostWorker worker) {
  return [fatal = std::move(fatal), worker = std::move(worker)](cmd::Context& c) {
    // The fatal text is built only after the worker has failed.
    if (auto err = worker(c)) support::log::Std().WithError(err).Fatal(fatal(c));
  };
}

cmd::Action HostAction(std::string fatal, HostWorker worker) {
  return HostAction([fatal = std::move(fatal)](cmd::Context&) { return fatal; }, std::move(worker));
}

cmd::Flag HostProcFlag() {
  const std::string def = "/proc";
  return cmd::TextFlag("host-proc", fmt::format("The host proc path of namespace executor. By default {}", def), def);
}

}  // namespace ferrowick::util
