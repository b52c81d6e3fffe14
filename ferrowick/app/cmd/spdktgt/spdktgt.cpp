/*
 * Starts the SPDK target program with the directory, options and timeout from the command line.
 * The worker builds an executor and hands StartTarget a callback that runs the binary through it.
 * An error from either step ends in HostAction's fatal log line.
 */
#include "ferrowick/app/cmd/spdktgt/spdktgt.h"

#include <chrono>
#include <cstdlib>

#include "ferrowick/pkg/spdk/target/target.h"
#include "ferrowick/app/cmd/host.h"
#include "ferrowick/pkg/util/device.h"

namespace ferrowick::spdktgt {
namespace {

support::Error spdkTgtStart(cmd::Context& c) {
  // The target always runs in the namespaces of the host process found under our own /proc.
  auto e = util::NewExecutor("/proc");
  if (!e) return e.error();
  // The callback captures this shared pointer by value, so the executor lives as long as any copy
  // of the callback does.
  std::shared_ptr<util::Executor> executor = *e;
  return spdk::target::StartTarget(
      c.String("spdk-dir"), c.StringSlice("opts"), std::chrono::seconds(c.Int64("timeout")),
      [executor](const std::vector<std::string>& envs, const std::string& binary, const std::vector<std::string>& args,
                 support::Duration timeout) { return executor->Execute(envs, binary, args, timeout); });
}

}  // namespace

cmd::Command Cmd() {
  // Read while the command record is built, before arguments are parsed, so the variable can serve
  // as the flag's default. getenv returns null for an unset variable, and a std::string must not
  // be built from null, hence the fallback to "".
  const char* spdkDir = std::getenv("SPDK_DIR");
  return {.name = "spdk-tgt",
          .alias = "tgt",
          .usage = "Start SPDK target: tgt --spdk-dir <SPDK DIRECTORY>",
          .flags = {cmd::TextFlag("spdk-dir", "The SPDK directory that contains the setup scripts and binary \"spdk_tgt\"",
                                  spdkDir ? spdkDir : "")
                        .Required(),
                    cmd::TextListFlag("opts", "The spdk_tgt command line flags"),
                    cmd::IntFlag("timeout", "The timeout in second for the command", 3600)},
          .action = cmd::HostAction("Failed to run spdk-tgt start command", spdkTgtStart)};
}

}  // namespace ferrowick::spdktgt
