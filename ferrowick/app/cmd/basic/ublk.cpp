// Group ublk: the target's ublk target and disks. The sub-commands that change the target print
// nothing on success.
#include "ferrowick/app/cmd/basic/basic.h"
#include "ferrowick/app/cmd/basic/shape.h"

namespace ferrowick::basic {
namespace {

using cmd::IntFlag;
using cmd::TextFlag;

// The lambda holds c by reference, which works because CallOnly runs it before returning. An
// absent cpumask goes to the call as empty text, the flag's default.
support::Error ublkCreateTarget(cmd::Context& c) {
  return CallOnly([&](Client& cli) { return cli.UblkCreateTarget(c.String("cpumask"), c.Bool("disable-user-copy")); });
}

// Declares no flags, so the context goes unnamed; a failure to open the client or of the call
// itself comes back as the returned error.
support::Error ublkDestroyTarget(cmd::Context&) {
  return CallOnly([&](Client& cli) { return cli.UblkDestroyTarget(); });
}

// Without --ublk-id the flag's default 0 is sent, the value its usage text gives for the full
// list. Low32Signed keeps the low 32 bits, so -1 stays -1 and 4294967297 becomes 1.
support::Error ublkGetDisks(cmd::Context& c) {
  return CallAndPrint([&](Client& cli) { return cli.UblkGetDisks(Low32Signed(c.Int64("ublk-id"))); });
}

// Queue depth and queue count fall back to the flag defaults 128 and 1; a value given on the
// command line, even 0, replaces them.
support::Error ublkStartDisk(cmd::Context& c) {
  return CallOnly([&](Client& cli) {
    return cli.UblkStartDisk(c.String("bdev-name"), Low32Signed(c.Int64("ublk-id")),
                             Low32Signed(c.Int64("queue-depth")), Low32Signed(c.Int64("num-queues")));
  });
}

support::Error ublkRecoverDisk(cmd::Context& c) {
  return CallOnly(
      [&](Client& cli) { return cli.UblkRecoverDisk(c.String("bdev-name"), Low32Signed(c.Int64("ublk-id"))); });
}

support::Error ublkStopDisk(cmd::Context& c) {
  return CallOnly([&](Client& cli) { return cli.UblkStopDisk(Low32Signed(c.Int64("ublk-id"))); });
}

}  // namespace

// A group record: with sub-commands present the parser looks up the next word in this list and
// does not reach an action, so none is set.
cmd::Command UblkCmd() {
  return {.name = "ublk",
          .subcommands = {UblkCreateTargetCmd(), UblkDestroyTargetCmd(), UblkGetDisksCmd(), UblkStartDiskCmd(),
                          UblkRecoverDiskCmd(), UblkStopDiskCmd()}};
}

cmd::Command UblkCreateTargetCmd() {
  return {.name = "create-target",
          .usage = "Start to create ublk threads and initialize ublk target",
          .flags = {TextFlag("cpumask",
                             "Specify CPU mask for ublk target. It will use current cpumask in SPDK when user does not "
                             "specify cpumask option."),
                    cmd::SwitchFlag("disable-user-copy", "Disable user copy feature")},
          .action = Wrap("Failed to run UblkCreateTargetCmd", ublkCreateTarget)};
}

cmd::Command UblkDestroyTargetCmd() {
  return {.name = "destroy-target",
          .usage = "Release all UBLK devices and destroy ublk target",
          .action = Wrap("Failed to run UblkDestroyTargetCmd", ublkDestroyTarget)};
}

// The id is left optional here, in contrast to the start, recover and stop records, so that a bare
// get-disks passes the required-flag check.
cmd::Command UblkGetDisksCmd() {
  return {.name = "get-disks",
          .usage = "Display full or specified ublk device list",
          .flags = {IntFlag("ublk-id",
                            "ID of ublk device. If not specified or specified as 0, return the full device list")},
          .action = Wrap("Failed to run UblkGetDisksCmd", ublkGetDisks)};
}

// Required is about presence, not value: --ublk-id 0 passes the check, while leaving the flag out
// stops the parser before the action runs.
cmd::Command UblkStartDiskCmd() {
  return {.name = "start-disk",
          .usage = "Start to export one SPDK bdev as a UBLK device",
          .flags = {TextFlag("bdev-name", "Name of the bdev which will be exported").Required(),
                    IntFlag("ublk-id", "ID of ublk device being created").Required(),
                    IntFlag("queue-depth", "Physical queue depth of ublk device", 128),
                    IntFlag("num-queues", "Number of queues of ublk device", 1)},
          .action = Wrap("Failed to run UblkStartDiskCmd", ublkStartDisk)};
}

cmd::Command UblkRecoverDiskCmd() {
  return {.name = "recover-disk",
          .usage = "Recover original UBLK device with ID and block device",
          .flags = {TextFlag("bdev-name", "Bdev name to export").Required(), IntFlag("ublk-id", "Device id").Required()},
          .action = Wrap("Failed to run UblkRecoverDiskCmd", ublkRecoverDisk)};
}

cmd::Command UblkStopDiskCmd() {
  // Fields must keep the order in which Command declares them, as designated initializers demand;
  // skipped ones stay empty.
  return {.name = "stop-disk",
          .usage = "Delete a UBLK device",
          .flags = {IntFlag("ublk-id", "ID of ublk device being stopped").Required()},
          .action = Wrap("Failed to run UblkStopDiskCmd", ublkStopDisk)};
}

}  // namespace ferrowick::basic
