/*
 * Brings a remote NVMe-oF volume or a local ublk disk up as a block device on the host, and takes
 * it down again. A start first stops leftovers, then attaches the source device, puts a linear
 * device-mapper device on top if cleanup is asked for, and makes the endpoint node. The linear
 * layer lets the source be swapped while users keep the upper device open. Public operations take
 * the host lock and call helpers that expect it to be held. dev_, isUp_ and the info records carry
 * the state from step to step.
 */
#include "ferrowick/pkg/initiator/initiator.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "ferrowick/pkg/initiator/nvme.h"
#include "ferrowick/pkg/jsonrpc/client.h"
#include "ferrowick/pkg/types/types.h"
#include "support/text.h"

namespace ferrowick::initiator {
namespace {

using support::Error;

// Shared by every Initiator of the process. The mutex keeps two ublk starts of one process from
// handing out the same id.
std::mutex ublkMu;
// Remembers the last id handed out, so it has to outlive the single start that uses it.
IDGenerator idGenerator;
// Set after the first successful creation, so later starts in this process skip the call. A failed
// creation leaves it false and the next start tries again. Guarded by ublkMu.
bool isUblkTargetCreated = false;

// Releases the host lock on every way out of the operation that took it.
class LockGuard {
 public:
  // The pointer may be null, which newLock returns when no host path is set. The guard then does
  // nothing.
  explicit LockGuard(std::shared_ptr<bracken::ns::FileLock> l) : lock_(std::move(l)) {}
  ~LockGuard() {
    if (lock_) lock_->Unlock();
  }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  std::shared_ptr<bracken::ns::FileLock> lock_;
};

std::string describe(const util::BlockDevice& d) {
  return fmt::format("{{Name:{} Major:{} Minor:{} MajMin:{}}}", d.Name, d.Major, d.Minor, d.MajMin);
}

// Recognizes the error that removeLinearDmDevice gives when the mapper node is missing, so that a
// stop can treat it as nothing to remove.
bool notExist(const Error& err) {
  auto* e = err.As<support::Errno>();
  return e && e->value == ENOENT;
}

}  // namespace

std::string Describe(const NVMeTCPInfo* i) {
  if (!i) return "<nil>";
  return fmt::format("{{SubsystemNQN:{} UUID:{} TransportAddress:{} TransportServiceID:{} ControllerName:{} NamespaceName:{}}}",
                     i->SubsystemNQN, i->UUID, i->TransportAddress, i->TransportServiceID, i->ControllerName, i->NamespaceName);
}

std::string Describe(const UblkInfo* i) {
  if (!i) return "<nil>";
  return fmt::format("{{BdevName:{} UblkID:{}}}", i->BdevName, i->UblkID);
}

// Callers may have wrapped the JSON-RPC error in further context, so every layer of the chain is
// tested and not just the outermost one.
bool IsNoSuchDevice(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (jsonrpc::IsJSONRPCRespErrorNoSuchDevice(e)) return true;
  }
  return false;
}

// Searches upward from the last id handed out instead of from 1, so an id that was just released
// is not reused at once.
support::Result<int32_t> IDGenerator::GetAvailableID(const std::vector<spdk::types::UblkDevice>& inUse) {
  std::set<int32_t> used;
  for (const auto& d : inUse) used.insert(d.ID);
  for (int32_t i = 1; i <= kMaxUblkID; i++) {
    // The modulus wraps the search round, and 0 is skipped because ids start at 1. With a maximum
    // of 5 and a last id of 5, the first candidate is 6 % 6 = 0, then 1. With a last id of 2 and
    // id 3 in use, the result is 4.
    int32_t candidate = (lastCandidate_ + i) % (kMaxUblkID + 1);
    if (candidate == 0 || used.count(candidate)) continue;
    lastCandidate_ = candidate;
    return candidate;
  }
  return Error::New(fmt::format("no available ID (1..{} are all in use)", kMaxUblkID));
}

// Checks the input and builds the object without touching a device. The info pointers are shared
// with the caller, so fields filled in later, such as the controller name or the ublk id, are
// visible there too.
support::Result<std::shared_ptr<Initiator>> NewInitiator(const std::string& name, const std::string& hostProc,
                                                         std::shared_ptr<NVMeTCPInfo> nvmeTCPInfo,
                                                         std::shared_ptr<UblkInfo> ublkInfo) {
  if (name.empty()) return Error::New("empty name for initiator creation");
  // The name becomes a path under /dev/quenby; a ".." element would point the endpoint, and its
  // removal, somewhere else.
  for (const auto& element : support::Split(name, '/')) {
    if (element == "..") return Error::New(fmt::format("invalid name {} for initiator creation: \"..\" is not allowed", name));
  }
  // The two null tests are equal when both records are given or both are missing. Exactly one must
  // be set, since it selects the front end that later calls use.
  if ((nvmeTCPInfo == nullptr) == (ublkInfo == nullptr)) {
    return Error::New(fmt::format(
        "cannot initiator creation because both nvmeTCPInfo and ublkInfo are nil or non-nil: nvmeTCPInfo: {}, ublkInfo: {}",
        Describe(nvmeTCPInfo.get()), Describe(ublkInfo.get())));
  }
  if (nvmeTCPInfo && nvmeTCPInfo->SubsystemNQN.empty()) return Error::New("empty subsystem for NVMe-oF initiator creation");
  if (ublkInfo && ublkInfo->BdevName.empty()) return Error::New("empty BdevName for ublk initiator creation");
  // Commands run in the namespaces found through /proc, whatever hostProc says. hostProc is kept
  // for newLock alone.
  auto executor = util::NewExecutor("/proc");
  if (!executor) return executor.error();
  auto i = std::make_shared<Initiator>();
  i->Name = name;
  i->Endpoint = util::GetQuenbyDevicePath(name);
  i->NVMeTCPInfo = std::move(nvmeTCPInfo);
  i->UblkInfo = std::move(ublkInfo);
  i->hostProc_ = hostProc;
  i->executor_ = *executor;
  i->logger_ = support::log::Std()
                   .With("name", name)
                   .With("nvmeTCPInfo", Describe(i->NVMeTCPInfo.get()))
                   .With("ublkInfo", Describe(i->UblkInfo.get()));
  return i;
}

