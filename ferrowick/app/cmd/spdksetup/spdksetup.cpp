/*
 * Exposes the SPDK setup operations for one PCI device as sub-commands. Each worker receives an
 * executor for the host's namespaces, passes the first argument on as the device address and
 * returns an error or writes one line to standard output. HostAction turns a returned error into a
 * fatal log line that names the device.
 */
#include "ferrowick/app/cmd/spdksetup/spdksetup.h"

#include <cstdio>

#include <fmt/format.h>

#include "ferrowick/pkg/spdk/setup/setup.h"
#include "ferrowick/app/cmd/host.h"
#include "ferrowick/pkg/util/device.h"
#include "support/json.h"

namespace ferrowick::spdksetup {
namespace {

using support::Error;

Error writeLine(const std::string& text) {
  std::string line = text + "\n";
  // Standard output is buffered, so a full disk or a closed pipe may show up at the flush and not
  // at the write. Both are checked, so lost output makes the command fail.
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    return Error::New("failed to write to standard output");
  }
  return {};
}

Error spdkSetupBind(cmd::Context& c, const util::Executor& e) {
  // Just the error part of the result is returned: it is empty on success, and nothing is printed
  // for a bind or unbind.
  return spdk::setup::Bind(c.FirstArg(), c.String("device-driver"), e).error();
}

Error spdkSetupUnbind(cmd::Context& c, const util::Executor& e) {
  return spdk::setup::Unbind(c.FirstArg(), e).error();
}

Error spdkSetupDiskDriver(cmd::Context& c, const util::Executor& e) {
  auto text = spdk::setup::GetDiskDriver(c.FirstArg(), e);
  if (!text) return text.error();
  return writeLine(*text);
}

Error spdkSetupDiskStatus(cmd::Context& c, const util::Executor& e) {
  auto status = spdk::setup::GetDiskStatus(c.FirstArg(), e);
  if (!status) return status.error();
  // The status is written as one line of JSON, unlike disk-driver, which prints bare text.
  return writeLine(support::json::Marshal(types::ToJson(*status)));
}

// The phrase already ends in "device", so "unbind device" and an address of 0000:01:00.0 give
// "Failed to unbind device 0000:01:00.0".
cmd::FatalText failed(std::string what) {
  return [what = std::move(what)](cmd::Context& c) { return fmt::format("Failed to {} {}", what, c.FirstArg()); };
}

cmd::Command BindCmd() {
  return {.name = "bind",
          .usage = "Bind the device to the specified userspace I/O driver: bind --device-driver <driver name> <device address>",
          .flags = {cmd::TextFlag("device-driver", "The userspace I/O driver to bind to").Required()},
          .action = cmd::HostAction(
              [](cmd::Context& c) {
                return fmt::format("Failed to bind device {} to driver {}", c.FirstArg(), c.String("device-driver"));
              },
              cmd::WithHostExecutor(spdkSetupBind))};
}

cmd::Command UnbindCmd() {
  return {.name = "unbind",
          .usage = "Unbind the device from the userspace I/O driver: unbind <device address>",
          .action = cmd::HostAction(failed("unbind device"), cmd::WithHostExecutor(spdkSetupUnbind))};
}

cmd::Command DiskDriverCmd() {
  return {.name = "disk-driver",
          .usage = "Get the driver name associated with a given PCI device's BDF address: disk-driver <device address>",
          .action = cmd::HostAction(failed("get disk driver of device"), cmd::WithHostExecutor(spdkSetupDiskDriver))};
}

cmd::Command DiskStatusCmd() {
  return {.name = "disk-status",
          .usage = "Get the disk status of the device: disk-status <device address>",
          .action = cmd::HostAction(failed("get disk status of device"), cmd::WithHostExecutor(spdkSetupDiskStatus))};
}

}  // namespace

// The alias makes "setup" select the same group as "spdk-setup".
cmd::Command Cmd() {
  return {.name = "spdk-setup",
          .alias = "setup",
          .flags = {cmd::HostProcFlag()},
          .subcommands = {BindCmd(), UnbindCmd(), DiskDriverCmd(), DiskStatusCmd()}};
}

}  // namespace ferrowick::spdksetup
