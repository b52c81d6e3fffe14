// Group expose.
#include "ferrowick/app/cmd/advanced/advanced.h"
#include "ferrowick/app/cmd/basic/shape.h"

namespace ferrowick::advanced {
namespace {

using basic::Client;

// Shared by start and stop, so both spell the flag the same way and both require it.
cmd::Flag nqnFlag() { return cmd::TextFlag("nqn", "NVMe-oF target subsystem NQN").Required(); }

// The composites return no value of their own: success prints true.
template <class Call>
support::Error callThenTrue(Call call) {
  // The error is returned before anything is printed, so true appears only after a call that
  // succeeded.
  if (support::Error err = basic::CallOnly(call)) return err;
  return basic::Print(true);
}

// Passes the five flag values on as text, the port included; no address or port is parsed here.
support::Error startExpose(cmd::Context& c) {
  return callThenTrue([&](Client& cli) {
    return cli.StartExposeBdev(c.String("nqn"), c.String("bdev-name"), c.String("nguid"), c.String("ip"),
                               c.String("port"));
  });
}

// The NQN alone selects what to stop, so it has to be the one that was given to start.
support::Error stopExpose(cmd::Context& c) {
  return callThenTrue([&](Client& cli) { return cli.StopExposeBdev(c.String("nqn")); });
}

}  // namespace

// The order of this list is the order in which the sub-commands are held by the group.
cmd::Command ExposeCmd() { return {.name = "expose", .subcommands = {StartExposeCmd(), StopExposeCmd()}}; }

// The nguid flag is the only one not marked as required, so a caller may leave the identifier out.
cmd::Command StartExposeCmd() {
  return {.name = "start",
          .usage = "Expose a bdev via nvmf: start --nqn <NVMF SUBSYSTEM NQN> --bdev-name <BDEV ALIAS or BDEV UUID> --ip "
                   "<IP ADDRESS> --port <PORT NUMBER>",
          .flags = {nqnFlag(), cmd::TextFlag("bdev-name", "Name of the exported bdev lvol").Required(),
                    cmd::TextFlag("nguid", "Namespace globally unique identifier"),
                    cmd::TextFlag("ip", "This can be host IP or localhost IP").Required(),
                    cmd::TextFlag("port", "Port number").Required()},
          .action = basic::Wrap("Failed to run start expose command", startExpose)};
}

// Reuses the flag builder of start and shares its true-on-success output through callThenTrue.
cmd::Command StopExposeCmd() {
  return {.name = "stop",
          .usage = "Stop exposing a bdev via nvmf: stop --nqn <NVMF SUBSYSTEM NQN>",
          .flags = {nqnFlag()},
          .action = basic::Wrap("Failed to run stop expose command", stopExpose)};
}

}  // namespace ferrowick::advanced
