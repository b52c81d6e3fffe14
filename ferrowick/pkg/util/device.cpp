/*
 * Inspects and manages block devices on the host by running lsblk, blockdev and dmsetup through an
 * Executor and parsing what they print. Functions that take an executor run their command where
 * that executor does, under the kCmdTimeout limit. DuplicateDevice, RemoveDevice and IsBlockDevice
 * make system calls instead, so they act on the file system the process itself sees. The parsers
 * of lsblk JSON and of dmsetup output are separate functions that work on plain text. Failures
 * come back as support::Error values, and exceptions from the JSON library are turned into such
 * errors.
 */
#include "ferrowick/pkg/util/device.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "ferrowick/pkg/types/types.h"
#include "support/text.h"
#include "support/log.h"
#include "support/dir.h"

namespace ferrowick::util {
namespace {

namespace fs = std::filesystem;

// Succeeds only if the whole text is one number that fits T, so "8x", " 8" and "" are refused. The
// leading plus is removed because from_chars does not accept one.
template <class T>
bool parseNumber(std::string_view s, T* out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

support::Error numberError(std::string_view text) {
  return support::Error::New(fmt::format("strconv.ParseInt: parsing \"{}\": invalid syntax", text));
}

// A member of type int: a fraction or a number out of its range is refused rather than cut to fit.
int intMember(const support::json::Json& n, const char* key) {
  // Unsigned values are tested first because is_number_integer is true for them as well, and
  // reading 18446744073709551615 as int64_t would give -1, which passes the range check. A value
  // that is no number passes here and is left to get<int>, which throws for text.
  bool fits = n.is_number_unsigned() ? n.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int>::max())
              : n.is_number_integer()
                  ? n.get<int64_t>() >= std::numeric_limits<int>::min() && n.get<int64_t>() <= std::numeric_limits<int>::max()
                  : !n.is_number();
  if (!fits) throw std::runtime_error(fmt::format("json: cannot unmarshal number {} into BlockDevice.{} of type int", n.dump(), key));
  return n.get<int>();
}

// For commands whose output does not matter: only the error is kept.
support::Error run(const Executor& e, const std::string& binary, const std::vector<std::string>& args) {
  return e.Execute({}, binary, args, kCmdTimeout).err;
}

}  // namespace

// A missing or null "blockdevices" gives an empty list, and a missing or null member keeps its
// default. A member of the wrong type throws inside the try block, so the whole text is refused
// rather than one device skipped.
support::Result<BlockDevices> DecodeBlockDevices(std::string_view text) {
  auto j = support::json::Parse(text, types::kMaxJSONDepth);
  if (!j) return j.error();
  try {
    BlockDevices out;
    if (!j->is_object()) throw std::runtime_error("json: cannot unmarshal " + std::string(j->type_name()) + " into BlockDevices");
    auto it = j->find("blockdevices");
    if (it == j->end() || it->is_null()) return out;
    // get_ref throws if the value is not an array.
    for (const auto& d : it->get_ref<const support::json::Json::array_t&>()) {
      BlockDevice b;
      if (auto n = d.find("name"); n != d.end() && !n->is_null()) b.Name = n->get<std::string>();
      if (auto n = d.find("maj"); n != d.end() && !n->is_null()) b.Major = intMember(*n, "maj");
      if (auto n = d.find("min"); n != d.end() && !n->is_null()) b.Minor = intMember(*n, "min");
      if (auto n = d.find("maj:min"); n != d.end() && !n->is_null()) b.MajMin = n->get<std::string>();
      out.Devices.push_back(std::move(b));
    }
    return out;
  } catch (const std::exception& e) {
    return support::Error::New(e.what());
  }
}

// Reads the first line of the output, for example "sdb 8:16", which becomes the name sdb, major 8
// and minor 16. With --nodeps lsblk lists the device itself without its partitions or holders.
support::Result<BlockDevice> DetectDevice(const std::string& path, const Executor& executor) {
  auto r = executor.Execute({}, "lsblk", {path, "-n", "-o", "NAME,MAJ:MIN", "--nodeps"}, kCmdTimeout);
  if (r.err) return r.err;
  std::string_view out = r.output;
  // Without a newline find returns npos, and substr then takes the whole output.
  auto line = out.substr(0, out.find('\n'));
  auto f = support::Fields(line);
  // Also catches empty output, which has no fields.
  if (f.size() != 2) return support::Error::New(fmt::format("failed to get device with path {}", path));
  BlockDevice dev{.Name = f[0]};
  auto colon = f[1].find(':');
  if (colon == std::string::npos || !parseNumber(std::string_view(f[1]).substr(0, colon), &dev.Major) ||
      !parseNumber(std::string_view(f[1]).substr(colon + 1), &dev.Minor)) {
    return support::Error::New(fmt::format("invalid major:minor {} for device {} with path {}", f[1], f[0], path));
  }
  return dev;
}

support::Result<std::pair<int, int>> GetDeviceNumbers(const std::string& devPath, const Executor& executor) {
  auto r = executor.Execute({}, "lsblk", {"-l", "-J", "-n", "-o", "MAJ:MIN", devPath}, kCmdTimeout);
  if (r.err) return r.err;
  auto devs = DecodeBlockDevices(r.output);
  if (!devs) return support::Error::Wrap("failed to parse JSON", devs.error());
  if (devs->Devices.size() != 1) return support::Error::New("number of devices is not 1");
  const std::string& mm = devs->Devices[0].MajMin;
  std::vector<std::string> pieces;
  for (auto& p : support::Split(mm, ':')) {
    // Empty pieces are dropped before counting, so "8:" leaves one piece and is refused below.
    if (!p.empty()) pieces.push_back(std::move(p));
  }
  if (pieces.size() != 2) return support::Error::New(fmt::format("invalid maj:min format: {}", mm));
  int major, minor;
  // parseNumber refuses spaces, so padding around either number has to go first.
  std::string a(support::TrimSpace(pieces[0])), b(support::TrimSpace(pieces[1]));
  if (!parseNumber(a, &major)) return support::Error::Wrap("failed to parse major number", numberError(a));
  if (!parseNumber(b, &minor)) return support::Error::Wrap("failed to parse minor number", numberError(b));
  return std::make_pair(major, minor);
}

// The result is a count of 512-byte sectors, which is what --getsz prints whatever the device's
// own sector size: 2048 stands for 1 MiB.
support::Result<int64_t> GetDeviceSectorSize(const std::string& devPath, const Executor& executor) {
  auto r = executor.Execute({}, "blockdev", {"--getsz", devPath}, kCmdTimeout);
  if (r.err) return r.err;
  std::string text(support::TrimSpace(r.output));
  int64_t size;
  if (!parseNumber(text, &size)) return numberError(text);
  return size;
}

// Creates a block device node at dest with the major and minor numbers of dev->Export; dev->Source
// only supplies the name for messages. mknod fails if dest already exists, so an old node has to
// be removed first. If a later step fails, the new node stays in place.
support::Error DuplicateDevice(const QuenbyBlockDevice* dev, const std::string& dest) {
  if (!dev) return support::Error::New("found nil device for device duplication");
  if (dest.empty()) return support::Error::New("found empty destination for device duplication");
  std::string dir = fs::path(dest).parent_path().string();
  // A bare file name has no parent path and belongs to the current directory.
  if (dir.empty()) dir = ".";
  struct stat st;
  // Only a missing folder is created here; another stat failure is left for mknod to report.
  if (stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    if (auto err = support::MkdirAll(dir, 0755)) {
      support::log::Std().WithError(err).Fatal(fmt::format("device {}: Failed to create directory for {}", dev->Source.Name, dest));
    }
  }
  support::log::Std().Info(fmt::format("Creating device {} {}:{}", dest, dev->Export.Major, dev->Export.Minor));
  dev_t num = makedev(static_cast<unsigned>(dev->Export.Major), static_cast<unsigned>(dev->Export.Minor));
  if (mknod(dest.c_str(), S_IFBLK | 0660, num) != 0) {
    return support::Error::Wrap(fmt::format("cannot create device node {} for device {}", dest, dev->Source.Name),
                                support::ErrnoError("", errno));
  }
  // mknod's mode is cut by the umask, for example to 0640 under 022, so the permissions are set
  // again explicitly.
  if (chmod(dest.c_str(), 0660) != 0) {
    return support::Error::Wrap(fmt::format("cannot change permission of the device {}", dest),
                                support::ErrnoError("", errno));
  }
  int rc;
  // A chown interrupted by a signal is retried; any other failure ends the loop and is reported
  // below.
  while ((rc = chown(dest.c_str(), 0, 6)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    return support::Error::Wrap(fmt::format("cannot change ownership of the device {}", dest),
                                support::ErrnoError("chown " + dest, errno));
  }
  return {};
}

// A path that is already gone counts as removed. After a timeout the detached thread may still
// finish the removal, so the error does not mean that the path still exists.
support::Error RemoveDevice(const std::string& devPath) {
  struct stat st;
  if (stat(devPath.c_str(), &st) != 0 && errno == ENOENT) return {};
  // The removal may hang on a busy or odd file system: wait for it a bounded time only.
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    support::Error err;
  };
  // Shared ownership keeps the outcome alive for the thread when the caller has timed out and
  // returned; the path is captured by copy for the same reason.
  auto outcome = std::make_shared<Outcome>();
  std::thread([outcome, devPath] {
    support::Error err;
    // ENOENT here means that something else removed the path after the check above.
    if (unlink(devPath.c_str()) != 0 && errno != ENOENT) {
      if (errno == EISDIR || errno == EPERM) {
        // A folder: removed like any other path when it is empty.
        if (rmdir(devPath.c_str()) != 0 && errno != ENOENT) err = support::ErrnoError("remove " + devPath, errno);
      } else {
        err = support::ErrnoError("remove " + devPath, errno);
      }
    }
    // Logged in the thread as well, since after a timeout nobody reads the outcome.
    if (err) support::log::Std().WithError(err).Error(fmt::format("Failed to remove {}", devPath));
    std::lock_guard lk(outcome->mu);
    outcome->done = true;
    outcome->err = err;
    outcome->cv.notify_all();
  }).detach();
  std::unique_lock lk(outcome->mu);
  // The predicate covers a thread that finished before the wait began, as well as spurious
  // wakeups.
  if (!outcome->cv.wait_for(lk, kRemoveTimeout, [&] { return outcome->done; })) {
    return support::Error::New(fmt::format("timeout trying to delete {}", devPath));
  }
  return outcome->err;
}

// stat follows symbolic links, so a link to a block device counts as one. A missing path is an
// error, not false.
support::Result<bool> IsBlockDevice(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return support::ErrnoError("stat " + path, errno);
  return S_ISBLK(st.st_mode);
}

support::Error DmsetupCreate(const std::string& dmDeviceName, const std::string& table, const Executor& executor) {
  return run(executor, "dmsetup", {"create", dmDeviceName, "--table", table});
}

// The new table goes into the inactive slot; the device keeps using its live table until
// DmsetupResume swaps them.
support::Error DmsetupReload(const std::string& dmDeviceName, const std::string& table, const Executor& executor) {
  return run(executor, "dmsetup", {"reload", dmDeviceName, "--table", table});
}

// noflush leaves queued I/O unflushed, and nolockfs skips freezing the file system on the device.
// I/O to the device waits until DmsetupResume.
support::Error DmsetupSuspend(const std::string& dmDeviceName, bool noflush, bool nolockfs, const Executor& executor) {
  std::vector<std::string> args{"suspend", dmDeviceName};
  if (noflush) args.push_back("--noflush");
  if (nolockfs) args.push_back("--nolockfs");
  return run(executor, "dmsetup", args);
}

support::Error DmsetupResume(const std::string& dmDeviceName, const Executor& executor) {
  return run(executor, "dmsetup", {"resume", dmDeviceName});
}

// With deferred, a device that is still open is removed when its last user closes it, so success
// does not prove that it is gone.
support::Error DmsetupRemove(const std::string& dmDeviceName, bool force, bool deferred, const Executor& executor) {
  std::vector<std::string> args{"remove", dmDeviceName};
  if (force) args.push_back("--force");
  if (deferred) args.push_back("--deferred");
  return run(executor, "dmsetup", args);
}

// Collects the names in parentheses: "2 dependencies : (sdb) (dm-1)" gives sdb and dm-1. A pair
// such as "(8, 16)" does not match because of the comma and space, so DmsetupDeps has to ask for
// devname output.
std::vector<std::string> ParseDmsetupDeps(std::string_view output) {
  static const RE2 re(R"(\(([\w-]+)\))");
  std::vector<std::string> out;
  re2::StringPiece in(output.data(), output.size());
  std::string name;
  while (RE2::FindAndConsume(&in, re, &name)) out.push_back(name);
  return out;
}

support::Result<std::vector<std::string>> DmsetupDeps(const std::string& dmDeviceName, const Executor& executor) {
  auto r = executor.Execute({}, "dmsetup", {"deps", dmDeviceName, "-o", "devname"}, kCmdTimeout);
  if (r.err) return r.err;
  return ParseDmsetupDeps(r.output);
}

// Expects the columns in the order DmsetupInfo requests: "vol dm-3 L--w 253 3 1 2 0" gives device
// 253:3, opened once, with two targets, event number 0 and a live table. Lines that are too short
// or hold a bad number are skipped without an error, and the first empty line ends the parse.
std::vector<DeviceInfo> ParseDmsetupInfo(std::string_view output) {
  std::vector<DeviceInfo> out;
  for (const auto& line : support::Split(output, '\n')) {
    if (line.empty()) break;
    auto f = support::Fields(line);
    if (f.size() < 8) continue;
    DeviceInfo d{.Name = f[0], .BlockDeviceName = f[1]};
    if (!parseNumber(f[3], &d.Major) || !parseNumber(f[4], &d.Minor) || !parseNumber(f[5], &d.OpenCount) ||
        !parseNumber(f[6], &d.TargetCount) || !parseNumber(f[7], &d.EventNumber)) {
      continue;
    }
    const std::string& attr = f[2];
    // The attribute letters are matched by case and at any position, so "L" and "I" can both be
    // set.
    d.Suspended = attr.find('s') != std::string::npos;
    d.ReadOnly = attr.find('r') != std::string::npos;
    d.TableLive = attr.find('L') != std::string::npos;
    d.TableInactive = attr.find('I') != std::string::npos;
    out.push_back(std::move(d));
  }
  return out;
}

support::Result<std::vector<DeviceInfo>> DmsetupInfo(const std::string& dmDeviceName, const Executor& executor) {
  auto r = executor.Execute({}, "dmsetup",
                            {"info", "--columns", "--noheadings", "-o",
                             "name,blkdevname,attr,major,minor,open,segments,events", "--separator", " ", dmDeviceName},
                            kCmdTimeout);
  if (r.err) return r.err;
  return ParseDmsetupInfo(r.output);
}

// The executor is requested for the mount, IPC and network namespaces, with hostProc as the proc
// path.
support::Result<std::shared_ptr<Executor>> NewExecutor(const std::string& hostProc) {
  return bracken::ns::NewNamespaceExecutor("", hostProc, {"mnt", "ipc", "net"});
}

// Normalising folds doubled slashes, and trailing ones are cut, so "a//b/" gives /dev/quenby/a/b
// and an empty name gives /dev/quenby.
std::string GetQuenbyDevicePath(const std::string& name) {
  std::string p = fs::path("/dev/quenby/" + name).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace ferrowick::util