std::string Initiator::String() const {
  return fmt::format("{{Name:{} Endpoint:{} dev:{} isUp:{} NVMeTCPInfo:{} UblkInfo:{} hostProc:{}}}", Name, Endpoint,
                     dev_ ? fmt::format("{{Source:{} Export:{}}}", describe(dev_->Source), describe(dev_->Export)) : "<nil>",
                     isUp_, Describe(NVMeTCPInfo.get()), Describe(UblkInfo.get()), hostProc_);
}

// Returns a null lock, not an error, when hostProc_ is empty; the operation then runs without
// host-wide locking. Callers must test the result first and then keep a LockGuard alive for the
// whole operation.
support::Result<std::shared_ptr<bracken::ns::FileLock>> Initiator::newLock() {
  if (hostProc_.empty()) return std::shared_ptr<bracken::ns::FileLock>();
  // Any path other than the supported one is refused here, so a wrong value shows at the first
  // locked operation and not in NewInitiator.
  if (hostProc_ != kHostProcPath) {
    return Error::New(fmt::format("invalid host proc path {} for initiator {}, supported path is {}", hostProc_, Name,
                                  kHostProcPath));
  }
  auto lock = bracken::ns::NewLock(kLockFile, kLockTimeout);
  if (auto err = lock->Lock()) return Error::Wrap(fmt::format("failed to get file lock for initiator {}", Name), err);
  return lock;
}

// ---- NVMe-oF front end ----

BusyResult Initiator::StartNvmeTCPInitiator(const std::string& transportAddress, const std::string& transportServiceID,
                                            bool cleanup) {
  // Puts the initiator's name in front of each failure and carries the busy flag along, because
  // the caller needs to know about a busy linear device even when the start fails.
  auto fail = [&](bool busy, const Error& err) {
    return BusyResult{busy, Error::Wrap(fmt::format("failed to start NVMe-oF initiator {}", Name), err)};
  };
  if (!NVMeTCPInfo) return fail(false, Error::New("nvmeTCPInfo is nil"));
  if (transportAddress.empty() || transportServiceID.empty()) {
    return fail(false, Error::New(fmt::format("invalid transportAddress {} and transportServiceID {} for starting initiator {}",
                                              transportAddress, transportServiceID, Name)));
  }
  logger_.With("transportAddress", transportAddress)
      .With("transportServiceID", transportServiceID)
      .With("dmDeviceAndEndpointCleanupRequired", cleanup ? "true" : "false")
      .Info("Starting NVMe-oF initiator");
  // Taken before the first look at the host and held until return, so another process using the
  // lock cannot change devices between the check, the stop and the launch.
  auto lock = newLock();
  if (!lock) return fail(false, lock.error());
  LockGuard guard(*lock);

  // Looks for an existing connection with the recorded values. A successful load replaces the
  // recorded address with the one in use, and that is what the next comparison relies on. A failed
  // load simply leads to the stop and relaunch below.
  if (!loadNVMeDeviceInfoWithoutLock(NVMeTCPInfo->TransportAddress, NVMeTCPInfo->TransportServiceID,
                                     NVMeTCPInfo->SubsystemNQN)) {
    if (NVMeTCPInfo->TransportAddress == transportAddress && NVMeTCPInfo->TransportServiceID == transportServiceID) {
      // A matching address is not enough: the endpoint must also exist and rest on the same
      // namespace. If so, the start returns early and leaves the running device undisturbed.
      auto err = LoadEndpointForNvmeTcpFrontend(false);
      if (!err) {
        logger_.Info("NVMe-oF initiator is already launched with correct params");
        return {};
      }
      logger_.WithError(err).Warning("NVMe-oF initiator is launched with failed to load the endpoint");
    } else {
      logger_.Warning(fmt::format(
          "NVMe-oF initiator is launched but with incorrect address, the required one is {}:{}, will try to stop then relaunch it",
          transportAddress, transportServiceID));
    }
  }

  logger_.Info("Stopping NVMe-oF initiator blindly before starting");
  // The client may be null, because the NVMe-oF branch of stopWithoutLock returns before it is
  // looked at. A busy linear device is no error here; the flag sends the set-up below to swap the
  // table instead of creating a device.
  auto stopped = stopWithoutLock(nullptr, cleanup, false, false);
  bool busy = stopped.dmDeviceIsBusy;
  if (stopped.err) {
    return fail(busy, Error::Wrap(fmt::format("failed to stop the mismatching NVMe-oF initiator {} before starting", Name),
                                  stopped.err));
  }

  logger_.Info("Launching NVMe-oF initiator");
  connectNVMeTCPTarget(transportAddress, transportServiceID, kMaxConnectTargetRetries, kRetryConnectTargetInterval);
  // connectNVMeTCPTarget returns nothing, so the controller name tells whether it worked. This
  // depends on the stop above having cleared the old name.
  if (NVMeTCPInfo->ControllerName.empty()) {
    return fail(busy, Error::New(fmt::format("failed to start NVMe-oF initiator {} within {} * {} sec retries", Name,
                                             kMaxConnectTargetRetries, kRetryConnectTargetInterval.count())));
  }
  // Must come after the connect and before the set-up: it fills dev_ with the new source device,
  // which the stop may have reset.
  if (auto err = waitAndLoadNVMeDeviceInfoWithoutLock(transportAddress, transportServiceID)) {
    return fail(busy, Error::Wrap(fmt::format("failed to load device info after connecting target for NVMe-oF initiator {}", Name),
                                  err));
  }
  auto r = setUpLinearDeviceAndEndpoint("NVMe-oF", cleanup, busy);
  if (r.err) return fail(r.dmDeviceIsBusy, r.err);
  logger_.Info(fmt::format("Launched NVMe-oF initiator: {}", String()));
  return r;
}

