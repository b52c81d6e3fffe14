// ferrowick: drives a local SPDK target and the host side of its exported volumes. One invocation
// runs one sub-command and exits.
#include <string>
#include <vector>

#include "ferrowick/app/cmd/command.h"
#include "support/log.h"

namespace {

using ferrowick::cmd::Command;

// Every command in help order.
std::vector<Command> commands() {
  return {
      // bdev, bdev-aio, bdev-virtio, bdev-lvstore, bdev-lvol, bdev-nvme, bdev-raid, nvme-of, log,
      // ublk, device, expose, nvmecli, dmsetup, spdk-tgt, spdk-setup
  };
}

}  // namespace

int main(int argc, char** argv) {
  namespace cmd = ferrowick::cmd;
  cmd::App app;
  app.flags = {cmd::SwitchFlag("debug", "")};
  app.before = [](cmd::Context& c) {
    if (c.Bool("debug")) support::log::Std().SetLevel(support::log::Level::Debug);
  };
  app.commands = commands();
  if (support::Error err = cmd::Run(app, std::vector<std::string>(argv, argv + argc))) {
    support::log::Std().WithError(err).Fatal("Failed to execute command");
  }
  return 0;
}
