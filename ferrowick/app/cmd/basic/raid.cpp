// Group bdev-raid.
#include "ferrowick/app/cmd/basic/basic.h"
#include "ferrowick/app/cmd/basic/shape.h"

namespace ferrowick::basic {
namespace {

support::Error bdevRaidCreate(cmd::Context& c) {
  return CallAndPrint([&](Client& cli) {
    // The level is passed on as typed, so "1" and "raid1" leave this handler as different strings.
    // The strip size is read as Uint64 and goes through Low32; it is not compared with the level
    // here.
    return cli.BdevRaidCreate(c.String("name"), c.String("level"), Low32(c.Uint64("strip-size-kb")),
                              c.StringSlice("base-bdevs"));
  });
}

support::Error bdevRaidDelete(cmd::Context& c) {
  return CallAndPrint([&](Client& cli) { return cli.BdevRaidDelete(c.FirstArg()); });
}

support::Error bdevRaidGet(cmd::Context& c) {
  // As in bdevNvmeGet, the name is positional and the timeout is a flag. The handler treats a
  // missing name no differently from a given one.
  return CallAndPrint([&](Client& cli) { return cli.BdevRaidGet(c.FirstArg(), c.Uint64("timeout")); });
}

support::Error bdevRaidRemoveBaseBdev(cmd::Context& c) {
  // Only the base bdev is named, not the raid bdev it belongs to; growing, in contrast, has to
  // name both.
  return CallAndPrint([&](Client& cli) { return cli.BdevRaidRemoveBaseBdev(c.FirstArg()); });
}

support::Error bdevRaidGrowBaseBdev(cmd::Context& c) {
  // Both arguments are strings, so the compiler would not notice a swap: the raid bdev comes
  // first, then the bdev to add.
  return CallAndPrint(
      [&](Client& cli) { return cli.BdevRaidGrowBaseBdev(c.String("raid-name"), c.String("base-name")); });
}

}  // namespace

cmd::Command BdevRaidCmd() {
  return {.name = "bdev-raid",
          .alias = "raid",
          .subcommands = {BdevRaidCreateCmd(), BdevRaidDeleteCmd(), BdevRaidGetCmd(), BdevRaidRemoveBaseBdevCmd(),
                          BdevRaidGrowBaseBdevCmd()}};
}

cmd::Command BdevRaidCreateCmd() {
  // In a flag such as "name,n", the part before the comma is the key that bdevRaidCreate looks up,
  // so renaming it means changing the handler as well. With --name r0 --base-bdevs Nvme0n1
  // --base-bdevs Nvme1n1 and no level, the handler sends r0, raid1 and a list of two bdev names.
  return {.name = "create",
          .usage = "create a bdev raid based on a bunch of existing bdevs: create --name <RAID NAME> --level <RAID "
                   "LEVEL> --strip-size-kb <STRIP SIZE KB> --base-bdevs <BASE BDEV1> --base-bdevs <BASE BDEV2> ...",
          .flags = {cmd::TextFlag("name,n", "User defined raid bdev name").Required(),
                    cmd::TextFlag("level,l",
                                  "Raid level of raid bdev, it can be \"0\"/\"raid0\", \"1\"/\"raid1\", "
                                  "\"5f\"/\"raid5f\", or \"concat\"",
                                  "raid1"),
                    cmd::UintFlag("strip-size-kb,s",
                                  "The strip size of raid bdev in KB, supported values like 0, 4, 8, 16, 32, 64, 128, "
                                  "256, etc. This works when the raid level is \"0\" or \"5f\""),
                    cmd::TextListFlag("base-bdevs,b",
                                      "Names of Nvme bdevs, the input is like \"--base-devs Nvme0n1 --base-devs "
                                      "Nvme1n1\"")
                        .Required()},
          .action = Wrap("Failed to run create bdev raid command", bdevRaidCreate)};
}

cmd::Command BdevRaidDeleteCmd() {
  return {.name = "delete",
          .usage = "delete a bdev raid using a block device: delete <RAID NAME>",
          .action = Wrap("Failed to run delete bdev raid command", bdevRaidDelete)};
}

cmd::Command BdevRaidGetCmd() {
  return {.name = "get",
          .usage = "get all RAID bdevs if a RAID bdev name is not specified: \"get\", or \"get <RAID BDEV NAME>\"",
          .flags = {TimeoutFlag()},
          .action = Wrap("Failed to run get bdev raid command", bdevRaidGet)};
}

cmd::Command BdevRaidRemoveBaseBdevCmd() {
  // Declares no flags because the handler takes the base bdev name from the first positional
  // argument.
  return {.name = "remove-base-bdev",
          .usage = "remove base bdev from a raid bdev: remove-base-bdev <BASE BDEV NAME>",
          .action = Wrap("Failed to run remove base bdev from raid command", bdevRaidRemoveBaseBdev)};
}

cmd::Command BdevRaidGrowBaseBdevCmd() {
  // Both names are flags marked Required, since the handler reads them by key and needs the pair
  // to tell the raid bdev from the bdev being added.
  return {.name = "grow-base-bdev",
          .usage = "add a bdev to the base bdev list of an existing raid bdev, grow the raid's size if there isn't an "
                   "empty base bdev slot: grow-base-bdev --raid-name <RAID BDEV NAME> --base-name <BASE BDEV NAME>",
          .flags = {cmd::TextFlag("raid-name", "").Required(), cmd::TextFlag("base-name", "").Required()},
          .action = Wrap("Failed to run grow base bdev to raid command", bdevRaidGrowBaseBdev)};
}

}  // namespace ferrowick::basic