// Shared last part of both starts; dev_ must already hold the source. The busy flag in the result
// stays true when a linear device in use could not be moved to the new source.
BusyResult Initiator::setUpLinearDeviceAndEndpoint(const std::string& front, bool cleanup, bool busy) {
  if (!cleanup) {
    logger_.Info("Skipping creating linear dm device for " + front + " initiator");
    // Without the linear layer the source device itself is what gets exported.
    dev_->Export = dev_->Source;
  } else if (busy) {
    logger_.Info("Linear dm device is busy, trying the best to replace the target device for " + front + " initiator");
    // A busy device cannot be removed and created again, so its table is swapped in place. Failure
    // is logged and the start goes on with busy still set, which tells the caller that the old
    // table may remain.
    if (auto err = replaceDmDeviceTarget()) {
      logger_.WithError(err).Warning("Failed to replace the target device for " + front + " initiator");
    } else {
      logger_.Info("Successfully replaced the target device for " + front + " initiator");
      busy = false;
    }
  } else {
    logger_.Info("Creating linear dm device for " + front + " initiator");
    if (auto err = createLinearDmDevice()) {
      return {false, Error::Wrap(fmt::format("failed to create linear dm device for {} initiator {}", front, Name), err)};
    }
  }

  logger_.Info(fmt::format("Creating endpoint {}", Endpoint));
  // The node can still be there when cleanup was off, because the stop then leaves it alone. An
  // existing node is kept as it is.
  auto exists = isEndpointExist();
  if (!exists) {
    return {busy, Error::Wrap(fmt::format("failed to check if endpoint {} exists for {} initiator {}", Endpoint, front, Name),
                              exists.error())};
  }
  if (*exists) {
    logger_.Info(fmt::format("Skipping endpoint {} creation for {} initiator", Endpoint, front));
  } else if (auto err = makeEndpoint()) {
    return {busy, err};
  }
  return {busy, {}};
}

// Tries discovery and connection together up to maxRetries times, as the target may not be
// listening yet. Failures are logged, not returned; success shows as a filled ControllerName.
void Initiator::connectNVMeTCPTarget(const std::string& transportAddress, const std::string& transportServiceID,
                                     int maxRetries, support::Duration retryInterval) {
  if (!NVMeTCPInfo) {
    logger_.Warning("Failed to connectTarget because nvmeTCPInfo is nil");
    return;
  }
  for (int r = 0; r < maxRetries; r++) {
    auto nqn = DiscoverTarget(transportAddress, transportServiceID, *executor_);
    if (!nqn) {
      logger_.WithError(nqn.error()).Warning("Failed to discover target");
    } else {
      auto ctrl = ConnectTarget(transportAddress, transportServiceID, *nqn, *executor_);
      if (ctrl) {
        // The NQN reported by discovery replaces the one given by the caller, so later loads and
        // the disconnect refer to the subsystem that was really connected.
        NVMeTCPInfo->SubsystemNQN = *nqn;
        NVMeTCPInfo->ControllerName = *ctrl;
        return;
      }
      logger_.WithError(ctrl.error()).Warning("Failed to connect target");
    }
    // Also runs after the last failed try, so giving up takes at least maxRetries times the
    // interval.
    std::this_thread::sleep_for(retryInterval);
  }
}

