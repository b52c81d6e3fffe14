// Group log: the target's log flags and levels.
#include "ferrowick/app/cmd/basic/basic.h"
#include "ferrowick/app/cmd/basic/shape.h"

namespace ferrowick::basic {
namespace {

// The flag name is passed on as typed; the set of known flags is not checked here.
support::Error logSetFlag(cmd::Context& c) {
  return CallAndPrint([&](Client& cli) { return cli.LogSetFlag(c.FirstArg()); });
}
support::Error logClearFlag(cmd::Context& c) {
  return CallAndPrint([&](Client& cli) { return cli.LogClearFlag(c.FirstArg()); });
}
// The context is unnamed because nothing is read from it: extra arguments have no effect on the
// call.
support::Error logGetFlags(cmd::Context&) {
  return CallAndPrint([&](Client& cli) { return cli.LogGetFlags(); });
}
// The level stays text all the way to the client call, and no list of level names is kept here
// that would need updating.
support::Error logSetLevel(cmd::Context& c) {
  return CallAndPrint([&](Client& cli) { return cli.LogSetLevel(c.FirstArg()); });
}
support::Error logGetLevel(cmd::Context&) {
  return CallAndPrint([&](Client& cli) { return cli.LogGetLevel(); });
}
// Print level and log level are separate settings with their own client calls, so setting one
// through these actions does not send the other.
support::Error logSetPrintLevel(cmd::Context& c) {
  return CallAndPrint([&](Client& cli) { return cli.LogSetPrintLevel(c.FirstArg()); });
}
support::Error logGetPrintLevel(cmd::Context&) {
  return CallAndPrint([&](Client& cli) { return cli.LogGetPrintLevel(); });
}

// Covers the shape that all the sub-commands of this group share: a name, a help text and an
// action, with no flags and no alias. A command that needs a flag has to build its record
// directly.
cmd::Command logCommand(std::string name, std::string usage, std::string fatal, SpdkAction action) {
  // The texts are taken by value and moved into the record, and Wrap joins the failure text to the
  // action.
  return {.name = std::move(name), .usage = std::move(usage), .action = Wrap(std::move(fatal), action)};
}

}  // namespace

// Gives the order of the sub-commands: flags first, then level, then print level, each with its
// setters before its getter.
cmd::Command LogCmd() {
  return {.name = "log",
          .subcommands = {LogSetFlagCmd(), LogClearFlagCmd(), LogGetFlagsCmd(), LogSetLevelCmd(), LogGetLevelCmd(),
                          LogSetPrintLevelCmd(), LogGetPrintLevelCmd()}};
}

// The placeholder in the help stands for the positional value that logSetFlag reads through
// FirstArg.
cmd::Command LogSetFlagCmd() {
  return logCommand("set-flag", "set log flag: set-flag <FLAG>", "Failed to run set log flag command", logSetFlag);
}
cmd::Command LogClearFlagCmd() {
  return logCommand("clear-flag", "clear log flag: clear-flag <FLAG>", "Failed to run clear log flag command",
                    logClearFlag);
}
cmd::Command LogGetFlagsCmd() {
  return logCommand("get-flags", "get log flags", "Failed to run get log flags command", logGetFlags);
}
cmd::Command LogSetLevelCmd() {
  return logCommand("set-level", "set log level: set-level <LEVEL>", "Failed to run set log level command",
                    logSetLevel);
}
cmd::Command LogGetLevelCmd() {
  return logCommand("get-level", "get log level", "Failed to run get log level command", logGetLevel);
}
cmd::Command LogSetPrintLevelCmd() {
  return logCommand("set-print-level", "set log print level: set-print-level <LEVEL>",
                    "Failed to run set log print level command", logSetPrintLevel);
}
cmd::Command LogGetPrintLevelCmd() {
  return logCommand("get-print-level", "get log print level", "Failed to run get log print level command",
                    logGetPrintLevel);
}

}  // namespace ferrowick::basic
