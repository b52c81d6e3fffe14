// Group bdev-virtio.
#include "ferrowick/app/cmd/basic/basic.h"
#include "ferrowick/app/cmd/basic/shape.h"

namespace ferrowick::basic {
namespace {

// The first positional word becomes the call's first argument and further words are ignored; the
// three flags may stand on either side of it.
support::Error bdevVirtioAttachController(cmd::Context& c) {
  return CallAndPrint([&](Client& cli) {
    return cli.BdevVirtioAttachController(c.FirstArg(), c.String("trtype"), c.String("traddr"), c.String("dev-type"));
  });
}

support::Error bdevVirtioDetachControllerCmd(cmd::Context& c) {
  return CallAndPrint([&](Client& cli) { return cli.BdevVirtioDetachController(c.FirstArg()); });
}

}  // namespace

// Either word selects the group, but the path shown in help and errors is built from the name:
// "virtio detach" still reads as "bdev-virtio detach".
cmd::Command BdevVirtioCmd() {
  return {.name = "bdev-virtio",
          .alias = "virtio",
          .subcommands = {BdevVirtioAttachControllerCmd(), BdevVirtioDetachControllerCmd()}};
}

// Marking the three flags required lets the action read them without testing whether they were
// given.
cmd::Command BdevVirtioAttachControllerCmd() {
  return {.name = "attach",
          .usage = "attach a bdev virtio based on a block device: attach --name <BDEV NAME> --trtype <TRTYPE> --traddr "
                   "<TRADDR> --dev-type <DEV TYPE>",
          .flags = {cmd::TextFlag("trtype", "Virtio target trtype: pci or user").Required(),
                    cmd::TextFlag("traddr", "Target address: BDF or UNIX socket file path").Required(),
                    cmd::TextFlag("dev-type", "Virtio device type: blk or scsi").Required()},
          .action = Wrap("Failed to run attach bdev virtio command", bdevVirtioAttachController)};
}

// Declares no flags, so an option such as --force is refused as undefined before the action runs.
cmd::Command BdevVirtioDetachControllerCmd() {
  return {.name = "detach",
          .usage = "detach a bdev virtio using a block device: detach <BDEV NAME>",
          .action = Wrap("Failed to run detach bdev virtio command", bdevVirtioDetachControllerCmd)};
}

}  // namespace ferrowick::basic
