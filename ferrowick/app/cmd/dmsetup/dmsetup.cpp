/*
 * Runs the host's dmsetup for single device-mapper devices and turns the outcome into a log line,
 * an error or printed output. The builders make command records, which pair flags with an action;
 * that action wraps a worker in WithHostExecutor and then in HostAction. When a command runs, the
 * executor is built from host-proc, the worker checks for the device name, logs the request and
 * calls the util wrapper. A returned error reaches HostAction, which logs the text built by the
 * record's text function. No state is kept between calls.
 */
#include "ferrowick/app/cmd/dmsetup/dmsetup.h"

#include <cstdio>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ferrowick/app/cmd/host.h"
#include "ferrowick/pkg/util/device.h"
#include "support/log.h"

namespace ferrowick::dmsetup {
namespace {

using support::Error;

// Every sub-command names a device; the executor is built before this check.
Error requireName(cmd::Context& c) {
  if (c.FirstArg().empty()) return Error::New("device name is required");
  return {};
}

// The name is the first positional argument and the table comes from the required --table flag. A
// linear table has the form "0 2097152 linear /dev/sdb 0": start, length, target type, backing
// device and offset, with start, length and offset in 512-byte sectors.
Error dmsetupCreate(cmd::Context& c, const util::Executor& e) {
  if (auto err = requireName(c)) return err;
  std::string name = c.FirstArg(), table = c.String("table");
  support::log::Std().Info(fmt::format("Creating device {} with table {}", name, table));
  return util::DmsetupCreate(name, table, e);
}

// With neither switch set, dmsetup refuses to remove a device that is still open. Deferred turns
// that refusal into a removal on last close.
Error dmsetupRemove(cmd::Context& c, const util::Executor& e) {
  if (auto err = requireName(c)) return err;
  bool force = c.Bool("force"), deferred = c.Bool("deferred");
  support::log::Std().Info(fmt::format("Removing device {} with force {} and deferred {}", c.FirstArg(), force, deferred));
  return util::DmsetupRemove(c.FirstArg(), force, deferred, e);
}

// Both switches are negative: leaving them out means outstanding I/O is flushed and the filesystem
// is synchronized before the device stops.
Error dmsetupSuspend(cmd::Context& c, const util::Executor& e) {
  if (auto err = requireName(c)) return err;
  bool noflush = c.Bool("noflush"), nolockfs = c.Bool("nolockfs");
  support::log::Std().Info(fmt::format("Suspending device {} with noflush {} and nolockfs {}", c.FirstArg(), noflush, nolockfs));
  return util::DmsetupSuspend(c.FirstArg(), noflush, nolockfs, e);
}

// Resuming also makes a table loaded by reload the live one, so it is the last step of a table
// change.
Error dmsetupResume(cmd::Context& c, const util::Executor& e) {
  if (auto err = requireName(c)) return err;
  support::log::Std().Info(fmt::format("Resuming device {}", c.FirstArg()));
  return util::DmsetupResume(c.FirstArg(), e);
}

// Reload fills the device's inactive table slot. The live table stays in use until the device is
// resumed, so a swap runs suspend, reload, resume.
Error dmsetupReload(cmd::Context& c, const util::Executor& e) {
  if (auto err = requireName(c)) return err;
  std::string name = c.FirstArg(), table = c.String("table");
  support::log::Std().Info(fmt::format("Reloading device {} with table {}", name, table));
  return util::DmsetupReload(name, table, e);
}

Error dmsetupDeps(cmd::Context& c, const util::Executor& e) {
  if (auto err = requireName(c)) return err;
  support::log::Std().Info(
      fmt::format("Outputting a list of devices referenced by the live table for the specified device {}", c.FirstArg()));
  auto deps = util::DmsetupDeps(c.FirstArg(), e);
  if (!deps) return deps.error();
  // The names are joined by single blanks inside brackets, for example "Dependent devices:
  // [nvme0n1 sdb]", or "[]" for a device without dependencies. No newline follows the bracket.
  std::fputs(fmt::format("Dependent devices: [{}]", fmt::join(*deps, " ")).c_str(), stdout);
  std::fflush(stdout);
  return {};
}

// Shared by create and reload, the two sub-commands whose workers read "table".
cmd::Flag tableFlag() { return cmd::TextFlag("table", "One-line table directly on the command line.").Required(); }

// "Failed to <verb> device <name>", with the table where the sub-command has one.
cmd::FatalText failed(std::string verb, bool withTable = false) {
  // The lambda owns its copy of verb because it outlives this call inside the command record. The
  // text is put together when a command has failed, since the arguments are not known while the
  // records are built. withTable stays false for sub-commands without a table flag.
  return [verb = std::move(verb), withTable](cmd::Context& c) {
    std::string text = fmt::format("Failed to {} device {}", verb, c.FirstArg());
    if (withTable) text += fmt::format(" with table {}", c.String("table"));
    return text;
  };
}

cmd::Command CreateCmd() {
  return {.name = "create",
          .usage = "Create a device mapper device with the given name and table: create --table <device name>",
          .flags = {tableFlag()},
          .action = cmd::HostAction(failed("create", true), cmd::WithHostExecutor(dmsetupCreate))};
}

cmd::Command RemoveCmd() {
  return {.name = "remove",
          .usage = "Remove the device mapper device with the given name: remove --force --deferred <device name>",
          .flags = {cmd::SwitchFlag("force", "Try harder to complete operation. Default: false."),
                    cmd::SwitchFlag("deferred",
                                    "Enable deferred removal of open devices. The device will be removed when the last "
                                    "user closes it. Default: false.")},
          .action = cmd::HostAction(failed("remove"), cmd::WithHostExecutor(dmsetupRemove))};
}

cmd::Command SuspendCmd() {
  return {.name = "suspend",
          .usage = "Suspend the device mapper device with the given name: suspend --noflush --nolockfs <device name>",
          .flags = {cmd::SwitchFlag("noflush", "Do not flush outstanding I/O when suspending a device. Default: false."),
                    cmd::SwitchFlag("nolockfs", "Do not attempt to synchronize filesystem. Default: false.")},
          .action = cmd::HostAction(failed("suspend"), cmd::WithHostExecutor(dmsetupSuspend))};
}

cmd::Command ResumeCmd() {
  return {.name = "resume",
          .usage = "Resume the device mapper device with the given name: resume <device name>",
          .action = cmd::HostAction(failed("resume"), cmd::WithHostExecutor(dmsetupResume))};
}

cmd::Command ReloadCmd() {
  return {.name = "reload",
          .usage = "Reload the table of the device mapper device with the given name and table: reload --table <device name>",
          .flags = {tableFlag()},
          .action = cmd::HostAction(failed("reload", true), cmd::WithHostExecutor(dmsetupReload))};
}

// Its failure text does not fit the "Failed to <verb> device <name>" pattern, so it brings its own
// lambda instead of using failed().
cmd::Command DepsCmd() {
  return {.name = "deps",
          .usage = "Outputting a list of devices referenced by the live table for the specified device: deps <device name>",
          .action = cmd::HostAction(
              [](cmd::Context& c) {
                return fmt::format(
                    "Failed to output a list of devices referenced by the live table for the specified device {}", c.FirstArg());
              },
              cmd::WithHostExecutor(dmsetupDeps))};
}

}  // namespace

// The host-proc flag sits on the group, and WithHostExecutor reads it through the context of
// whichever sub-command runs.
cmd::Command Cmd() {
  return {.name = "dmsetup",
          .flags = {cmd::HostProcFlag()},
          .subcommands = {CreateCmd(), RemoveCmd(), SuspendCmd(), ResumeCmd(), ReloadCmd(), DepsCmd()}};
}

}  // namespace ferrowick::dmsetup