// The kernel can make the namespace device a little after the connect has returned, so loading is
// repeated. The error of the last try is the one reported.
support::Error Initiator::waitAndLoadNVMeDeviceInfoWithoutLock(const std::string& transportAddress,
                                                               const std::string& transportServiceID) {
  if (!NVMeTCPInfo) return Error::New("failed to waitAndLoadNVMeDeviceInfoWithoutLock because nvmeTCPInfo is nil");
  Error err;
  for (int r = 0; r < kMaxWaitDeviceRetries; r++) {
    err = loadNVMeDeviceInfoWithoutLock(transportAddress, transportServiceID, NVMeTCPInfo->SubsystemNQN);
    if (!err) return {};
    std::this_thread::sleep_for(kWaitDeviceInterval);
  }
  return err;
}

// Reads the connected device from the host into NVMeTCPInfo and dev_. The caller holds the lock.
// Failures before the controller check has passed leave the record unchanged.
support::Error Initiator::loadNVMeDeviceInfoWithoutLock(const std::string& transportAddress,
                                                        const std::string& transportServiceID, const std::string& subsystemNQN) {
  if (!NVMeTCPInfo) return Error::New("failed to loadNVMeDeviceInfoWithoutLock because nvmeTCPInfo is nil");
  auto devices = GetDevices(transportAddress, transportServiceID, subsystemNQN, *executor_);
  if (!devices) return devices.error();
  // The filters must narrow the list to one device with one namespace. With two matches there
  // would be no way to tell which belongs to this initiator, so that is an error just like none.
  if (devices->size() != 1) return Error::New(fmt::format("found zero or multiple devices NVMe-oF initiator {}", Name));
  const Device& d = devices->front();
  if (d.Namespaces.size() != 1) return Error::New(fmt::format("found zero or multiple devices for NVMe-oF initiator {}", Name));
  std::string controller = d.Controllers.empty() ? "" : d.Controllers.front().Controller;
  // An empty recorded name accepts whatever is found, as after a stop. A recorded "nvme0" with
  // "nvme1" detected is an error, which keeps the object from moving to another connection
  // unnoticed.
  if (!NVMeTCPInfo->ControllerName.empty() && NVMeTCPInfo->ControllerName != controller) {
    return Error::New(fmt::format(
        "found mismatching between the detected controller name {} and the recorded value {} for NVMe-oF initiator {}",
        controller, NVMeTCPInfo->ControllerName, Name));
  }
  NVMeTCPInfo->ControllerName = controller;
  NVMeTCPInfo->NamespaceName = d.Namespaces.front().NameSpace;
  // The controller's address text is split into address and port, so the two can be compared with
  // the values passed to a start.
  auto [ip, port] = GetIPAndPortFromControllerAddress(d.Controllers.empty() ? "" : d.Controllers.front().Address);
  NVMeTCPInfo->TransportAddress = ip;
  NVMeTCPInfo->TransportServiceID = port;
  logger_ = logger_.With("controllerName", NVMeTCPInfo->ControllerName)
                .With("namespaceName", NVMeTCPInfo->NamespaceName)
                .With("transportAddress", NVMeTCPInfo->TransportAddress)
                .With("transportServiceID", NVMeTCPInfo->TransportServiceID);
  // The record is already updated at this point. If the device node cannot be found, the names
  // stay filled in but dev_ keeps its earlier value.
  auto source = util::DetectDevice("/dev/" + NVMeTCPInfo->NamespaceName, *executor_);
  if (!source) {
    return Error::Wrap(fmt::format("cannot find the device for NVMe-oF initiator {} with namespace name {}", Name,
                                   NVMeTCPInfo->NamespaceName),
                       source.error());
  }
  dev_ = std::make_shared<util::QuenbyBlockDevice>(util::QuenbyBlockDevice{.Source = *source});
  return {};
}

// Takes over an endpoint that already exists and marks the initiator as up. Nothing is created on
// the host.
support::Error Initiator::LoadEndpointForNvmeTcpFrontend(bool dmDeviceIsBusy) {
  if (!NVMeTCPInfo) return Error::New("failed to LoadEndpointForNvmeTcpFrontend because nvmeTCPInfo is nil");
  auto dev = util::DetectDevice(Endpoint, *executor_);
  if (!dev) return dev.error();
  auto deps = findDependentDevices(dev->Name);
  if (!deps) return deps.error();
  // The endpoint belongs to this initiator if its linear device depends on the recorded namespace,
  // for example "nvme0n1". A busy device may still rest on an older namespace, so the check is
  // skipped then; it is also skipped when no namespace is recorded.
  if (dmDeviceIsBusy) {
    logger_.Debug(fmt::format("Skipping endpoint {} loading due to device busy", Endpoint));
  } else if (!NVMeTCPInfo->NamespaceName.empty() && !isNamespaceExist(*deps)) {
    return Error::New(fmt::format("detected device {} name mismatching from endpoint {} for NVMe-oF initiator {}", dev->Name,
                                  Endpoint, Name));
  }
  dev_ = std::make_shared<util::QuenbyBlockDevice>(util::QuenbyBlockDevice{.Export = *dev});
  isUp_ = true;
  return {};
}

