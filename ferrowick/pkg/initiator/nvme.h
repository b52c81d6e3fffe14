// Driving the host's NVMe command-line tool (nvme-cli) for NVMe-oF TCP: discovery, connecting and
// disconnecting, listing devices with their subsystem, controllers and namespace, and flushing.
// The tool's JSON is cut out of whatever it prints around it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bracken/ns/executor.h"
#include "support/error.h"
#include "support/json.h"

namespace ferrowick::initiator {

using Executor = bracken::ns::Executor;

// One entry of "nvme list".
struct CliDevice {
  int32_t NameSpace = 0;
  std::string DevicePath;
  std::string Firmware;
  int32_t Index = 0;
  std::string ModelNumber;
  std::string SerialNumber;
  int64_t UsedBytes = 0;
  int64_t MaximumLBA = 0;
  int64_t PhysicalSize = 0;
  int32_t SectorSize = 0;
};

struct Path {
  std::string Name;
  std::string Transport;
  std::string Address;
  std::string State;
};

struct Subsystem {
  std::string Name;
  std::string NQN;
  std::vector<Path> Paths;
};

// One host entry of the newer "nvme list-subsys" output.
struct ListSubsystemsV2Output {
  std::string HostNQN;
  std::string HostID;
  std::vector<Subsystem> Subsystems;
};

struct DiscoveryPageEntry {
  uint16_t PortID = 0;
  std::string TrsvcID;
  std::string Subnqn;
  std::string Traddr;
  std::string SubType;
};

// What the command line prints for a device, with the field names as keys.
struct Controller {
  std::string Controller;
  std::string Transport;
  std::string Address;
  std::string State;
};

struct Namespace {
  std::string NameSpace;  // base name of the device path, such as nvme0n1
  int32_t NSID = 0;
  int64_t UsedBytes = 0;
  int64_t MaximumLBA = 0;
  int64_t PhysicalSize = 0;
  int32_t SectorSize = 0;
};

struct Device {
  std::string Subsystem;
  std::string SubsystemNQN;
  std::vector<Controller> Controllers;
  std::vector<Namespace> Namespaces;
};

support::json::OrderedJson ToJson(const Device& d);
support::json::OrderedJson ToJson(const std::vector<Device>& devices);

// The subsystem NQN offered on ip:port.
support::Result<std::string> DiscoverTarget(const std::string& ip, const std::string& port, const Executor& executor);
// The controller name of the connection, connecting only when none is there yet.
support::Result<std::string> ConnectTarget(const std::string& ip, const std::string& port, const std::string& nqn,
                                           const Executor& executor);
support::Error DisconnectTarget(const std::string& nqn, const Executor& executor);
// The NVMe devices of the host, narrowed to nqn and ip:port when nqn is given.
support::Result<std::vector<Device>> GetDevices(const std::string& ip, const std::string& port, const std::string& nqn,
                                                const Executor& executor);
// "traddr=10.0.0.5,trsvcid=4420,src_addr=10.0.0.9" gives 10.0.0.5 and 4420.
std::pair<std::string, std::string> GetIPAndPortFromControllerAddress(const std::string& address);
support::Result<std::string> Flush(const std::string& device, const std::string& namespaceID, const Executor& executor);

// The steps above, open for tests.
support::Result<std::pair<int, int>> cliVersion(const Executor& executor);
support::Result<std::string> showHostNQN(const Executor& executor);
support::Result<std::string> getHostID(const Executor& executor);
support::Result<std::vector<Subsystem>> listSubsystems(const std::string& devicePath, const Executor& executor);
support::Result<std::vector<Subsystem>> listSubsystemsV1(const std::string& jsonStr);
support::Result<std::vector<Subsystem>> listSubsystemsV2(const std::string& jsonStr);
support::Result<std::vector<CliDevice>> listRecognizedNvmeDevices(const Executor& executor);
support::Result<std::vector<DiscoveryPageEntry>> discovery(const std::string& hostID, const std::string& hostNQN,
                                                           const std::string& ip, const std::string& port,
                                                           const Executor& executor);
support::Result<std::string> connect(const std::string& hostID, const std::string& hostNQN, const std::string& nqn,
                                     const std::string& transportType, const std::string& ip, const std::string& port,
                                     const Executor& executor);
support::Result<std::string> flush(const std::string& devicePath, const std::string& namespaceID,
                                   const Executor& executor);
support::Result<std::string> extractJSONString(const std::string& str);

}  // namespace ferrowick::initiator
