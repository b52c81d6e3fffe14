// Groups bdev, bdev-aio and bdev-lvstore.
#include <map>

#include "ferrowick/app/cmd/basic/basic.h"
#include "ferrowick/app/cmd/basic/shape.h"

namespace ferrowick::basic {
namespace {

// The name is positional and optional: according to the help, leaving it out lists all bdevs. The
// result is printed as the client returns it.
support::Error bdevGet(cmd::Context& c) {
  return CallAndPrint([&](Client& cli) { return cli.BdevGetBdevs(c.FirstArg(), c.Uint64("timeout")); });
}

// Opens the client by hand instead of using CallAndPrint, because the returned name has to be put
// under a key before it is printed.
support::Error bdevAioCreate(cmd::Context& c) {
  auto cli = OpenClient();
  if (!cli.ok()) return cli.error();
  auto name = (*cli)->BdevAioCreate(c.String("file-path"), c.String("bdev-name"), c.Uint64("block-size"));
  if (!name.ok()) return name.error();
  // The name comes from the reply and not from the flag, so the output shows what the target
  // reported.
  return Print(std::map<std::string, std::string>{{"bdev_name", *name}});
}

// The bdev is named by position, unlike create, which takes its name from a flag.
support::Error bdevAioDelete(cmd::Context& c) {
  return CallAndPrint([&](Client& cli) { return cli.BdevAioDelete(c.FirstArg()); });
}

// Same inputs as bdevGet, but asks the client's aio variant of the query.
support::Error bdevAioGet(cmd::Context& c) {
  return CallAndPrint([&](Client& cli) { return cli.BdevAioGet(c.FirstArg(), c.Uint64("timeout")); });
}

// The cluster size is read as 64 bits and goes through Low32 on its way to the call, as it does in
// the advanced device add command.
support::Error bdevLvstoreCreate(cmd::Context& c) {
  return CallAndPrint([&](Client& cli) {
    return cli.BdevLvolCreateLvstore(c.String("bdev-name"), c.String("lvs-name"), Low32(c.Uint64("cluster-size")));
  });
}

// Both selectors are handed over as they are; which one counts when both are set is left to the
// client call.
support::Error bdevLvstoreDelete(cmd::Context& c) {
  return CallAndPrint([&](Client& cli) { return cli.BdevLvolDeleteLvstore(c.String("lvs-name"), c.String("uuid")); });
}

// With neither selector set, the help promises all lvstores, so empty values are valid input here.
support::Error bdevLvstoreGet(cmd::Context& c) {
  return CallAndPrint([&](Client& cli) { return cli.BdevLvolGetLvstore(c.String("lvs-name"), c.String("uuid")); });
}

// Takes the two names in the order old, new; swapping them would look up the wrong store.
support::Error bdevLvstoreRename(cmd::Context& c) {
  return CallAndPrint(
      [&](Client& cli) { return cli.BdevLvolRenameLvstore(c.String("old-name"), c.String("new-name")); });
}

// Lists volumes and not stores; the name and uuid flags narrow the listing to one lvstore.
support::Error bdevLvolList(cmd::Context& c) {
  return CallAndPrint([&](Client& cli) { return cli.BdevLvolGetLvols(c.String("lvs-name"), c.String("uuid")); });
}

// The lvstore selector of get and list-lvols.
std::vector<cmd::Flag> lvstoreSelector() {
  // Neither flag is required, because the two are alternatives and both commands also work without
  // a selector.
  return {
      cmd::TextFlag("lvs-name", "If you want to get one specific Lvstore info, please input this or uuid"),
      cmd::TextFlag("uuid", "If you want to get one specific Lvstore info, please input this or lvs-name"),
  };
}

}  // namespace

// A group record carries no action of its own, only its sub-commands.
cmd::Command BdevCmd() { return {.name = "bdev", .subcommands = {BdevGetCmd()}}; }

// The timeout flag built here is the one bdevGet reads as "timeout", so its name must stay the
// same on both sides.
cmd::Command BdevGetCmd() {
  return {.name = "get",
          .usage = "get all bdevs if a bdev name is not specified: get <BDEV NAME>",
          .flags = {TimeoutFlag()},
          .action = Wrap("Failed to run get bdev command", bdevGet)};
}

cmd::Command BdevAioCmd() {
  return {.name = "bdev-aio",
          .alias = "aio",
          .subcommands = {BdevAioCreateCmd(), BdevAioDeleteCmd(), BdevAioGetCmd()}};
}

// Each flag text holds a long name and a one-letter short form after the comma, while the action
// reads the value by the long name alone. The block size defaults to 4096 bytes.
cmd::Command BdevAioCreateCmd() {
  return {.name = "create",
          .usage = "create a bdev aio based on a block device: create --file-path <BLOCK DEVICE PATH> --bdev-name "
                   "<BDEV NAME> --block-size <BLOCK SIZE>",
          .flags = {cmd::TextFlag("file-path, f", "Path to device or file").Required(),
                    cmd::TextFlag("bdev-name, n", "Bdev name to use").Required(),
                    cmd::UintFlag("block-size, b", "The block size in bytes. By default 4096", 4096)},
          .action = Wrap("Failed to run create bdev aio command", bdevAioCreate)};
}

// Declares no flags, since the only input is the positional name.
cmd::Command BdevAioDeleteCmd() {
  return {.name = "delete",
          .usage = "delete a bdev aio using a block device: delete <BDEV NAME>",
          .action = Wrap("Failed to run delete bdev aio command", bdevAioDelete)};
}

cmd::Command BdevAioGetCmd() {
  return {.name = "get",
          .usage = "get all AIO bdevs if a bdev name is not specified: \"get\", or \"get <AIO BDEV NAME>\"",
          .flags = {TimeoutFlag()},
          .action = Wrap("Failed to run get bdev aio command", bdevAioGet)};
}

// The list-lvols command sits in this group because it selects by lvstore, though what it returns
// are volumes.
cmd::Command BdevLvstoreCmd() {
  return {.name = "bdev-lvstore",
          .alias = "lvs",
          .subcommands = {BdevLvstoreCreateCmd(), BdevLvstoreDeleteCmd(), BdevLvstoreGetCmd(), BdevLvstoreRenameCmd(),
                          BdevLvstoreGetLvolsCmd()}};
}

// Both names are required, while the cluster size may be left out and is then 1048576 bytes, that
// is 1 MiB.
cmd::Command BdevLvstoreCreateCmd() {
  return {.name = "create",
          .usage = "create a bdev lvstore based on a block device: \"create --bdev-name <BDEV NAME> --lvs-name "
                   "<LVSTORE NAME>\"",
          .flags = {cmd::TextFlag("bdev-name", "The bdev on which to construct logical volume store").Required(),
                    cmd::TextFlag("lvs-name", "Name of the logical volume store to create").Required(),
                    cmd::UintFlag("cluster-size", "Logical volume store cluster size, by default 1MiB", 1048576)},
          .action = Wrap("Failed to run create bdev lvstore command", bdevLvstoreCreate)};
}

// Builds its own pair of flags instead of using lvstoreSelector, whose help texts speak of getting
// information and would mislead on a delete.
cmd::Command BdevLvstoreDeleteCmd() {
  return {.name = "delete",
          .usage = "delete a bdev lvstore using a block device: \"delete --lvs-name <LVSTORE NAME>\" or \"delete "
                   "--uuid <UUID>\"",
          .flags = {cmd::TextFlag("lvs-name", "Specify this or uuid"), cmd::TextFlag("uuid", "Specify this or lvs-name")},
          .action = Wrap("Failed to run delete bdev lvstore command", bdevLvstoreDelete)};
}

// Shares its flags with list-lvols, so a change to lvstoreSelector alters both commands.
cmd::Command BdevLvstoreGetCmd() {
  return {.name = "get",
          .usage = "get all bdev lvstore if the info is not specified: \"get\", or \"get --lvs-name <LVSTORE NAME>\", "
                   "or \"get --uuid <UUID>\"",
          .flags = lvstoreSelector(),
          .action = Wrap("Failed to run get bdev lvstore command", bdevLvstoreGet)};
}

// Renaming works by name only; there is no uuid flag here, unlike in delete and get.
cmd::Command BdevLvstoreRenameCmd() {
  return {.name = "rename",
          .usage = "rename a bdev lvstore: \"rename --old-name <OLD NAME> --new-name <NEW NAME>\"",
          .flags = {cmd::TextFlag("old-name", "Old name of the logical volume store").Required(),
                    cmd::TextFlag("new-name", "New name of the logical volume store").Required()},
          .action = Wrap("Failed to run rename bdev lvstore command", bdevLvstoreRename)};
}

// The function is named after the client call, but users type the word "list-lvols".
cmd::Command BdevLvstoreGetLvolsCmd() {
  return {.name = "list-lvols",
          .usage = "list all logical volumes info: \"list\", or \"list --lvs-name <LVSTORE NAME>\", or \"list --uuid "
                   "<LVSTORE UUID>\"",
          .flags = lvstoreSelector(),
          .action = Wrap("Failed to run list lvol command", bdevLvolList)};
}

}  // namespace ferrowick::basic