support::Result<std::vector<std::string>> Initiator::findDependentDevices(const std::string& devName) {
  return util::DmsetupDeps(devName, *executor_);
}

// Compares bare kernel names without a /dev/ prefix. NVMeTCPInfo must not be null, which the one
// caller has checked.
bool Initiator::isNamespaceExist(const std::vector<std::string>& devices) const {
  for (const auto& d : devices) {
    if (d == NVMeTCPInfo->NamespaceName) return true;
  }
  return false;
}

// ---- ublk front end ----

BusyResult Initiator::StartUblkInitiator(spdk::client::Client* spdkClient, bool cleanup) {
  // As in the NVMe-oF start, failures carry the initiator's name and the busy flag. Before the
  // stop has run, busy is passed as false.
  auto fail = [&](bool busy, const Error& err) {
    return BusyResult{busy, Error::Wrap(fmt::format("failed to start ublk initiator {}", Name), err)};
  };
  if (!UblkInfo) return fail(false, Error::New("UblkInfo is nil"));
  if (!spdkClient) return fail(false, Error::New("spdkClient is nil"));
  auto lock = newLock();
  if (!lock) return fail(false, lock.error());
  LockGuard guard(*lock);
  // Taken after the host lock, and released before it because locals are destroyed in reverse
  // order. It covers the shared id generator and the creation flag up to the end of the start, so
  // a chosen id is in use before another thread picks one.
  std::lock_guard ublkLock(ublkMu);

  if (!isUblkTargetCreated) {
    if (auto err = spdkClient->UblkCreateTarget("", false)) return fail(false, err);
    isUblkTargetCreated = true;
  }
  auto disks = spdkClient->UblkGetDisks(0);
  if (!disks) return fail(false, disks.error());
  logger_.Info("Stopping ublk initiator blindly before starting");
  for (const auto& d : *disks) {
    // A disk for the same bdev may stem from an earlier process whose id this object does not
    // know, so the match is by bdev name. Disks of other bdevs are left alone.
    if (d.BdevName != UblkInfo->BdevName) continue;
    // A disk that vanished between the listing and this call is already in the wanted state.
    if (auto err = spdkClient->UblkStopDisk(d.ID); err && !IsNoSuchDevice(err)) return fail(false, err);
  }
  // Removes the linear device and endpoint if cleanup is on. It may also stop the recorded ublk id
  // a second time, which is harmless because a missing disk is accepted there.
  auto stopped = stopWithoutLock(spdkClient, cleanup, false, false);
  bool busy = stopped.dmDeviceIsBusy;
  if (stopped.err) {
    return fail(busy, Error::Wrap(fmt::format("failed to stop the ublk initiator {} before starting", Name), stopped.err));
  }

  logger_.Info("Launching ublk initiator");
  // Listed again because the stops above may have freed ids. The list comes from the target, so it
  // also covers disks started by other processes.
  disks = spdkClient->UblkGetDisks(0);
  if (!disks) return fail(busy, disks.error());
  auto id = idGenerator.GetAvailableID(*disks);
  if (!id) return fail(busy, id.error());
  if (auto err = spdkClient->UblkStartDisk(UblkInfo->BdevName, *id, kUblkQueueDepth, kUblkNumQueues)) return fail(busy, err);
  // Recorded once the disk runs, so that a later stop can find it. If a following step fails, the
  // disk stays, and the next start stops it through its bdev name.
  UblkInfo->UblkID = *id;
  logger_ = logger_.With("ublkInfo", Describe(UblkInfo.get()));

  auto path = spdkClient->FindUblkDevicePath(*id);
  if (!path) return fail(busy, path.error());
  auto source = util::DetectDevice(*path, *executor_);
  if (!source) {
    return fail(busy, Error::Wrap(fmt::format("cannot find the device for ublk initiator {} at path {}", Name, *path),
                                  source.error()));
  }
  // A new device record is needed because removing the endpoint resets dev_. Export stays empty
  // until the shared set-up fills it.
  dev_ = std::make_shared<util::QuenbyBlockDevice>(util::QuenbyBlockDevice{.Source = *source});
  auto r = setUpLinearDeviceAndEndpoint("ublk", cleanup, busy);
  if (r.err) return fail(r.dmDeviceIsBusy, r.err);
  logger_.Info(fmt::format("Launched ublk initiator: {}", String()));
  return r;
}

// ---- stopping ----

BusyResult Initiator::Stop(spdk::client::Client* spdkClient, bool cleanup, bool deferDmDeviceCleanup,
                           bool returnErrorForBusyDevice) {
  // Public entry that adds the lock; the starts call stopWithoutLock directly because they hold it
  // already.
  auto lock = newLock();
  if (!lock) return {false, lock.error()};
  LockGuard guard(*lock);
  return stopWithoutLock(spdkClient, cleanup, deferDmDeviceCleanup, returnErrorForBusyDevice);
}

