// The typed SPDK client: one Unix-socket connection to the SPDK target and one JSON-RPC client on
// it. Every call builds its request record, sends it (60 seconds, or 24 hours for the long volume
// operations), and decodes the answer. A failed call returns the transport's JSONClientError
// unchanged (ferrowick/pkg/jsonrpc/client.h) unless its comment says it wraps it. Any number of
// threads may use one client at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ferrowick/pkg/jsonrpc/client.h"
#include "ferrowick/pkg/spdk/types/types.h"
#include "support/error.h"

namespace ferrowick::spdk::client {

namespace types = ferrowick::spdk::types;
using support::Error;
using support::Result;
template <class T>
using List = types::List<T>;

// The socket of the SPDK target.
inline constexpr const char* kDefaultSocketPath = "/var/tmp/spdk.sock";

// One extended attribute given to BdevLvolSnapshot.
struct Xattr {
  std::string Name;
  std::string Value;
};

// The three results of AddDevice.
struct AddDeviceResult {
  std::string bdevAioName;
  std::string lvsName;
  std::string lvsUUID;
};

class Client {
 public:
  Client(int fd, std::shared_ptr<jsonrpc::Client> jsonCli) : conn_(fd), jsonCli_(std::move(jsonCli)) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Stops the JSON-RPC client's threads; the connection stays open unless Close ran.
  ~Client();

  // Closes the connection and returns that close's error.
  Error Close();

  jsonrpc::Client& JSONClient() { return *jsonCli_; }

  // ---- bdev, aio, lvstore, lvol ----
  Result<List<types::BdevInfo>> BdevGetBdevs(const std::string& name, uint64_t timeout);
  Result<std::string> BdevAioCreate(const std::string& filePath, const std::string& name, uint64_t blockSize);
  Result<bool> BdevAioDelete(const std::string& name);
  // Absent list (null) when no aio bdev is left.
  Result<List<types::BdevInfo>> BdevAioGet(const std::string& name, uint64_t timeout);
  Result<std::string> BdevLvolCreateLvstore(const std::string& bdevName, const std::string& lvsName, uint32_t clusterSize);
  Result<bool> BdevLvolDeleteLvstore(const std::string& lvsName, const std::string& uuid);
  Result<List<types::LvstoreInfo>> BdevLvolGetLvstore(const std::string& lvsName, const std::string& uuid);
  Result<List<types::LvolInfo>> BdevLvolGetLvols(const std::string& lvsName, const std::string& uuid);
  Result<bool> BdevLvolRenameLvstore(const std::string& oldName, const std::string& newName);
  Result<std::string> BdevLvolCreate(const std::string& lvstoreName, const std::string& lvstoreUUID,
                                     const std::string& lvolName, uint64_t sizeInMib,
                                     const types::BdevLvolClearMethod& clearMethod, bool thinProvision);
  Result<bool> BdevLvolSetXattr(const std::string& name, const std::string& xattrName, const std::string& xattrValue);
  Result<std::string> BdevLvolGetXattr(const std::string& name, const std::string& xattrName);
  Result<bool> BdevLvolDelete(const std::string& name);
  // Lvols the filter accepts, each with xattrs user_created, snapshot_timestamp and, for
  // snapshots, snapshot_checksum; an empty list when none.
  Result<List<types::BdevInfo>> BdevLvolGetWithFilter(const std::string& name, uint64_t timeout,
                                                      const std::function<bool(const types::BdevInfo&)>& filter);
  Result<List<types::BdevInfo>> BdevLvolGet(const std::string& name, uint64_t timeout);
  // Fails with "zero or multiple lvols with name %s found" unless exactly one lvol matches.
  Result<types::BdevInfo> BdevLvolGetByName(const std::string& name, uint64_t timeout);
  Result<std::string> BdevLvolSnapshot(const std::string& name, const std::string& snapshotName,
                                       const std::vector<Xattr>& xattrs);
  Result<std::string> BdevLvolClone(const std::string& snapshot, const std::string& cloneName);
  Result<std::string> BdevLvolCloneBdev(const std::string& bdev, const std::string& lvsName, const std::string& cloneName);
  Result<bool> BdevLvolDecoupleParent(const std::string& name);
  Result<bool> BdevLvolDetachParent(const std::string& name);
  Result<bool> BdevLvolSetParent(const std::string& lvol, const std::string& parent);
  Result<bool> BdevLvolResize(const std::string& name, uint64_t sizeInMib);
  Result<uint32_t> BdevLvolStartShallowCopy(const std::string& srcLvolName, const std::string& dstBdevName);
  Result<uint32_t> BdevLvolStartRangeShallowCopy(const std::string& srcLvolName, const std::string& dstBdevName,
                                                 const List<uint64_t>& clusters);
  Result<std::shared_ptr<types::ShallowCopyStatus>> BdevLvolCheckShallowCopy(uint32_t operationId);
  Result<std::shared_ptr<types::BdevLvolFragmap>> BdevLvolGetFragmap(const std::string& name, uint64_t offset, uint64_t size);
  Result<bool> BdevLvolRegisterSnapshotChecksum(const std::string& name);
  // The checksum in decimal.
  Result<std::string> BdevLvolGetSnapshotChecksum(const std::string& name);
  Result<bool> BdevLvolRegisterRangeChecksums(const std::string& name);
  Result<std::map<uint64_t, uint64_t>> BdevLvolGetRangeChecksums(const std::string& name, uint64_t clusterStartIndex,
                                                                 uint64_t clusterCount);
  Result<bool> BdevLvolStopSnapshotChecksum(const std::string& name);
  Result<bool> BdevLvolRename(const std::string& oldName, const std::string& newName);

