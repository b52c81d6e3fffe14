// Group device.
#include <map>

#include "ferrowick/app/cmd/advanced/advanced.h"
#include "ferrowick/app/cmd/basic/shape.h"

namespace ferrowick::advanced {
namespace {

// The last element of a path, trailing slashes ignored: "" gives "." and a path of slashes "/".
std::string baseName(std::string_view path) {
  // Handled first because the code below would return an empty text for it.
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  // "/dev/sdb/" has become "/dev/sdb" by now, so the last slash is at 4 and the result is "sdb"; a
  // path without a slash is returned whole.
  size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

support::Error deviceAdd(cmd::Context& c) {
  std::string path = c.FirstArg();
  auto cli = basic::OpenClient();
  if (!cli.ok()) return cli.error();
  // The second argument is left empty because the command has no flag for a name; the names
  // printed below are taken from the reply.
  auto added = (*cli)->AddDevice(path, "", basic::Low32(c.Uint64("cluster-size")));
  if (!added.ok()) return added.error();
  return basic::Print(std::map<std::string, std::string>{
      {"bdev_aio_name", added->bdevAioName}, {"lvs_name", added->lvsName}, {"lvs_uuid", added->lvsUUID}});
}

// Takes a path or a bare name, since baseName reduces both to the same text: "/dev/sdb" and "sdb"
// delete the same device.
support::Error deviceDelete(cmd::Context& c) {
  std::string name = baseName(c.FirstArg());
  auto cli = basic::OpenClient();
  if (!cli.ok()) return cli.error();
  // One name serves as both the aio bdev name and the lvstore name, which fits only devices where
  // the two are equal.
  if (support::Error err = (*cli)->DeleteDevice(name, name)) return err;
  return basic::Print(true);
}

}  // namespace

cmd::Command DeviceCmd() { return {.name = "device", .subcommands = {DeviceAddCmd(), DeviceDeleteCmd()}}; }

// Needs just the positional path; the cluster size falls back to 1048576 bytes, which is 1024 *
// 1024.
cmd::Command DeviceAddCmd() {
  return {.name = "add",
          .usage = "Add a device for SPDK. The file device file name would be the aio name as well as the lvs name: add "
                   "<device path>",
          .flags = {cmd::UintFlag("cluster-size", "Logical volume store cluster size, by default 1MiB", 1048576)},
          .action = basic::Wrap("Failed to run add device command", deviceAdd)};
}

cmd::Command DeviceDeleteCmd() {
  return {.name = "delete",
          .usage = "Delete a device for SPDK. The aio name and the lvs name should be the file device file name: "
                   "delete <device path>",
          .action = basic::Wrap("Failed to run delete device command", deviceDelete)};
}

}  // namespace ferrowick::advanced
