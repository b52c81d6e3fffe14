// The host command groups alone under the command framework, for the host tests to run while the
// program entry does not list them yet; the tests prefer the real ferrowick once it knows them.
#include <string>
#include <vector>

#include "ferrowick/app/cmd/command.h"
#include "ferrowick/app/cmd/dmsetup/dmsetup.h"
#include "ferrowick/app/cmd/nvmecli/nvmecli.h"
#include "ferrowick/app/cmd/spdksetup/spdksetup.h"
#include "ferrowick/app/cmd/spdktgt/spdktgt.h"
#include "support/log.h"

int main(int argc, char** argv) {
  namespace cmd = ferrowick::cmd;
  cmd::App app;
  app.name = "ferrowick";
  app.flags = {cmd::SwitchFlag("debug", "")};
  app.before = [](cmd::Context& c) {
    if (c.Bool("debug")) support::log::Std().SetLevel(support::log::Level::Debug);
  };
  app.commands = {ferrowick::nvmecli::Cmd(), ferrowick::dmsetup::Cmd(), ferrowick::spdktgt::Cmd(), ferrowick::spdksetup::Cmd()};
  if (support::Error err = cmd::Run(app, std::vector<std::string>(argv, argv + argc))) {
    support::log::Std().WithError(err).Fatal("Failed to execute command");
  }
  return 0;
}