// Works from the top layer down: linear device, endpoint, then the connection or ublk disk below.
// The caller holds the lock. With cleanup off, the first two are left in place and just the source
// is detached.
BusyResult Initiator::stopWithoutLock(spdk::client::Client* spdkClient, bool cleanup, bool deferDmDeviceCleanup,
                                      bool returnErrorForBusyDevice) {
  bool busy = false;
  if (cleanup) {
    // A missing mapper node counts as removed, which lets a blind stop succeed on a host where
    // nothing was set up.
    if (auto err = removeLinearDmDevice(false, deferDmDeviceCleanup); err && !notExist(err)) {
      // Errors other than busy end the stop. For a busy device the caller chooses: an early return
      // that leaves endpoint and connection alone, or going on with the flag set so that a start
      // can swap the table.
      if (!types::ErrorIsDeviceOrResourceBusy(err)) return {false, err};
      if (returnErrorForBusyDevice) return {true, err};
      busy = true;
    }
    if (auto err = removeEndpoint()) return {false, err};
  }
  if (NVMeTCPInfo) {
    if (auto err = DisconnectTarget(NVMeTCPInfo->SubsystemNQN, *executor_)) {
      return {busy, Error::Wrap(fmt::format("failed to disconnect target for NVMe-oF initiator {}", Name), err)};
    }
    // Cleared after a successful disconnect. An old controller name left here would make the next
    // load fail on a mismatch and would hide a failed connect. The NQN is kept, as it identifies
    // the volume.
    NVMeTCPInfo->ControllerName.clear();
    NVMeTCPInfo->NamespaceName.clear();
    NVMeTCPInfo->TransportAddress.clear();
    NVMeTCPInfo->TransportServiceID.clear();
    return {busy, {}};
  }
  if (spdkClient && UblkInfo) {
    // An id of -1 stands for no recorded disk, so there is nothing to stop and the call succeeds.
    if (UblkInfo->UblkID != -1) {
      if (auto err = spdkClient->UblkStopDisk(UblkInfo->UblkID); err && !IsNoSuchDevice(err)) return {busy, err};
    }
    return {busy, {}};
  }
  // Reached without NVMe-oF info when the client or the ublk info is missing. By then the linear
  // device and endpoint may already have been removed.
  return {busy, Error::New(fmt::format(
                    "failed to stop ublk initiator because spdkClient or UblkInfo is nil: spdkClient: {}, UblkInfo: {}",
                    spdkClient ? fmt::format("{}", static_cast<const void*>(spdkClient)) : "<nil>", Describe(UblkInfo.get())))};
}

// ---- the locking helpers of the NVMe-oF front end ----

support::Result<std::string> Initiator::DiscoverNVMeTCPTarget(const std::string& ip, const std::string& port) {
  auto lock = newLock();
  if (!lock) return lock.error();
  LockGuard guard(*lock);
  return DiscoverTarget(ip, port, *executor_);
}

// Returns the controller name without storing it. LoadNVMeDeviceInfo is the call that fills the
// record.
support::Result<std::string> Initiator::ConnectNVMeTCPTarget(const std::string& ip, const std::string& port,
                                                              const std::string& nqn) {
  auto lock = newLock();
  if (!lock) return lock.error();
  LockGuard guard(*lock);
  return ConnectTarget(ip, port, nqn, *executor_);
}

// Drops the connection and nothing else: the linear device, the endpoint and the recorded names
// stay as they were, unlike in Stop.
support::Error Initiator::DisconnectNVMeTCPTarget() {
  if (!NVMeTCPInfo) return Error::New("failed to DisconnectNVMeTCPTarget because nvmeTCPInfo is nil");
  auto lock = newLock();
  if (!lock) return lock.error();
  LockGuard guard(*lock);
  return DisconnectTarget(NVMeTCPInfo->SubsystemNQN, *executor_);
}

support::Error Initiator::LoadNVMeDeviceInfo(const std::string& transportAddress, const std::string& transportServiceID,
                                             const std::string& subsystemNQN) {
  auto lock = newLock();
  if (!lock) return lock.error();
  LockGuard guard(*lock);
  return loadNVMeDeviceInfoWithoutLock(transportAddress, transportServiceID, subsystemNQN);
}

// Repeats the load until the device shows up and returns the last error otherwise. The lock is
// held through the sleeps, so other operations that need it wait as well. With maxRetries of 0 the
// loop does not run and the result is success.
support::Error Initiator::WaitForNVMeTCPConnect(int maxRetries, support::Duration retryInterval) {
  if (!NVMeTCPInfo) return Error::New("failed to WaitForNVMeTCPConnect because nvmeTCPInfo is nil");
  auto lock = newLock();
  if (!lock) return lock.error();
  LockGuard guard(*lock);
  Error err;
  for (int r = 0; r < maxRetries; r++) {
    err = loadNVMeDeviceInfoWithoutLock(NVMeTCPInfo->TransportAddress, NVMeTCPInfo->TransportServiceID,
                                        NVMeTCPInfo->SubsystemNQN);
    if (!err) return {};
    std::this_thread::sleep_for(retryInterval);
  }
  return err;
}

