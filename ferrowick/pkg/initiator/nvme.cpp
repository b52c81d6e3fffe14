/*
 * Runs the nvme command line tool through an Executor and turns its JSON output into records for
 * the rest of the initiator. Output is first cut down to its JSON part, then parsed, then decoded
 * member by member, and a failure at any step comes back as an error. GetDevices joins the device
 * list with the subsystem listing of each device and filters the result by NQN and address.
 * ConnectTarget asks GetDevices first and connects only if that yields no controller;
 * DiscoverTarget and ConnectTarget both read the host's ID and NQN before running their command.
 * No state is kept between calls, so each answer reflects the tool's output at that moment.
 */
#include "ferrowick/pkg/initiator/nvme.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "ferrowick/pkg/types/types.h"
#include "ferrowick/pkg/util/device.h"
#include "support/text.h"
#include "support/log.h"

namespace ferrowick::initiator {
namespace {

using Json = support::json::OrderedJson;

const std::string kNvme = "nvme";

// Runs one command under the shared timeout util::kCmdTimeout. When the command fails, only the
// error is passed on and whatever it printed is dropped.
support::Result<std::string> run(const Executor& e, const std::string& binary, const std::vector<std::string>& args) {
  auto r = e.Execute({}, binary, args, util::kCmdTimeout);
  if (r.err) return r.err;
  return std::move(r.output);
}

// The characters go through unsigned char because std::tolower is undefined for negative values,
// which a plain char can hold for bytes above 127.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// A string in SectorSize, for example, reads "json: cannot unmarshal string into field
// CliDevice.SectorSize of type integer".
support::Error typeError(std::string_view record, std::string_view key, const Json& v, std::string_view want) {
  return support::Error::New(
      fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", v.type_name(), record, key, want));
}

// Decodes the members of a record whose keys match without regard to case; a later member wins.
// Unknown members are ignored; a member of the wrong type is an error.
class Fields {
 public:
  // Only a reference to obj and a view of record are kept, so both must outlive this object. The
  // decoders pass their own argument and a string literal.
  Fields(const Json& obj, std::string_view record) : obj_(obj), record_(record) {}

  // Accepts an integer only if it fits T; for a 32-bit signed T, 2147483648 is an error and is not
  // wrapped. A value with a fraction part is an error too. An absent or null member leaves *out as
  // it was.
  template <class T>
  Fields& Int(std::string_view key, T* out) {
    // Testing err_ here makes the first error stick: later calls in a chain do nothing, so a
    // decoder needs to check err() only once at the end.
    for (auto it = obj_.begin(); !err_ && it != obj_.end(); ++it) {
      if (!equalFold(it.key(), key) || it->is_null()) continue;
      bool ok = false;
      if (it->is_number_integer()) {
        // Unsigned values are handled apart because those above the int64_t maximum would change
        // sign in the other branch.
        if (it->is_number_unsigned()) {
          auto v = it->get<uint64_t>();
          ok = v <= static_cast<uint64_t>(std::numeric_limits<T>::max());
          if (ok) *out = static_cast<T>(v);
        } else {
          auto v = it->get<int64_t>();
          // For an unsigned T the minimum is 0, so negative values fail here. The v < 0 test keeps
          // an accepted negative from being cast for the upper check, where -1 would become
          // 18446744073709551615 and be refused.
          ok = v >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
               (v < 0 || static_cast<uint64_t>(v) <= static_cast<uint64_t>(std::numeric_limits<T>::max()));
          if (ok) *out = static_cast<T>(v);
        }
      }
      if (!ok) err_ = typeError(record_, key, *it, "integer");
    }
    return *this;
  }
  Fields& Text(std::string_view key, std::string* out) {
    for (auto it = obj_.begin(); !err_ && it != obj_.end(); ++it) {
      if (!equalFold(it.key(), key) || it->is_null()) continue;
      if (!it->is_string()) {
        err_ = typeError(record_, key, *it, "string");
      } else {
        *out = it->get<std::string>();
      }
    }
    return *this;
  }
  // Decodes each element with decode and stops at the first that fails. A null list is skipped,
  // but a null element is an error, because the decoders used here insist on an object.
  template <class T, class F>
  Fields& List(std::string_view key, std::vector<T>* out, F decode) {
    for (auto it = obj_.begin(); !err_ && it != obj_.end(); ++it) {
      if (!equalFold(it.key(), key) || it->is_null()) continue;
      if (!it->is_array()) {
        err_ = typeError(record_, key, *it, "list");
        // Goes back to the loop condition, which ends the loop now that err_ is set.
        continue;
      }
      // Makes a repeated key replace the earlier list; without it the elements of both would add
      // up.
      out->clear();
      for (const auto& e : *it) {
        auto v = decode(e);
        if (!v) {
          // Elements decoded so far stay in *out, but the decoder then returns the error and the
          // partial record is dropped.
          err_ = v.error();
          break;
        }
        out->push_back(std::move(*v));
      }
    }
    return *this;
  }
  const support::Error& err() const { return err_; }

 private:
  const Json& obj_;
  std::string_view record_;
  support::Error err_;
};

// Returns the empty error for an object. Everything else is refused, null included, which keeps
// Fields from walking a scalar or a list.
support::Error needObject(const Json& j, std::string_view record) {
  if (j.is_object()) return {};
  return support::Error::New(fmt::format("json: cannot unmarshal {} into Go value of type {}", j.type_name(), record));
}

support::Result<Path> decodePath(const Json& j) {
  if (auto e = needObject(j, "Path")) return e;
  Path p;
  Fields f(j, "Path");
  f.Text("Name", &p.Name).Text("Transport", &p.Transport).Text("Address", &p.Address).Text("State", &p.State);
  if (f.err()) return f.err();
  return p;
}

support::Result<Subsystem> decodeSubsystem(const Json& j) {
  if (auto e = needObject(j, "Subsystem")) return e;
  Subsystem s;
  Fields f(j, "Subsystem");
  f.Text("Name", &s.Name).Text("NQN", &s.NQN).List("Paths", &s.Paths, decodePath);
  if (f.err()) return f.err();
  return s;
}

support::Result<ListSubsystemsV2Output> decodeV2(const Json& j) {
  if (auto e = needObject(j, "ListSubsystemsV2Output")) return e;
  ListSubsystemsV2Output o;
  Fields f(j, "ListSubsystemsV2Output");
  f.Text("HostNQN", &o.HostNQN).Text("HostID", &o.HostID).List("Subsystems", &o.Subsystems, decodeSubsystem);
  if (f.err()) return f.err();
  return o;
}

support::Result<CliDevice> decodeCliDevice(const Json& j) {
  if (auto e = needObject(j, "CliDevice")) return e;
  CliDevice d;
  Fields f(j, "CliDevice");
  // Keys are compared without regard to case, so both Namespace and NameSpace in the output fill
  // this member.
  f.Int("Namespace", &d.NameSpace)
      .Text("DevicePath", &d.DevicePath)
      .Text("Firmware", &d.Firmware)
      .Int("Index", &d.Index)
      .Text("ModelNumber", &d.ModelNumber)
      .Text("SerialNumber", &d.SerialNumber)
      .Int("UsedBytes", &d.UsedBytes)
      .Int("MaximumLBA", &d.MaximumLBA)
      .Int("PhysicalSize", &d.PhysicalSize)
      .Int("SectorSize", &d.SectorSize);
  if (f.err()) return f.err();
  return d;
}

support::Result<DiscoveryPageEntry> decodeDiscoveryEntry(const Json& j) {
  if (auto e = needObject(j, "DiscoveryPageEntry")) return e;
  DiscoveryPageEntry d;
  Fields f(j, "DiscoveryPageEntry");
  // The service ID is read as text, so DiscoverTarget can compare it directly with its port
  // string. A number in its place fails this entry and with it the whole discovery.
  f.Int("portid", &d.PortID).Text("trsvcid", &d.TrsvcID).Text("subnqn", &d.Subnqn).Text("traddr", &d.Traddr).Text("subtype", &d.SubType);
  if (f.err()) return f.err();
  return d;
}

// The tool's output cut to its JSON and parsed.
support::Result<Json> parseOutput(const std::string& output) {
  auto text = extractJSONString(output);
  if (!text) return text.error();
  return support::json::ParseOrdered(*text, types::kMaxJSONDepth);
}

// The top-level member named exactly key, decoded as a list of records.
template <class T, class F>
support::Result<std::vector<T>> topList(const Json& j, const char* key, std::string_view record, F decode) {
  // Unlike Fields, the lookup by find is case-sensitive. A missing or null member gives an empty
  // list, so {} means no records, whereas one bad record fails the whole list.
  if (auto e = needObject(j, record)) return e;
  std::vector<T> out;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) return typeError(record, key, *it, "list");
  for (const auto& e : *it) {
    auto v = decode(e);
    if (!v) return v.error();
    out.push_back(std::move(*v));
  }
  return out;
}

// The whole text has to be a number: "3" gives 3, while "3-rc1", an empty string and a value too
// large for int all give 0.
int atoiOrZero(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

}  // namespace

// Cuts away text printed around the JSON. Whichever opening sign comes first decides the kind, and
// the cut runs to the last closing sign of that kind: in note {"a":[1]} done the brace comes
// before the bracket, so {"a":[1]} is returned. The content is not checked here; that is left to
// the parser.
support::Result<std::string> extractJSONString(const std::string& str) {
  size_t brace = str.find('{');
  size_t bracket = str.find('[');
  size_t start, end;
  if (brace != std::string::npos && (bracket == std::string::npos || bracket > brace)) {
    start = brace;
    end = str.rfind('}');
  } else if (bracket != std::string::npos) {
    start = bracket;
    end = str.rfind(']');
  } else {
    return support::Error::New("invalid JSON string");
  }
  // A closing sign before the opening one, as in "} {", would make the length below wrap around,
  // since the positions are unsigned.
  if (end == std::string::npos || end < start) return support::Error::New("invalid JSON string");
  return str.substr(start, end - start + 1);
}

// Takes the first word containing a dot from the first line that starts with nvme. "nvme version
// 2.3" gives {2, 3}, and for "2.3.1" the rest "3.1" is cut at its dot, so the minor is again 3.
support::Result<std::pair<int, int>> cliVersion(const Executor& executor) {
  auto out = run(executor, kNvme, {"--version"});
  if (!out) return out.error();
  for (const auto& raw : support::Split(*out, '\n')) {
    // A line such as "libnvme version 1.3" does not start with nvme and is passed over, so the
    // library's version is not mistaken for the tool's.
    if (raw.compare(0, 4, "nvme") != 0) continue;
    for (const auto& word : support::Split(support::TrimSpace(raw), ' ')) {
      size_t dot = word.find('.');
      if (dot == std::string::npos) continue;
      std::string_view rest = std::string_view(word).substr(dot + 1);
      int major = atoiOrZero(std::string_view(word).substr(0, dot));
      int minor = atoiOrZero(rest.substr(0, rest.find('.')));
      return std::make_pair(major, minor);
    }
    // Later lines are not tried once an nvme line without a version has been seen.
    break;
  }
  return support::Error::New("failed to get version from " + *out);
}

// Returns the first line that starts with "nqn.", so other lines printed before it do no harm.
// Trimming comes after the match and removes a trailing carriage return or spaces.
support::Result<std::string> showHostNQN(const Executor& executor) {
  auto out = run(executor, kNvme, {"--show-hostnqn"});
  if (!out) return out.error();
  for (const auto& line : support::Split(*out, '\n')) {
    if (line.size() >= 4 && line.compare(0, 4, "nqn.") == 0) return std::string(support::TrimSpace(line));
  }
  return support::Error::New("failed to get host NQN from " + *out);
}

// Falls back to the machine's product UUID if the hostid file cannot be read; if both fail, the
// error of the second read is returned. An empty file gives an empty ID without an error, and
// discovery and connect then leave out the -I flag.
support::Result<std::string> getHostID(const Executor& executor) {
  auto out = run(executor, "cat", {"/etc/nvme/hostid"});
  if (!out) out = run(executor, "cat", {"/sys/class/dmi/id/product_uuid"});
  if (!out) return out.error();
  return std::string(support::TrimSpace(*out));
}

// Expects a single object with a Subsystems list at the top, the form listSubsystems picks for
// major version 1.
support::Result<std::vector<Subsystem>> listSubsystemsV1(const std::string& jsonStr) {
  auto j = support::json::ParseOrdered(jsonStr, types::kMaxJSONDepth);
  if (!j) return j.error();
  return topList<Subsystem>(*j, "Subsystems", "map[string][]Subsystem", decodeSubsystem);
}

// Expects a list of host records and joins their subsystems in order: hosts with one and two
// subsystems give three entries. The host a subsystem came from is not kept.
support::Result<std::vector<Subsystem>> listSubsystemsV2(const std::string& jsonStr) {
  auto j = support::json::ParseOrdered(jsonStr, types::kMaxJSONDepth);
  if (!j) return j.error();
  if (j->is_null()) return std::vector<Subsystem>{};
  if (!j->is_array()) {
    return support::Error::New(fmt::format("json: cannot unmarshal {} into Go value of type []ListSubsystemsV2Output", j->type_name()));
  }
  std::vector<Subsystem> out;
  for (const auto& e : *j) {
    auto host = decodeV2(e);
    if (!host) return host.error();
    out.insert(out.end(), host->Subsystems.begin(), host->Subsystems.end());
  }
  return out;
}

// Asks for the version first, because the shape of the JSON depends on it. Major 1 selects the
// single object form and any other number the list form. Each call therefore costs two runs of the
// tool, which adds up in GetDevices.
support::Result<std::vector<Subsystem>> listSubsystems(const std::string& devicePath, const Executor& executor) {
  auto version = cliVersion(executor);
  if (!version) return version.error();
  std::vector<std::string> args{"list-subsys", "-o", "json"};
  if (!devicePath.empty()) args.push_back(devicePath);
  auto out = run(executor, kNvme, args);
  if (!out) return out.error();
  auto text = extractJSONString(*out);
  if (!text) return text.error();
  return version->first == 1 ? listSubsystemsV1(*text) : listSubsystemsV2(*text);
}

support::Result<std::vector<CliDevice>> listRecognizedNvmeDevices(const Executor& executor) {
  auto out = run(executor, kNvme, {"list", "-o", "json"});
  if (!out) return out.error();
  auto j = parseOutput(*out);
  if (!j) return j.error();
  return topList<CliDevice>(*j, "Devices", "map[string][]CliDevice", decodeCliDevice);
}

// An empty host ID or NQN drops its flag along with the value, so the tool is not handed an empty
// argument. A reply without records gives an empty list, not an error.
support::Result<std::vector<DiscoveryPageEntry>> discovery(const std::string& hostID, const std::string& hostNQN,
                                                           const std::string& ip, const std::string& port,
                                                           const Executor& executor) {
  std::vector<std::string> args{"discover", "-t", "tcp", "-a", ip, "-s", port, "-o", "json"};
  if (!hostID.empty()) args.insert(args.end(), {"-I", hostID});
  if (!hostNQN.empty()) args.insert(args.end(), {"-q", hostNQN});
  auto out = run(executor, kNvme, args);
  if (!out) return out.error();
  auto j = parseOutput(*out);
  if (!j) return j.error();
  if (auto e = needObject(*j, "DiscoveryPage")) return e;
  std::vector<DiscoveryPageEntry> entries;
  Fields f(*j, "DiscoveryPage");
  f.List("records", &entries, decodeDiscoveryEntry);
  if (f.err()) return f.err();
  return entries;
}

support::Result<std::string> connect(const std::string& hostID, const std::string& hostNQN, const std::string& nqn,
                                     const std::string& transportType, const std::string& ip, const std::string& port,
                                     const Executor& executor) {
  // A lost controller is retried every 2 seconds for up to 30 seconds, so about 15 attempts are
  // made before the connection is given up. Changing one of these two numbers changes that count.
  std::vector<std::string> args{"connect", "-t", transportType, "--nqn", nqn, "--ctrl-loss-tmo", "30",
                                "--keep-alive-tmo", "5", "--reconnect-delay", "2", "-o", "json"};
  if (!hostID.empty()) args.insert(args.end(), {"-I", hostID});
  if (!hostNQN.empty()) args.insert(args.end(), {"-q", hostNQN});
  if (!ip.empty()) args.insert(args.end(), {"-a", ip});
  if (!port.empty()) args.insert(args.end(), {"-s", port});
  auto out = run(executor, kNvme, args);
  if (!out) return out.error();
  auto j = parseOutput(*out);
  if (!j) return j.error();
  if (auto e = needObject(*j, "map[string]string")) return e;
  // Stays empty if the reply has no device member; the caller then gets an empty name and no
  // error.
  std::string device;
  for (auto it = j->begin(); it != j->end(); ++it) {
    // The reply is held to a map of strings, so a member of another type fails the call even if it
    // is not the device.
    if (!it->is_string()) return typeError("map[string]string", it.key(), *it, "string");
    if (it.key() == "device") device = it->get<std::string>();
  }
  return device;
}

// Returns the tool's raw output without parsing it. With an empty namespaceID no -n is passed.
support::Result<std::string> flush(const std::string& devicePath, const std::string& namespaceID,
                                   const Executor& executor) {
  std::vector<std::string> args{"flush", devicePath, "-o", "json"};
  if (!namespaceID.empty()) args.insert(args.end(), {"-n", namespaceID});
  return run(executor, kNvme, args);
}

support::Result<std::string> Flush(const std::string& device, const std::string& namespaceID, const Executor& executor) {
  return flush(device, namespaceID, executor);
}

// Returns the NQN of the first record whose service ID equals port. The comparison is on text, so
// "04420" does not match "4420", and the record's own address is not looked at.
support::Result<std::string> DiscoverTarget(const std::string& ip, const std::string& port, const Executor& executor) {
  auto hostID = getHostID(executor);
  if (!hostID) return hostID.error();
  auto hostNQN = showHostNQN(executor);
  if (!hostNQN) return hostNQN.error();
  auto entries = discovery(*hostID, *hostNQN, ip, port, executor);
  if (!entries) return entries.error();
  for (const auto& e : *entries) {
    if (e.TrsvcID == port) return e.Subnqn;
  }
  return support::Error::New(fmt::format("found empty subnqn after nvme discover for {}:{}", ip, port));
}

support::Result<std::string> ConnectTarget(const std::string& ip, const std::string& port, const std::string& nqn,
                                           const Executor& executor) {
  // Connected already: the device is there with its controller.
  auto devices = GetDevices(ip, port, nqn, executor);
  // An error from GetDevices is not passed on, since with an NQN given a target that is not
  // connected is itself reported as an error. In both cases the code goes on to connect.
  if (devices && !devices->empty() && !devices->front().Controllers.empty()) {
    return devices->front().Controllers.front().Controller;
  }
  auto hostNQN = showHostNQN(executor);
  if (!hostNQN) return hostNQN.error();
  auto hostID = getHostID(executor);
  if (!hostID) return hostID.error();
  return connect(*hostID, *hostNQN, nqn, "tcp", ip, port, executor);
}

// The disconnect goes by NQN alone, so it is not limited to one address of the subsystem. The
// caller gets the empty error when the command succeeds.
support::Error DisconnectTarget(const std::string& nqn, const Executor& executor) {
  return run(executor, kNvme, {"disconnect", "--nqn", nqn}).error();
}

std::pair<std::string, std::string> GetIPAndPortFromControllerAddress(const std::string& address) {
  std::string ip, port;
  size_t pos = 0;
  while (pos < address.size()) {
    size_t end = address.find_first_of(", ", pos);
    if (end == std::string::npos) end = address.size();
    std::string field = address.substr(pos, end - pos);
    pos = end + 1;
    // A comma followed by a space leaves an empty piece between the two separators.
    if (field.empty()) continue;
    size_t eq = field.find('=');
    // Pieces without exactly one equals sign are skipped, since they cannot be split clearly into
    // key and value.
    if (eq == std::string::npos || field.find('=', eq + 1) != std::string::npos) continue;
    std::string key(support::TrimSpace(field.substr(0, eq)));
    std::string value(support::TrimSpace(field.substr(eq + 1)));
    if (key == "traddr") ip = value;
    if (key == "trsvcid") port = value;
  }
  return {ip, port};
}

// Lists the devices and looks up the subsystem of each, then filters. With 3 devices this takes 1
// + 3 * 2 = 7 runs of the tool, and 2 more if nothing matches. Every error carries the address and
// NQN asked for.
support::Result<std::vector<Device>> GetDevices(const std::string& ip, const std::string& port, const std::string& nqn,
                                                const Executor& executor) {
  auto wrap = [&](const support::Error& e) {
    return support::Error::Wrap(fmt::format("failed to get devices for address {}:{} and nqn {}", ip, port, nqn), e);
  };
  auto listed = listRecognizedNvmeDevices(executor);
  if (!listed) return wrap(listed.error());
  std::vector<Device> devices;
  for (const auto& d : *listed) {
    auto subsystems = listSubsystems(d.DevicePath, executor);
    if (!subsystems) {
      // A device whose lookup fails is logged and left out, so it does not hide the others. A
      // lookup that works but gives no subsystem or several fails the whole call, as the device
      // could not be assigned to one.
      support::log::Std().WithError(subsystems.error()).Warning(fmt::format("failed to list subsystems for NVMe device {}", d.DevicePath));
      continue;
    }
    if (subsystems->empty()) return wrap(support::Error::New(fmt::format("no subsystem found for NVMe device {}", d.DevicePath)));
    if (subsystems->size() > 1) {
      return wrap(support::Error::New(fmt::format("multiple subsystems found for NVMe device {}", d.DevicePath)));
    }
    const Subsystem& s = subsystems->front();
    Device dev{.Subsystem = s.Name, .SubsystemNQN = s.NQN};
    for (const auto& p : s.Paths) dev.Controllers.push_back({p.Name, p.Transport, p.Address, p.State});
    // The namespace is named by the last part of the path, so /dev/nvme0n1 becomes nvme0n1.
    dev.Namespaces.push_back({.NameSpace = std::filesystem::path(d.DevicePath).filename().string(),
                              .NSID = d.NameSpace,
                              .UsedBytes = d.UsedBytes,
                              .MaximumLBA = d.MaximumLBA,
                              .PhysicalSize = d.PhysicalSize,
                              .SectorSize = d.SectorSize});
    devices.push_back(std::move(dev));
  }
  // Without an NQN the whole list is returned, possibly empty, and ip and port do not filter it.
  if (nqn.empty()) return devices;

  std::vector<Device> kept;
  for (const auto& d : devices) {
    if (d.SubsystemNQN != nqn) continue;
    bool match = std::any_of(d.Controllers.begin(), d.Controllers.end(), [&](const Controller& c) {
      auto [cip, cport] = GetIPAndPortFromControllerAddress(c.Address);
      // An empty ip or port matches any value. Both parts must match on the same controller; an IP
      // from one path and a port from another do not count.
      return (ip.empty() || cip == ip) && (port.empty() || cport == port);
    });
    if (match) kept.push_back(d);
  }
  // Past this point the call can only end in an error, so a caller that gave an NQN does not get
  // an empty list.
  if (!kept.empty()) return kept;

  // Listing without a device path also shows subsystems that have no usable device. If the NQN is
  // among them, the error tells the state of its first path, which says more than "not found".
  auto all = listSubsystems("", executor);
  if (!all) return wrap(all.error());
  for (const auto& s : *all) {
    if (s.NQN == nqn && !s.Paths.empty()) {
      const Path& p = s.Paths.front();
      return wrap(support::Error::New(
          fmt::format("subsystem NQN {} path {} address {} is in {} state", nqn, p.Name, p.Address, p.State)));
    }
  }
  // The payload type lets a caller tell this case from a failed command or a path in another state
  // without comparing message text.
  return wrap(support::Error::WithPayload(
      fmt::format("cannot find a valid NVMe device with subsystem NQN {} and address {}:{}", nqn, ip, port),
      types::ValidNvmeDeviceNotFound{}));
}

// Members are added in a fixed order, which the ordered JSON type keeps in the output.
support::json::OrderedJson ToJson(const Device& d) {
  Json j = Json::object();
  j["Subsystem"] = d.Subsystem;
  j["SubsystemNQN"] = d.SubsystemNQN;
  // Set to an array before the loop so that a device without controllers prints [] and not null;
  // Namespaces below is treated the same way.
  j["Controllers"] = Json::array();
  for (const auto& c : d.Controllers) {
    // The braces form an object and not a list, because each inner pair starts with a string.
    j["Controllers"].push_back(
        Json{{"Controller", c.Controller}, {"Transport", c.Transport}, {"Address", c.Address}, {"State", c.State}});
  }
  j["Namespaces"] = Json::array();
  for (const auto& n : d.Namespaces) {
    j["Namespaces"].push_back(Json{{"NameSpace", n.NameSpace},
                                   {"NSID", n.NSID},
                                   {"UsedBytes", n.UsedBytes},
                                   {"MaximumLBA", n.MaximumLBA},
                                   {"PhysicalSize", n.PhysicalSize},
                                   {"SectorSize", n.SectorSize}});
  }
  return j;
}

support::json::OrderedJson ToJson(const std::vector<Device>& devices) {
  // Starting from an array makes an empty list of devices come out as [] and not null.
  Json j = Json::array();
  for (const auto& d : devices) j.push_back(ToJson(d));
  return j;
}

}  // namespace ferrowick::initiator
