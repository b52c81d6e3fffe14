// The host side of one exported volume: an Initiator attaches the volume over NVMe-oF TCP (through
// the NVMe command-line tool) or as a ublk disk of the local SPDK target, may put a linear
// device-mapper device named after the volume on top, and makes the endpoint node
// /dev/quenby/<name>. Host changes are serialised across processes by a lock file in the host's
// mount namespace, taken only when the host process folder is /host/proc.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bracken/ns/executor.h"
#include "bracken/ns/lock.h"
#include "ferrowick/pkg/spdk/client/client.h"
#include "ferrowick/pkg/util/device.h"
#include "support/duration.h"
#include "support/error.h"
#include "support/log.h"

namespace ferrowick::initiator {

inline constexpr const char* kHostProcPath = "/host/proc";
inline constexpr const char* kLockFile = "/var/run/quenby-spdk.lock";
inline constexpr std::chrono::seconds kLockTimeout{120};
inline constexpr int kMaxConnectTargetRetries = 15;
inline constexpr std::chrono::seconds kRetryConnectTargetInterval{1};
inline constexpr int kMaxWaitDeviceRetries = 60;
inline constexpr std::chrono::seconds kWaitDeviceInterval{1};
inline constexpr int kValidateDiskCreationTimeout = 30;  // one-second tries
inline constexpr int32_t kUblkQueueDepth = 128;
inline constexpr int32_t kUblkNumQueues = 1;
inline constexpr int32_t kMaxUblkID = 65535;

struct NVMeTCPInfo {
  std::string SubsystemNQN;
  std::string UUID;
  std::string TransportAddress;
  std::string TransportServiceID;
  std::string ControllerName;
  std::string NamespaceName;
};

struct UblkInfo {
  std::string BdevName;
  int32_t UblkID = 0;  // -1: no disk to stop
};

// The field-named text of the records ("{SubsystemNQN:nqn UUID: ...}", "<nil>" when absent).
std::string Describe(const NVMeTCPInfo* info);
std::string Describe(const UblkInfo* info);

// Hands out ublk ids in rotation after the last one, skipping ids in use.
class IDGenerator {
 public:
  support::Result<int32_t> GetAvailableID(const std::vector<spdk::types::UblkDevice>& inUseUblkDeviceList);

 private:
  int32_t lastCandidate_ = 0;
};

// The busy flag of the linear device and the failure of an operation that may leave it busy.
struct BusyResult {
  bool dmDeviceIsBusy = false;
  support::Error err;
};

class Initiator {
 public:
  std::string Name;
  std::string Endpoint;
  std::shared_ptr<initiator::NVMeTCPInfo> NVMeTCPInfo;
  std::shared_ptr<initiator::UblkInfo> UblkInfo;

  BusyResult StartNvmeTCPInitiator(const std::string& transportAddress, const std::string& transportServiceID,
                                   bool dmDeviceAndEndpointCleanupRequired);
  BusyResult StartUblkInitiator(spdk::client::Client* spdkClient, bool dmDeviceAndEndpointCleanupRequired);
  BusyResult Stop(spdk::client::Client* spdkClient, bool dmDeviceAndEndpointCleanupRequired, bool deferDmDeviceCleanup,
                  bool returnErrorForBusyDevice);

  support::Result<std::string> DiscoverNVMeTCPTarget(const std::string& ip, const std::string& port);
  support::Result<std::string> ConnectNVMeTCPTarget(const std::string& ip, const std::string& port, const std::string& nqn);
  support::Error DisconnectNVMeTCPTarget();
  support::Error WaitForNVMeTCPConnect(int maxRetries, support::Duration retryInterval);
  support::Error WaitForNVMeTCPTargetDisconnect(int maxRetries, support::Duration retryInterval);
  support::Error LoadNVMeDeviceInfo(const std::string& transportAddress, const std::string& transportServiceID,
                                    const std::string& subsystemNQN);
  support::Error LoadEndpointForNvmeTcpFrontend(bool dmDeviceIsBusy);
  support::Error Suspend(bool noflush, bool nolockfs);
  support::Error Resume();
  support::Error ReloadDmDevice();
  support::Result<bool> IsSuspended();

  std::string GetControllerName() const;
  std::string GetNamespaceName() const;
  std::string GetTransportAddress() const;
  std::string GetTransportServiceID() const;
  // The endpoint while it is in place, else "".
  std::string GetEndpoint() const;

  // The field-named text used in log lines.
  std::string String() const;

 private:
  friend support::Result<std::shared_ptr<Initiator>> NewInitiator(const std::string&, const std::string&,
                                                                  std::shared_ptr<initiator::NVMeTCPInfo>,
                                                                  std::shared_ptr<initiator::UblkInfo>);
  friend class InitiatorTestPeer;

  // The host lock, or none for an empty host process folder; released by the guard's end.
  support::Result<std::shared_ptr<bracken::ns::FileLock>> newLock();
  BusyResult stopWithoutLock(spdk::client::Client* spdkClient, bool cleanup, bool deferDmDeviceCleanup,
                             bool returnErrorForBusyDevice);
  support::Result<std::vector<std::string>> findDependentDevices(const std::string& devName);
  bool isNamespaceExist(const std::vector<std::string>& devices) const;
  std::string getDmDevicePath() const;
  void connectNVMeTCPTarget(const std::string& transportAddress, const std::string& transportServiceID, int maxRetries,
                            support::Duration retryInterval);
  support::Error waitAndLoadNVMeDeviceInfoWithoutLock(const std::string& transportAddress,
                                                      const std::string& transportServiceID);
  support::Error loadNVMeDeviceInfoWithoutLock(const std::string& transportAddress, const std::string& transportServiceID,
                                               const std::string& subsystemNQN);
  support::Error createLinearDmDevice();
  support::Error reloadLinearDmDevice();
  support::Error replaceDmDeviceTarget();
  support::Error suspendLinearDmDevice(bool noflush, bool nolockfs);
  support::Error resumeLinearDmDevice();
  support::Error removeLinearDmDevice(bool force, bool deferred);
  support::Error validateDiskCreation(const std::string& path, int timeout);
  support::Result<bool> isEndpointExist();
  support::Error makeEndpoint();
  support::Error removeEndpoint();
  // The linear device and the endpoint, steps shared by both front ends. front is "NVMe-oF" or "ublk".
  BusyResult setUpLinearDeviceAndEndpoint(const std::string& front, bool cleanup, bool dmDeviceIsBusy);

  std::shared_ptr<util::QuenbyBlockDevice> dev_;
  bool isUp_ = false;
  std::string hostProc_;
  std::shared_ptr<bracken::ns::Executor> executor_;
  support::log::Entry logger_{support::log::Std()};
};

support::Result<std::shared_ptr<Initiator>> NewInitiator(const std::string& name, const std::string& hostProc,
                                                         std::shared_ptr<NVMeTCPInfo> nvmeTCPInfo,
                                                         std::shared_ptr<UblkInfo> ublkInfo);

// True when err or any error it wraps is the target's "no such device" (code -19).
bool IsNoSuchDevice(const support::Error& err);

}  // namespace ferrowick::initiator