  // ---- raid ----
  // strip_size_kb is sent as 0 unless the level is exactly "0", "raid0", "5f" or "raid5f".
  Result<bool> BdevRaidCreate(const std::string& name, const types::BdevRaidLevel& raidLevel, uint32_t stripSizeKb,
                              const List<std::string>& baseBdevs);
  Result<bool> BdevRaidDelete(const std::string& name);
  Result<List<types::BdevInfo>> BdevRaidGet(const std::string& name, uint64_t timeout);
  Result<List<types::BdevRaidInfo>> BdevRaidGetInfoByCategory(const types::BdevRaidCategory& category);
  Result<bool> BdevRaidRemoveBaseBdev(const std::string& name);
  Result<bool> BdevRaidGrowBaseBdev(const std::string& raidName, const std::string& baseBdevName);

  // ---- nvme ----
  Result<List<std::string>> BdevNvmeAttachController(const std::string& name, const std::string& subnqn,
                                                     const std::string& traddr, const std::string& trsvcid,
                                                     const types::NvmeTransportType& trtype,
                                                     const types::NvmeAddressFamily& adrfam, int32_t ctrlrLossTimeoutSec,
                                                     int32_t reconnectDelaySec, int32_t fastIOFailTimeoutSec,
                                                     const std::string& multipath);
  Result<bool> BdevNvmeDetachController(const std::string& name);
  Result<List<types::BdevNvmeControllerInfo>> BdevNvmeGetControllers(const std::string& name);
  Result<bool> BdevNvmeSetOptions(int32_t ctrlrLossTimeoutSec, int32_t reconnectDelaySec, int32_t fastIOFailTimeoutSec,
                                  int32_t transportAckTimeout, int32_t keepAliveTimeoutMs);
  Result<List<types::BdevInfo>> BdevNvmeGet(const std::string& name, uint64_t timeout);

