// ferrowick: drives a local SPDK target and the host side of its exported volumes. One invocation
// runs one sub-command and exits.
#include <string>
#include <vector>

#include "ferrowick/app/cmd/advanced/advanced.h"
#include "ferrowick/app/cmd/basic/basic.h"
#include "ferrowick/app/cmd/command.h"
#include "ferrowick/app/cmd/dmsetup/dmsetup.h"
#include "ferrowick/app/cmd/nvmecli/nvmecli.h"
#include "ferrowick/app/cmd/spdksetup/spdksetup.h"
#include "ferrowick/app/cmd/spdktgt/spdktgt.h"
#include "support/log.h"

namespace {

namespace cmd = ferrowick::cmd;
namespace basic = ferrowick::basic;
namespace advanced = ferrowick::advanced;

// Every command in help order.
std::vector<cmd::Command> commands() {
  // The records are built on every start, whichever command is asked for, so building them should
  // have no effects on the host. A new command group becomes reachable once it is listed here.
  return {
      basic::BdevCmd(),
      basic::BdevAioCmd(),
      basic::BdevVirtioCmd(),
      basic::BdevLvstoreCmd(),
      basic::BdevLvolCmd(),
      basic::BdevNvmeCmd(),
      basic::BdevRaidCmd(),
      basic::NvmfCmd(),
      basic::LogCmd(),
      basic::UblkCmd(),
      advanced::DeviceCmd(),
      advanced::ExposeCmd(),
      ferrowick::nvmecli::Cmd(),
      ferrowick::dmsetup::Cmd(),
      ferrowick::spdktgt::Cmd(),
      ferrowick::spdksetup::Cmd(),
  };
}

}  // namespace

int main(int argc, char** argv) {
  cmd::App app;
  app.flags = {cmd::SwitchFlag("debug", "")};
  // Without --debug the log level is left untouched.
  app.before = [](cmd::Context& c) {
    if (c.Bool("debug")) support::log::Std().SetLevel(support::log::Level::Debug);
  };
  app.commands = commands();
  // Errors that arrive here come back from Run itself. The workers wrapped in HostAction report
  // their own failures with a fatal line and do not return them this way.
  if (support::Error err = cmd::Run(app, std::vector<std::string>(argv, argv + argc))) {
    support::log::Std().WithError(err).Fatal("Failed to execute command");
  }
  // Reached when Run gave no error, since Fatal ends the process.
  return 0;
}
