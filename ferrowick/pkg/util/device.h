// Host device operations: device numbers through lsblk and blockdev, device nodes, device-mapper
// devices through dmsetup, and the namespace executor every host program runs through. Host
// programs run in the host's namespaces; device node paths are reached through our own file system.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bracken/ns/executor.h"
#include "support/error.h"
#include "support/json.h"

namespace ferrowick::util {

using Executor = bracken::ns::Executor;

// Every host program of these operations gets this long.
inline constexpr std::chrono::seconds kCmdTimeout{180};
// How long RemoveDevice waits for the removal.
inline constexpr std::chrono::seconds kRemoveTimeout{30};

// One block device; the JSON keys are lsblk's.
struct BlockDevice {
  std::string Name;
  int Major = 0;
  int Minor = 0;
  std::string MajMin;
};

// The top level of lsblk's JSON output.
struct BlockDevices {
  std::vector<BlockDevice> Devices;
};

support::Result<BlockDevices> DecodeBlockDevices(std::string_view text);

// What an initiator found on the host (Source) and what its endpoint points at (Export).
struct QuenbyBlockDevice {
  BlockDevice Source;
  BlockDevice Export;
};

// One row of dmsetup info.
struct DeviceInfo {
  std::string Name;
  std::string BlockDeviceName;
  bool TableLive = false;
  bool TableInactive = false;
  bool Suspended = false;
  bool ReadOnly = false;
  uint32_t Major = 0;
  uint32_t Minor = 0;
  uint32_t OpenCount = 0;
  uint32_t TargetCount = 0;
  uint32_t EventNumber = 0;
};

support::Result<BlockDevice> DetectDevice(const std::string& path, const Executor& executor);
support::Result<std::pair<int, int>> GetDeviceNumbers(const std::string& devPath, const Executor& executor);
// The device's size in 512-byte sectors.
support::Result<int64_t> GetDeviceSectorSize(const std::string& devPath, const Executor& executor);

// A block node at dest (mode 0660, owner 0:6) with the numbers of dev's Export. A parent folder
// that cannot be created ends the process.
support::Error DuplicateDevice(const QuenbyBlockDevice* dev, const std::string& dest);
// Removes a device node or file, waiting at most 30 seconds; a missing path is no error.
support::Error RemoveDevice(const std::string& devPath);
support::Result<bool> IsBlockDevice(const std::string& path);

support::Error DmsetupCreate(const std::string& dmDeviceName, const std::string& table, const Executor& executor);
support::Error DmsetupReload(const std::string& dmDeviceName, const std::string& table, const Executor& executor);
support::Error DmsetupSuspend(const std::string& dmDeviceName, bool noflush, bool nolockfs, const Executor& executor);
support::Error DmsetupResume(const std::string& dmDeviceName, const Executor& executor);
support::Error DmsetupRemove(const std::string& dmDeviceName, bool force, bool deferred, const Executor& executor);
support::Result<std::vector<std::string>> DmsetupDeps(const std::string& dmDeviceName, const Executor& executor);
support::Result<std::vector<DeviceInfo>> DmsetupInfo(const std::string& dmDeviceName, const Executor& executor);

// The names in parentheses of dmsetup deps output, in order.
std::vector<std::string> ParseDmsetupDeps(std::string_view output);
// The rows of dmsetup info output up to its first empty line; unreadable lines are skipped.
std::vector<DeviceInfo> ParseDmsetupInfo(std::string_view output);

// The namespace executor for the host's mount, IPC and network namespaces under hostProc.
support::Result<std::shared_ptr<Executor>> NewExecutor(const std::string& hostProc);

// The endpoint of an initiator: /dev/quenby/<name>, cleaned.
std::string GetQuenbyDevicePath(const std::string& name);

}  // namespace ferrowick::util