  // ---- nvmf ----
  Result<bool> NvmfCreateTransport(const types::NvmeTransportType& trtype);
  // An answer of null gives an absent list, [] an empty one.
  Result<List<types::NvmfTransport>> NvmfGetTransports(const types::NvmeTransportType& trtype, const std::string& tgtName);
  Result<bool> NvmfCreateSubsystem(const std::string& nqn);
  Result<bool> NvmfDeleteSubsystem(const std::string& nqn, const std::string& targetName);
  Result<List<types::NvmfSubsystem>> NvmfGetSubsystems(const std::string& nqn, const std::string& tgtName);
  // The namespace id.
  Result<uint32_t> NvmfSubsystemAddNs(const std::string& nqn, const std::string& bdevName, const std::string& nguid);
  Result<bool> NvmfSubsystemRemoveNs(const std::string& nqn, uint32_t nsid);
  Result<List<types::NvmfSubsystemNamespace>> NvmfSubsystemsGetNss(const std::string& nqn, const std::string& bdevName,
                                                                   uint32_t nsid);
  Result<bool> NvmfSubsystemAddListener(const std::string& nqn, const std::string& traddr, const std::string& trsvcid,
                                        const types::NvmeTransportType& trtype, const types::NvmeAddressFamily& adrfam);
  Result<bool> NvmfSubsystemRemoveListener(const std::string& nqn, const std::string& traddr, const std::string& trsvcid,
                                           const types::NvmeTransportType& trtype, const types::NvmeAddressFamily& adrfam);
  Result<List<types::NvmfSubsystemListener>> NvmfSubsystemGetListeners(const std::string& nqn, const std::string& tgtName);

  // ---- log ----
  Result<bool> LogSetFlag(const std::string& flag);
  Result<bool> LogClearFlag(const std::string& flag);
  Result<std::map<std::string, bool>> LogGetFlags();
  Result<bool> LogSetLevel(const std::string& level);
  // The answer's text with its quotes and newlines trimmed, not decoded.
  Result<std::string> LogGetLevel();
  Result<bool> LogSetPrintLevel(const std::string& level);
  Result<std::string> LogGetPrintLevel();

  // ---- virtio, iostat ----
  Result<List<std::string>> BdevVirtioAttachController(const std::string& name, const std::string& trtype,
                                                       const std::string& traddr, const std::string& devType);
  Result<bool> BdevVirtioDetachController(const std::string& name);
  Result<std::shared_ptr<types::BdevIostatResponse>> BdevGetIostat(const std::string& name, bool perChannel);

  // ---- ublk: failures are wrapped ("failed to UblkStopDisk: : <cause>") and unwrap to the
  // JSONClientError ----
  Error UblkCreateTarget(const std::string& cpumask, bool disableUserCopy);
  Error UblkDestroyTarget();
  Result<List<types::UblkDevice>> UblkGetDisks(int32_t ublkID);
  Error UblkStartDisk(const std::string& bdevName, int32_t ublkId, int32_t queueDepth, int32_t numQueues);
  Error UblkRecoverDisk(const std::string& bdevName, int32_t ublkId);
  Error UblkStopDisk(int32_t ublkId);
  // The ublk_device of the disk with that id; "" when none has it.
  Result<std::string> FindUblkDevicePath(int32_t ublkID);

  // ---- composites: each stops at its first failure and undoes nothing ----
  Result<AddDeviceResult> AddDevice(const std::string& devicePath, const std::string& name, uint32_t clusterSize);
  Error DeleteDevice(const std::string& bdevAioName, const std::string& lvsName);
  Error StartExposeBdev(const std::string& nqn, const std::string& bdevName, const std::string& nguid,
                        const std::string& ip, const std::string& port);
  Error StopExposeBdev(const std::string& nqn);

 private:
  template <class Res, class Req>
  Result<Res> call(const char* method, const Req& req, bool longTimeout = false);

  int conn_;
  bool closed_ = false;
  std::shared_ptr<jsonrpc::Client> jsonCli_;
};

// Connects to /var/tmp/spdk.sock; a failure reads "error opening socket for spdk client: <cause>".
Result<std::shared_ptr<Client>> NewClient(const jsonrpc::Context& ctx);

namespace internal {
// NewClient on another socket path, for tests and benchmarks.
Result<std::shared_ptr<Client>> NewClientOnPath(const jsonrpc::Context& ctx, const std::string& socketPath);
// A client on an open connection, which the client then owns.
std::shared_ptr<Client> NewClientOnConn(const jsonrpc::Context& ctx, int fd);
}  // namespace internal

}  // namespace ferrowick::spdk::client
