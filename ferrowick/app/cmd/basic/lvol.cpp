// Group bdev-lvol: logical volumes, their snapshots, clones, copies and checksums.
#include <map>

#include <fmt/format.h>

#include "ferrowick/app/cmd/basic/basic.h"
#include "ferrowick/app/cmd/basic/shape.h"
#include "support/quote.h"

namespace ferrowick::basic {
namespace {

using cmd::Flag;
using cmd::TextFlag;
using cmd::UintFlag;

// The four selector pairs: two text flags that name one volume, the first winning when both are
// given.
struct Selector {
  // Flag names, used both to declare the flags in withSelector and to read them in selected, so
  // the two sides cannot drift apart.
  const char* first;
  const char* second;
  // Help text of the first flag only; withSelector supplies a fixed text for the second.
  const char* firstUsage;
};
// The default choice for commands that act on a volume.
const Selector kVolume = {"alias", "uuid", "The alias of a lvol is <LVSTORE NAME>/<LVOL NAME>. Specify this or uuid"};
// Reads the same flags as kVolume and differs only in the help text shown to the user.
const Selector kSnapshotVolume = {"alias", "uuid",
                                  "The alias of a snapshot lvol is <LVSTORE NAME>/<LVOL NAME>. Specify this or uuid"};
// Used by the checksum commands; again the alias and uuid flags, with a help text that speaks of
// snapshots.
const Selector kSnapshot = {"alias", "uuid",
                            "The alias of a snapshot is <LVSTORE NAME>/<SNAPSHOT NAME>. Specify this or uuid"};
// The source of a copy has longer flag names, which keeps it apart from the destination bdev given
// in the same command.
const Selector kSource = {"src-lvol-alias", "src-lvol-uuid",
                          "The alias of a snapshot lvol to create a copy from, which is <LVSTORE NAME>/<LVOL NAME>. "
                          "Specify this or uuid"};

// The selector's two flags followed by more.
std::vector<Flag> withSelector(const Selector& s, std::vector<Flag> more = {}) {
  // Neither selector flag is marked as required, because giving one of them is enough and a
  // required mark on both would demand the pair.
  std::vector<Flag> flags = {TextFlag(s.first, s.firstUsage), TextFlag(s.second, "Specify this or alias")};
  // The extra flags were taken by value, so they can be moved out; they keep their order after the
  // selector pair.
  for (Flag& f : more) flags.push_back(std::move(f));
  return flags;
}

// Reduces the pair to the single name that the client calls expect. With alias "lvs1/vol1" and a
// uuid both set, the result is "lvs1/vol1"; with the alias empty, it is the uuid. When both are
// empty the result is empty too, which checksumSnapshot turns into an error.
std::string selected(const cmd::Context& c, const Selector& s) {
  const std::string& first = c.String(s.first);
  return first.empty() ? c.String(s.second) : first;
}

// Shared by clone and clone-bdev, so the new volume is named through the same required flag in
// both.
Flag cloneNameFlag() { return TextFlag("clone-name", "Name for the logical volume to create").Required(); }
// Shared by the two shallow copy commands, which both require a destination.
Flag dstBdevNameFlag() {
  return TextFlag("dst-bdev-name", "Name of the bdev that acts as destination for the copy").Required();
}
// Shared by set-xattr and get-xattr, so an attribute is read back under the same flag that stored
// it.
Flag xattrNameFlag() { return TextFlag("xattr-name", "Specify the xattr name"); }

// Builds its output from two sources, the flags for the alias and the reply for the uuid, which is
// why it does not go through CallAndPrint.
support::Error bdevLvolCreate(cmd::Context& c) {
  auto cli = OpenClient();
  if (!cli.ok()) return cli.error();
  const std::string& lvsName = c.String("lvs-name");
  const std::string& lvolName = c.String("lvol-name");
  // The clear method is fixed to "unmap" here and cannot be chosen by a flag. The size goes on
  // without conversion, in the MiB that the flag's help asks for.
  auto uuid = (*cli)->BdevLvolCreate(lvsName, c.String("lvs-uuid"), lvolName, c.Uint64("size"),
                                     spdk::types::BdevLvolClearMethod("unmap"), true);
  if (!uuid.ok()) return uuid.error();
  // The alias is put together locally and not taken from the reply: "lvs1" and "vol1" give
  // "lvs1/vol1".
  return Print(std::map<std::string, std::string>{{"alias", lvsName + "/" + lvolName}, {"uuid", *uuid}});
}

// The selection happens inside the call, so the client receives one name and does not learn
// whether it was an alias or a uuid.
support::Error bdevLvolDelete(cmd::Context& c) {
  return CallAndPrint([&](Client& cli) { return cli.BdevLvolDelete(selected(c, kVolume)); });
}

// Takes its volume by position and not through a selector, so that leaving it out can mean all
// volumes.
support::Error bdevLvolGet(cmd::Context& c) {
  return CallAndPrint([&](Client& cli) { return cli.BdevLvolGet(c.FirstArg(), c.Uint64("timeout")); });
}

// Parses the xattr arguments into pairs before it asks for the snapshot, so one malformed entry
// stops the command and no snapshot is requested. The client is opened first, hence a failed open
// is reported ahead of a bad xattr.
support::Error bdevLvolSnapshot(cmd::Context& c) {
  auto cli = OpenClient();
  if (!cli.ok()) return cli.error();
  // Stays empty when no xattr is given, which is valid since the flag is optional.
  std::vector<spdk::client::Xattr> xattrs;
  for (const std::string& x : c.StringSlice("xattr")) {
    size_t eq = x.find('=');
    // Exactly one "=" is accepted: "a=b" passes, while "ab" and "a=b=c" are refused. The missing
    // case must be tested first, because adding 1 to npos wraps to 0 and would restart the search
    // at the beginning.
    if (eq == std::string::npos || x.find('=', eq + 1) != std::string::npos) {
      return support::Error::New(fmt::format("xattr {} not in name=value format", support::Quote(x)));
    }
    // For "owner=me" the sign is at 5, giving the name "owner" and the value "me". An entry such
    // as "owner=" is accepted and yields an empty value.
    xattrs.push_back(spdk::client::Xattr{x.substr(0, eq), x.substr(eq + 1)});
  }
  // The snapshot name is a plain name, while the volume is given by alias or uuid.
  auto uuid = (*cli)->BdevLvolSnapshot(selected(c, kVolume), c.String("snapshot-name"), xattrs);
  if (!uuid.ok()) return uuid.error();
  return Print(*uuid);
}

// One flag takes either the alias or the uuid of the snapshot, so no selector pair is needed.
support::Error bdevLvolClone(cmd::Context& c) {
  return CallAndPrint([&](Client& cli) { return cli.BdevLvolClone(c.String("snapshot"), c.String("clone-name")); });
}

// Differs from bdevLvolClone in its source: a bdev outside the lvstore. The lvstore for the new
// volume therefore has to be named separately.
support::Error bdevLvolCloneBdev(cmd::Context& c) {
  return CallAndPrint([&](Client& cli) {
    return cli.BdevLvolCloneBdev(c.String("bdev"), c.String("lvs-name"), c.String("clone-name"));
  });
}

// The argument order matters: first the volume that gets a new parent, then the snapshot that
// becomes it.
support::Error bdevLvolSetParent(cmd::Context& c) {
  return CallAndPrint([&](Client& cli) { return cli.BdevLvolSetParent(c.String("lvol"), c.String("parent")); });
}

// Needs only the volume, since the parent is not named by the caller.
support::Error bdevLvolDecoupleParent(cmd::Context& c) {
  return CallAndPrint([&](Client& cli) { return cli.BdevLvolDecoupleParent(selected(c, kVolume)); });
}

// Same input as decouple but a different client call; the two are not interchangeable, as the help
// of detach limits it to standard snapshots.
support::Error bdevLvolDetachParent(cmd::Context& c) {
  return CallAndPrint([&](Client& cli) { return cli.BdevLvolDetachParent(selected(c, kVolume)); });
}

// The size is the new total in MiB according to the command's help, not an amount to add.
support::Error bdevLvolResize(cmd::Context& c) {
  return CallAndPrint(
      [&](Client& cli) { return cli.BdevLvolResize(selected(c, kSnapshotVolume), c.Uint64("size-in-mib")); });
}

// Only starts the copy; progress is asked for later with the check command and the operation id
// returned by this one.
support::Error bdevLvolStartShallowCopy(cmd::Context& c) {
  return CallAndPrint(
      [&](Client& cli) { return cli.BdevLvolStartShallowCopy(selected(c, kSource), c.String("dst-bdev-name")); });
}

// Works like bdevLvolStartShallowCopy but limits the work to the listed clusters.
support::Error bdevLvolStartRangeShallowCopy(cmd::Context& c) {
  return CallAndPrint([&](Client& cli) {
    spdk::types::List<uint64_t> clusters;
    // The flag list holds signed 64-bit numbers and the client takes unsigned ones, so each is
    // converted. Order and repeats are kept: clusters 7, 3, 3 are sent as 7, 3, 3.
    for (int64_t v : c.Int64Slice("cluster")) clusters.push_back(static_cast<uint64_t>(v));
    return cli.BdevLvolStartRangeShallowCopy(selected(c, kSource), c.String("dst-bdev-name"), clusters);
  });
}

// The id is read as 64 bits and goes through Low32 before the call. It has to be the one that a
// start command printed.
support::Error bdevLvolCheckShallowCopy(cmd::Context& c) {
  return CallAndPrint([&](Client& cli) { return cli.BdevLvolCheckShallowCopy(Low32(c.Uint64("operation-id"))); });
}

// Name and value are separate flags here, so the value may contain "=", unlike the xattr entries
// of the snapshot command.
support::Error bdevLvolSetXattr(cmd::Context& c) {
  return CallAndPrint([&](Client& cli) {
    return cli.BdevLvolSetXattr(selected(c, kVolume), c.String("xattr-name"), c.String("xattr-value"));
  });
}

// Must be given the same volume and attribute name that were used to set the value.
support::Error bdevLvolGetXattr(cmd::Context& c) {
  return CallAndPrint(
      [&](Client& cli) { return cli.BdevLvolGetXattr(selected(c, kVolume), c.String("xattr-name")); });
}

// Offset and size are passed in bytes, without rounding or a range check at this point. According
// to the help, a size of 0 stands for the whole volume.
support::Error bdevLvolGetFragmap(cmd::Context& c) {
  return CallAndPrint([&](Client& cli) {
    return cli.BdevLvolGetFragmap(selected(c, kVolume), c.Uint64("offset"), c.Uint64("size"));
  });
}

// Checks its names itself and adds both of them to the error text, so it cannot use CallAndPrint.
// The checks come after the client is opened, so a failed open is what the user sees first.
support::Error bdevLvolRename(cmd::Context& c) {
  auto cli = OpenClient();
  if (!cli.ok()) return cli.error();
  const std::string& oldName = c.String("old-name");
  const std::string& newName = c.String("new-name");
  // Looks at the values themselves, so a flag given with an empty text is refused as well.
  if (oldName.empty() || newName.empty()) return support::Error::New("both old-name and new-name must be provided");
  // Compares plain text only: "lvs1/vol1" and "vol1" count as different and go on to the call,
  // even though they may mean the same volume.
  if (oldName == newName) return support::Error::New("old-name and new-name must be different");
  auto ok = (*cli)->BdevLvolRename(oldName, newName);
  if (!ok.ok()) {
    // The cause is added as text, so the new error no longer carries the original error object.
    return support::Error::New(fmt::format("failed to rename logical volume from {} to {}: {}",
                                           support::Quote(oldName), support::Quote(newName), ok.error().Text()));
  }
  return Print(*ok);
}

// The snapshot name of the checksum sub-commands, which they require.
support::Result<std::string> checksumSnapshot(const cmd::Context& c) {
  // Uses the same precedence as the other commands: the alias wins over the uuid.
  std::string name = selected(c, kSnapshot);
  // Neither selector flag is marked as required, so this is the place where a call without both is
  // stopped.
  if (name.empty()) return support::Error::New("either alias or uuid must be provided");
  return name;
}

// A failed checksum call, carried as text only.
support::Error checksumFailure(std::string_view what, const std::string& name, const support::Error& err) {
  // With "get checksum" as what, the text reads "failed to get checksum for snapshot", then the
  // quoted name and the cause. The argument is therefore a verb phrase without a subject.
  return support::Error::New(fmt::format("failed to {} for snapshot {}: {}", what, support::Quote(name), err.Text()));
}

// The checksum sub-commands without checks of their own: open, require a snapshot, call, print.
template <class Call>
support::Error checksumAction(cmd::Context& c, std::string_view what, Call call) {
  // The client is opened before the name is checked, so without a reachable target the open error
  // hides a missing selector.
  auto cli = OpenClient();
  if (!cli.ok()) return cli.error();
  auto name = checksumSnapshot(c);
  if (!name.ok()) return name.error();
  // The first star unwraps the result and the second the pointer in it, so the call gets a plain
  // reference that is valid until this function returns.
  auto res = call(**cli, *name);
  if (!res.ok()) return checksumFailure(what, *name, res.error());
  // Reached only on success; the value is printed in the form the client returned.
  return Print(*res);
}

// The lambda captures nothing, because the snapshot name is handed in by checksumAction after its
// check.
support::Error bdevLvolRegisterSnapshotChecksum(cmd::Context& c) {
  return checksumAction(c, "register checksum",
                        [](Client& cli, const std::string& n) { return cli.BdevLvolRegisterSnapshotChecksum(n); });
}

// Registers one checksum per cluster besides the one for the whole snapshot, according to the
// command's help; bdevLvolGetRangeChecksums reads them back.
support::Error bdevLvolRegisterRangeChecksums(cmd::Context& c) {
  return checksumAction(c, "register range checksums",
                        [](Client& cli, const std::string& n) { return cli.BdevLvolRegisterRangeChecksums(n); });
}

// Reads the checksum of the whole snapshot, not those of single clusters.
support::Error bdevLvolGetSnapshotChecksum(cmd::Context& c) {
  return checksumAction(c, "get checksum",
                        [](Client& cli, const std::string& n) { return cli.BdevLvolGetSnapshotChecksum(n); });
}

// Aims at a registration still under way, and names it by its snapshot, since there is no
// operation id as there is for shallow copies.
support::Error bdevLvolStopSnapshotChecksum(cmd::Context& c) {
  return checksumAction(c, "stop checksum registration",
                        [](Client& cli, const std::string& n) { return cli.BdevLvolStopSnapshotChecksum(n); });
}

// Follows the steps of checksumAction by hand, because it must also check the count before the
// call and turn an empty answer into an error.
support::Error bdevLvolGetRangeChecksums(cmd::Context& c) {
  auto cli = OpenClient();
  if (!cli.ok()) return cli.error();
  auto name = checksumSnapshot(c);
  if (!name.ok()) return name.error();
  uint64_t count = c.Uint64("cluster-count");
  // Refused before any request is sent, as a range of no clusters has nothing to return. A start
  // index of 0 is fine and means the first cluster.
  if (count == 0) return support::Error::New("cluster-count must be greater than 0");
  auto sums = (*cli)->BdevLvolGetRangeChecksums(*name, c.Uint64("cluster-start-index"), count);
  if (!sums.ok()) return checksumFailure("get range checksums", *name, sums.error());
  // A call can succeed and still find nothing; this makes that case an error instead of printing
  // an empty map.
  if (sums->empty()) return support::Error::New(fmt::format("no checksum found for snapshot {}", support::Quote(*name)));
  // Keys as text, so they sort as text: "10" before "2".
  std::map<std::string, uint64_t> byIndex;
  // Cluster 12 becomes the key "12", while its checksum stays a number.
  for (const auto& [index, sum] : *sums) byIndex[std::to_string(index)] = sum;
  return Print(byIndex);
}

}  // namespace

// Lists the sub-commands in groups that belong together: life cycle, parent links, copies, xattrs,
// then checksums. A builder left out of this list cannot be reached from the command line.
cmd::Command BdevLvolCmd() {
  return {.name = "bdev-lvol",
          .alias = "lvol",
          .subcommands = {BdevLvolCreateCmd(),
                          BdevLvolDeleteCmd(),
                          BdevLvolGetCmd(),
                          BdevLvolSnapshotCmd(),
                          BdevLvolCloneCmd(),
                          BdevLvolCloneBdevCmd(),
                          BdevLvolSetParentCmd(),
                          BdevLvolDecoupleParentCmd(),
                          BdevLvolDetachParentCmd(),
                          BdevLvolResizeCmd(),
                          BdevLvolStartShallowCopyCmd(),
                          BdevLvolStartRangeShallowCopyCmd(),
                          BdevLvolCheckShallowCopyCmd(),
                          BdevLvolSetXattrCmd(),
                          BdevLvolGetXattrCmd(),
                          BdevLvolGetFragmapCmd(),
                          BdevLvolRenameCmd(),
                          BdevLvolRegisterSnapshotChecksumCmd(),
                          BdevLvolRegisterRangeChecksumsCmd(),
                          BdevLvolGetSnapshotChecksumCmd(),
                          BdevLvolGetRangeChecksumsCmd(),
                          BdevLvolStopSnapshotChecksumCmd()}};
}

// The lvstore may be named in two ways, so neither of those flags is required, while the volume
// name and the size are.
cmd::Command BdevLvolCreateCmd() {
  return {.name = "create",
          .usage = "create a bdev lvol on a lvstore: \"create --lvs-name <LVSTORE NAME> --lvol-name <LVOL NAME> --size "
                   "<LVOL SIZE in MIB>\"",
          .flags = {TextFlag("lvs-name", "Specify this or lvs-uuid"), TextFlag("lvs-uuid", "Specify this or lvs-name"),
                    TextFlag("lvol-name", "").Required(), UintFlag("size", "Specify bdev lvol size in MiB").Required()},
          .action = Wrap("Failed to run create bdev lvol command", bdevLvolCreate)};
}

// Takes just the selector pair; there is no positional form as in get.
cmd::Command BdevLvolDeleteCmd() {
  return {.name = "delete",
          .usage = "delete a bdev lvol using a block device: \"delete --alias <LVSTORE NAME>/<LVOL NAME>\" or \"delete "
                   "--uuid <UUID>\"",
          .flags = withSelector(kVolume),
          .action = Wrap("Failed to run delete bdev lvol command", bdevLvolDelete)};
}

// Has no selector flags, because bdevLvolGet reads the alias or uuid from the first argument.
cmd::Command BdevLvolGetCmd() {
  return {.name = "get",
          .usage = "get all bdev lvol if the info is not specified: \"get\", or \"get <LVSTORE NAME>/<LVOL NAME>\", or "
                   "\"get <UUID>\"",
          .flags = {TimeoutFlag()},
          .action = Wrap("Failed to run get bdev lvol command", bdevLvolGet)};
}

// The xattr flag is a list and can be repeated, one name=value pair each time; only the snapshot
// name is required.
cmd::Command BdevLvolSnapshotCmd() {
  return {.name = "snapshot",
          .usage = "create a snapshot as a new bdev lvol based on an existing one: \"snapshot --alias <LVSTORE "
                   "NAME>/<LVOL NAME> --snapshot-name <SNAPSHOT NAME>\", or \"snapshot --uuid <UUID> --snapshot-name "
                   "<SNAPSHOT NAME>\"",
          .flags = withSelector(
              kVolume, {cmd::TextListFlag("xattr", "Xattr for the snapshot in the format name=value. Optional"),
                        TextFlag("snapshot-name", "The snapshot lvol name").Required()}),
          .action = Wrap("Failed to run snapshot bdev lvol command", bdevLvolSnapshot)};
}

// Both flags are required, so bdevLvolClone does not check for them itself.
cmd::Command BdevLvolCloneCmd() {
  return {.name = "clone",
          .usage = "create a lvol based on an existing snapshot lvol: \"clone --snapshot <LVSTORE NAME>/<SNAPSHOT LVOL "
                   "NAME> --clone-name <CLONE NAME>\", or \"clone --snapshot <SNAPSHOT LVOL UUID> --clone-name <CLONE "
                   "NAME>\"",
          .flags = {TextFlag("snapshot",
                             "UUID or alias of the snapshot lvol to clone. Alias is <LVSTORE NAME>/<LVOL NAME>")
                        .Required(),
                    cloneNameFlag()},
          .action = Wrap("Failed to run clone bdev lvol command", bdevLvolClone)};
}

cmd::Command BdevLvolCloneBdevCmd() {
  return {.name = "clone-bdev",
          .usage = "create a lvol based on an external snapshot bdev: \"clone-bdev --bdev <BDEV NAME or UUID> "
                   "--lvs-name <LVSTORE NAME> --clone-name <CLONE NAME>\"",
          .flags = {TextFlag("bdev", "Name or UUID for bdev that acts as the external snapshot"),
                    TextFlag("lvs-name", ""), cloneNameFlag()},
          .action = Wrap("Failed to run clone bdev command", bdevLvolCloneBdev)};
}

// Lvol and parent each accept an alias or a uuid in a single flag, so both can be marked as
// required, which a selector pair does not allow.
cmd::Command BdevLvolSetParentCmd() {
  return {.name = "set-parent",
          .usage = "set a snapshot as the parent of a lvol: \"set-parent --lvol <LVSTORE NAME>/<CLONE LVOL NAME>\" "
                   "--parent <LVSTORE NAME>/<PARENT SNAPSHOT LVOL NAME>\"",
          .flags = {TextFlag("lvol",
                             "Alias or UUID for the lvol to set parent of. The alias of a lvol is <LVSTORE NAME>/<LVOL "
                             "NAME>.")
                        .Required(),
                    TextFlag("parent", "Alias or UUID for the snapshot lvol to become the parent").Required()},
          .action = Wrap("Failed to run set parent bdev lvol command", bdevLvolSetParent)};
}

// The command word is "decouple", shorter than the builder's name.
cmd::Command BdevLvolDecoupleParentCmd() {
  return {.name = "decouple",
          .usage = "decouple a lvol from its parent lvol: \"decouple --alias <LVSTORE NAME>/<LVOL NAME>\", or "
                   "\"decouple --uuid <LVOL UUID>\"",
          .flags = withSelector(kVolume),
          .action = Wrap("Failed to run decouple parent bdev lvol command", bdevLvolDecoupleParent)};
}

cmd::Command BdevLvolDetachParentCmd() {
  return {.name = "detach",
          .usage = "detach a lvol from its parent lvol without modifying lvol's data. The parent must be a standard "
                   "snapshot, not an external snapshot: \"detach --alias <LVSTORE NAME>/<LVOL NAME>\", or \"detach "
                   "--uuid <LVOL UUID>\"",
          .flags = withSelector(kVolume),
          .action = Wrap("Failed to run detach parent bdev lvol command", bdevLvolDetachParent)};
}

// Uses kSnapshotVolume only for its help text; the flags read are the same alias and uuid as
// elsewhere.
cmd::Command BdevLvolResizeCmd() {
  return {.name = "resize",
          .usage = "resize a lvol to a new size: \"resize --alias <LVSTORE NAME>/<LVOL NAME> --size-in-mib <SIZE>\", "
                   "or \"resize --uuid <LVOL UUID> --size-in-mib <SIZE>\"",
          .flags = withSelector(kSnapshotVolume, {UintFlag("size-in-mib", "").Required()}),
          .action = Wrap("Failed to run resize bdev lvol command", bdevLvolResize)};
}

// The selector must be kSource here, because the action reads the flags through it; with another
// selector it would look for names that were not declared.
cmd::Command BdevLvolStartShallowCopyCmd() {
  return {.name = "shallow-copy-start",
          .usage = "start a copy of active clusters/data from a read-only logical volume to a bdev: "
                   "\"shallow-copy-start --src-lvol-alias <LVSTORE NAME>/<LVOL NAME> --dst-bdev-name <BDEV NAME>\", or "
                   "\"shallow-copy --uuid <LVOL UUID> --dst-bdev-name <BDEV NAME>\"",
          .flags = withSelector(kSource, {dstBdevNameFlag()}),
          .action = Wrap("Failed to run start shallow copy bdev lvol command", bdevLvolStartShallowCopy)};
}

// The cluster flag is repeated once for each index and read back as a list.
cmd::Command BdevLvolStartRangeShallowCopyCmd() {
  return {.name = "range-shallow-copy-start",
          .usage = "start a synchronization of clusters in the list from a read-only logical volume to a bdev, "
                   "copying data of allocated clusters or unmapping data of unallocated clusters:\"shallow-copy-start "
                   "--src-lvol-alias <LVSTORE NAME>/<LVOL NAME> --dst-bdev-name <BDEV NAME> --cluster <CLUSTER_INDEX_0> "
                   "--cluster <CLUSTER_INDEX_1> ... \", or \"shallow-copy --uuid <LVOL UUID> --dst-bdev-name <BDEV "
                   "NAME> --cluster <CLUSTER_INDEX_0> --cluster <CLUSTER_INDEX_1> ...\"",
          .flags = withSelector(kSource, {dstBdevNameFlag(), cmd::IntListFlag("cluster", "Cluster index to copy/unmap")}),
          .action = Wrap("Failed to run start range shallow copy bdev lvol command", bdevLvolStartRangeShallowCopy)};
}

// The operation id is required, since the check has no other way to tell which copy is meant.
cmd::Command BdevLvolCheckShallowCopyCmd() {
  return {.name = "shallow-copy-check",
          .usage = "check the status of a previously started shallow copy: \"shallow-copy-check --operation-id "
                   "<OPERATION ID>\"",
          .flags = {UintFlag("operation-id", "The operation ID returned by the command shallow-copy-start").Required()},
          .action = Wrap("Failed to run check shallow copy bdev lvol command", bdevLvolCheckShallowCopy)};
}

cmd::Command BdevLvolSetXattrCmd() {
  return {.name = "set-xattr",
          .usage = "set xattr value of a lvol: \"set-xattr --name <LVSTORE NAME>/<LVOL NAME> --xattr-name <XATTR NAME> "
                   "--xattr-value <XATTR VALUE>\"",
          .flags = withSelector(kVolume, {xattrNameFlag(), TextFlag("xattr-value", "Specify the xattr value")}),
          .action = Wrap("Failed to run set bdev lvol xattr command", bdevLvolSetXattr)};
}

// Takes the flags of set-xattr without the value.
cmd::Command BdevLvolGetXattrCmd() {
  return {.name = "get-xattr",
          .usage = "get xattr value of a lvol: \"get-xattr --name <LVSTORE NAME>/<LVOL NAME> --xattr-name <XATTR "
                   "NAME>\"",
          .flags = withSelector(kVolume, {xattrNameFlag()}),
          .action = Wrap("Failed to run get bdev lvol xattr command", bdevLvolGetXattr)};
}

// Offset and size are optional, and their help gives 0 as the default for both, which covers the
// whole volume from its start.
cmd::Command BdevLvolGetFragmapCmd() {
  return {.name = "get-fragmap",
          .usage = "Get fragmap of the specific segment of the logical volume: \"get-fragmap --uuid <LVOL UUID> "
                   "--offset <OFFSET> --size <SIZE>\"",
          .flags = withSelector(
              kVolume,
              {UintFlag("offset", "Offset in bytes of the specific segment of the logical volume (Default: 0)"),
               UintFlag("size",
                        "Size in bytes of the specific segment of the logical volume (Default: 0 for representing the "
                        "entire file)")}),
          .action = Wrap("Failed to run get lvol get fragmap command", bdevLvolGetFragmap)};
}

// The old name may be a uuid or a full alias, but the new one is the bare volume name without the
// lvstore part.
cmd::Command BdevLvolRenameCmd() {
  return {.name = "rename",
          .usage = "Rename a logical volume. New name will rename only the alias of the logical volume: \"rename "
                   "--old-name <LVSTORE NAME>/<LVOL NAME> --new-name <LVOL NAME>\" or \"rename --old-name <UUID> "
                   "--new-name <LVOL NAME>\"",
          .flags = {TextFlag("old-name",
                             "The UUID or alias (<LVSTORE NAME>/<LVOL NAME>) of the existing logical volume")
                        .Required(),
                    TextFlag("new-name", "New logical volume name.").Required()},
          .action = Wrap("Failed to run rename bdev lvol command", bdevLvolRename)};
}

// Registers only the checksum of the whole snapshot; the range variant below adds one for each
// cluster.
cmd::Command BdevLvolRegisterSnapshotChecksumCmd() {
  return {.name = "register-snapshot-checksum",
          .usage = "compute and store checksum of snapshot's data: \"register-snapshot-checksum --alias <LVSTORE "
                   "NAME>/<LVOL NAME>\", or \"register-snapshot-checksum --uuid <LVOL UUID>\"",
          .flags = withSelector(kSnapshot),
          .action = Wrap("Failed to run register snapshot checksum command", bdevLvolRegisterSnapshotChecksum)};
}

cmd::Command BdevLvolRegisterRangeChecksumsCmd() {
  return {.name = "register-range-checksums",
          .usage = "compute and store a checksum for the whole snapshot and a checksum for every snapshot's cluster "
                   "data: \"register-range-checksums --alias <LVSTORE NAME>/<LVOL NAME>\", or "
                   "\"register-range-checksums --uuid <LVOL UUID>\"",
          .flags = withSelector(kSnapshot),
          .action = Wrap("Failed to run register range checksums command", bdevLvolRegisterRangeChecksums)};
}

cmd::Command BdevLvolGetSnapshotChecksumCmd() {
  return {.name = "get-snapshot-checksum",
          .usage = "get checksum of snapshot's data: \"get-snapshot-checksum --alias <LVSTORE NAME>/<LVOL NAME>\", or "
                   "\"get-snapshot-checksum --uuid <LVOL UUID>\"",
          .flags = withSelector(kSnapshot),
          .action = Wrap("Failed to run get snapshot checksum command", bdevLvolGetSnapshotChecksum)};
}

// The count is not marked as required here; the action itself refuses a count of 0 with its own
// message.
cmd::Command BdevLvolGetRangeChecksumsCmd() {
  return {.name = "get-range-checksums",
          .usage = "get a checksum for every snapshot's cluster in the range: \"get-snapshot-checksum --alias "
                   "<LVSTORE NAME>/<LVOL NAME> --cluster-start-index <CLUSTER_START_INDEX> --cluster-count "
                   "<CLUSTER_COUNT>\", or \"get-snapshot-checksum --uuid <LVOL UUID> --cluster-start-index "
                   "<CLUSTER_START_INDEX> --cluster-count <CLUSTER_COUNT>\"",
          .flags = withSelector(kSnapshot,
                                {UintFlag("cluster-start-index", "Cluster start index to retrieve checksum for"),
                                 UintFlag("cluster-count", "Number of clusters to retrieve checksums for")}),
          .action = Wrap("Failed to run get range checksums command", bdevLvolGetRangeChecksums)};
}

// Uses the selector of the register commands, so a registration can be stopped with the same
// arguments that started it.
cmd::Command BdevLvolStopSnapshotChecksumCmd() {
  return {.name = "stop-snapshot-checksum",
          .usage = "stop an ongoing registration of a snapshot's checksum: \"stop-snapshot-checksum --alias <LVSTORE "
                   "NAME>/<LVOL NAME>\", or \"stop-snapshot-checksum --uuid <LVOL UUID>\"",
          .flags = withSelector(kSnapshot),
          .action = Wrap("Failed to run stop snapshot checksum command", bdevLvolStopSnapshotChecksum)};
}

}  // namespace ferrowick::basic