// The opposite wait: it ends when the load fails with the error that means no valid NVMe device
// was found. Other load errors prove nothing about the device, so they lead to another try.
support::Error Initiator::WaitForNVMeTCPTargetDisconnect(int maxRetries, support::Duration retryInterval) {
  if (!NVMeTCPInfo) return Error::New("failed to WaitForNVMeTCPTargetDisconnect because nvmeTCPInfo is nil");
  auto lock = newLock();
  if (!lock) return lock.error();
  LockGuard guard(*lock);
  Error last;
  for (int r = 0; r < maxRetries; r++) {
    last = loadNVMeDeviceInfoWithoutLock(NVMeTCPInfo->TransportAddress, NVMeTCPInfo->TransportServiceID,
                                         NVMeTCPInfo->SubsystemNQN);
    if (types::ErrorIsValidNvmeDeviceNotFound(last)) return {};
    std::this_thread::sleep_for(retryInterval);
  }
  // With no tries asked for, nothing was checked and there is no failure to report.
  if (maxRetries <= 0) return {};
  // Every try still found the device (or could not tell): the caller must not take it as gone.
  std::string text = fmt::format("NVMe-oF device of initiator {} is still present after {} * {} retries", Name, maxRetries,
                                 support::FormatDuration(retryInterval));
  return last ? Error::Wrap(text, last) : Error::New(text);
}

// ---- the linear device ----

std::string Initiator::getDmDevicePath() const {
  // For the name "vol1" this gives /dev/mapper/vol1, the node that dmsetup create makes for a
  // device of that name.
  return (std::filesystem::path("/dev/mapper") / Name).lexically_normal().string();
}

// Maps the whole source one to one under the initiator's name and records the new device as
// Export. dev_->Source must be filled in first.
support::Error Initiator::createLinearDmDevice() {
  if (!dev_) return Error::New("found nil device for linear dm device creation");
  std::string sourcePath = "/dev/" + dev_->Source.Name;
  auto size = util::GetDeviceSectorSize(sourcePath, *executor_);
  if (!size) return size.error();
  // The fields are start, length, target type, backing device and offset in it. A 1 GiB source has
  // 2097152 sectors of 512 bytes, so the table reads "0 2097152 linear /dev/nvme0n1 0".
  std::string table = fmt::format("0 {} linear {} 0", *size, sourcePath);
  logger_.Info(fmt::format("Creating linear dm device with table '{}'", table));
  if (auto err = util::DmsetupCreate(Name, table, *executor_)) return err;
  std::string node = getDmDevicePath();
  // The node may appear a moment after dmsetup returns, and the device numbers can be read once it
  // is there.
  if (auto err = validateDiskCreation(node, kValidateDiskCreationTimeout)) return err;
  auto numbers = util::GetDeviceNumbers(node, *executor_);
  if (!numbers) return numbers.error();
  dev_->Export = {.Name = Name, .Major = numbers->first, .Minor = numbers->second};
  return {};
}

// timeout is a number of tries with one second between them. A failed check counts like a missing
// node and leads to another try.
support::Error Initiator::validateDiskCreation(const std::string& path, int timeout) {
  for (int i = 0; i < timeout; i++) {
    auto blk = util::IsBlockDevice(path);
    if (blk && *blk) return {};
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return Error::New(fmt::format("failed to validate device {} creation", path));
}

// Loads a table for the current source into the existing device. The new table takes effect when
// the device is resumed, so this is one step of a swap and not a complete one.
support::Error Initiator::reloadLinearDmDevice() {
  if (!dev_) return Error::New("found nil device for linear dm device creation");
  std::string sourcePath = "/dev/" + dev_->Source.Name;
  auto out = executor_->Execute({}, "blockdev", {"--getsize", sourcePath}, util::kCmdTimeout);
  if (out.err) return out.err;
  std::string text(support::TrimSpace(out.output));
  int64_t size = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
  // The whole output must be a number. For "2097152x" the parse stops at the x, so p falls short
  // of the end and the call fails before a wrong length reaches the table.
  if (ec != std::errc() || p != text.data() + text.size()) {
    return Error::New(fmt::format("strconv.ParseInt: parsing \"{}\": invalid syntax", text));
  }
  std::string table = fmt::format("0 {} linear {} 0", size, sourcePath);
  logger_.Info(fmt::format("Reloading linear dm device with table '{}'", table));
  if (auto err = util::DmsetupReload(Name, table, *executor_)) return err;
  auto numbers = util::GetDeviceNumbers(getDmDevicePath(), *executor_);
  if (!numbers) return numbers.error();
  dev_->Export = {.Name = Name, .Major = numbers->first, .Minor = numbers->second};
  return {};
}

// Moves a linear device that is in use to the new source while its users keep it open. The order
// is fixed: suspending holds back new I/O, reloading stages the table, and resuming switches to
// it. A failed reload returns without a resume, so the device stays suspended.
support::Error Initiator::replaceDmDeviceTarget() {
  auto suspended = IsSuspended();
  if (!suspended) {
    return Error::Wrap(fmt::format("failed to check if linear dm device is suspended for initiator {}", Name), suspended.error());
  }
  if (!*suspended) {
    // The first argument skips the flush, because outstanding I/O might never finish on an old
    // source that is gone. The second keeps filesystem synchronization on.
    if (auto err = suspendLinearDmDevice(true, false)) {
      return Error::Wrap(fmt::format("failed to suspend linear dm device for initiator {}", Name), err);
    }
  }
  if (auto err = reloadLinearDmDevice()) return Error::Wrap(fmt::format("failed to reload linear dm device for initiator {}", Name), err);
  if (auto err = resumeLinearDmDevice()) return Error::Wrap(fmt::format("failed to resume linear dm device for initiator {}", Name), err);
  return {};
}

support::Error Initiator::suspendLinearDmDevice(bool noflush, bool nolockfs) {
  logger_.Info("Suspending linear dm device");
  return util::DmsetupSuspend(Name, noflush, nolockfs, *executor_);
}

support::Error Initiator::resumeLinearDmDevice() {
  logger_.Info("Resuming linear dm device");
  return util::DmsetupResume(Name, *executor_);
}

// Looks for the mapper node first, so a device that does not exist gives an ENOENT error that
// notExist can recognize, instead of a dmsetup failure text.
support::Error Initiator::removeLinearDmDevice(bool force, bool deferred) {
  std::string node = getDmDevicePath();
  struct stat st;
  if (stat(node.c_str(), &st) != 0) return support::ErrnoError("stat " + node, errno);
  logger_.Info("Removing linear dm device");
  return util::DmsetupRemove(Name, force, deferred, *executor_);
}

// Takes no lock, as Suspend and replaceDmDeviceTarget call it within a locked operation. A device
// missing from the list is an error, so it is not mistaken for a running one.
support::Result<bool> Initiator::IsSuspended() {
  auto infos = util::DmsetupInfo(Name, *executor_);
  if (!infos) return infos.error();
  for (const auto& i : *infos) {
    if (i.Name == Name) return i.Suspended;
  }
  return Error::New(fmt::format("failed to find linear dm device {}", Name));
}

support::Error Initiator::Suspend(bool noflush, bool nolockfs) {
  auto lock = newLock();
  if (!lock) return lock.error();
  LockGuard guard(*lock);
  auto suspended = IsSuspended();
  if (!suspended) {
    return Error::Wrap(fmt::format("failed to check if linear dm device is suspended for NVMe-oF initiator {}", Name),
                       suspended.error());
  }
  // An already suspended device counts as success, so repeated calls are allowed. The flags of a
  // second call then have no effect.
  if (!*suspended) {
    if (auto err = suspendLinearDmDevice(noflush, nolockfs)) {
      return Error::Wrap(fmt::format("failed to suspend linear dm device for NVMe-oF initiator {}", Name), err);
    }
  }
  return {};
}

// Resumes without checking the state first. If a table was loaded by ReloadDmDevice, this is the
// call that puts it to use.
support::Error Initiator::Resume() {
  auto lock = newLock();
  if (!lock) return lock.error();
  LockGuard guard(*lock);
  if (auto err = resumeLinearDmDevice()) {
    return Error::Wrap(fmt::format("failed to resume linear dm device for NVMe-oF initiator {}", Name), err);
  }
  return {};
}

support::Error Initiator::ReloadDmDevice() {
  auto lock = newLock();
  if (!lock) return lock.error();
  LockGuard guard(*lock);
  return reloadLinearDmDevice();
}

// ---- the endpoint ----

support::Result<bool> Initiator::isEndpointExist() {
  struct stat st;
  if (stat(Endpoint.c_str(), &st) == 0) return true;
  // A missing node is a normal answer. Other failures, such as a denied access, are returned as
  // errors, since they do not show whether the node exists.
  if (errno == ENOENT) return false;
  return support::ErrnoError("stat " + Endpoint, errno);
}

// Makes the endpoint node from the current dev_, so the export must be decided before this call.
// isUp_ changes after success alone, and GetEndpoint depends on it.
support::Error Initiator::makeEndpoint() {
  if (auto err = util::DuplicateDevice(dev_.get(), Endpoint)) return Error::Wrap("failed to duplicate device", err);
  isUp_ = true;
  return {};
}

support::Error Initiator::removeEndpoint() {
  if (Endpoint.empty()) return {};
  if (auto err = util::RemoveDevice(Endpoint)) return err;
  // The device record goes with the endpoint, so a start has to load or detect the source again
  // before it sets up the linear device.
  dev_.reset();
  isUp_ = false;
  return {};
}

// ---- accessors ----

std::string Initiator::GetControllerName() const { return NVMeTCPInfo ? NVMeTCPInfo->ControllerName : ""; }
std::string Initiator::GetNamespaceName() const { return NVMeTCPInfo ? NVMeTCPInfo->NamespaceName : ""; }
std::string Initiator::GetTransportAddress() const { return NVMeTCPInfo ? NVMeTCPInfo->TransportAddress : ""; }
std::string Initiator::GetTransportServiceID() const { return NVMeTCPInfo ? NVMeTCPInfo->TransportServiceID : ""; }
// Empty until the endpoint was made or loaded by this object, even though the path itself is known
// from the name.
std::string Initiator::GetEndpoint() const { return isUp_ ? Endpoint : ""; }

}  // namespace ferrowick::initiator
