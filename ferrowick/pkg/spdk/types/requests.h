// The params records of the SPDK target's JSON-RPC methods. Methods whose params have the same
// shape share one record under several names.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "ferrowick/pkg/spdk/types/records.h"

namespace ferrowick::spdk::types {

// Requests without fields; they encode to {} and so travel as null params.
struct EmptyRequest {
};
using LogGetFlagsRequest = EmptyRequest;
using LogGetLevelRequest = EmptyRequest;
using LogGetPrintLevelRequest = EmptyRequest;
using UblkDestroyTargetRequest = EmptyRequest;

// The aliases below are the same type, not new ones, so overloads can't tell a delete from a
// detach by its params; the method name has to be chosen separately. A field added here would be
// sent by the methods behind every alias.
struct NameRequest {
  std::string Name;
};
using BdevAioDeleteRequest = NameRequest;
using BdevLvolDeleteRequest = NameRequest;
using BdevLvolDecoupleParentRequest = NameRequest;
using BdevLvolDetachParentRequest = NameRequest;
using BdevLvolRegisterSnapshotChecksumRequest = NameRequest;
using BdevLvolGetSnapshotChecksumRequest = NameRequest;
using BdevLvolRegisterRangeChecksumsRequest = NameRequest;
using BdevLvolStopSnapshotChecksumRequest = NameRequest;
using BdevRaidDeleteRequest = NameRequest;
using BdevRaidRemoveBaseBdevRequest = NameRequest;
using BdevVirtioDetachControllerRequest = NameRequest;

// An empty Name asks for the whole list. Timeout is in milliseconds and has an effect together
// with Name: the target then waits up to that long for the named bdev to appear, so 2000 allows it
// two seconds.
struct BdevGetBdevsRequest {
  std::string Name;
  uint64_t Timeout = 0;
};

// PerChannel asks for figures split by I/O channel, which SPDK grants for a single bdev, so set
// Name along with it.
struct BdevIostatRequest {
  std::string Name;
  bool PerChannel = false;
};

// Filename is a path on the machine where the SPDK target runs, not on the caller's. BlockSize is
// in bytes; when it is left out, the target takes the block size from the file or device itself.
struct BdevAioCreateRequest {
  std::string Name;
  std::string Filename;
  uint64_t BlockSize = 0;
};

struct BdevLvolCreateLvstoreRequest {
  std::string BdevName;
  std::string LvsName;
  // In bytes, unlike the SizeInMib members of the lvol requests: a 4 MiB cluster is 4194304, not
  // 4. The 32-bit type keeps the value below 4 GiB.
  uint32_t ClusterSz = 0;
};

// Two ways to name the same lvstore; SPDK refuses a request that gives both. With neither, a get
// lists the lvstores there are, while a delete is rejected for want of a target. The two methods
// share this type, so the type can't enforce that difference.
struct BdevLvolGetLvstoreRequest {
  std::string UUID;
  std::string LvsName;
};
using BdevLvolDeleteLvstoreRequest = BdevLvolGetLvstoreRequest;

struct BdevLvolRenameRequest {
  std::string OldName;
  std::string NewName;
};
using BdevLvolRenameLvstoreRequest = BdevLvolRenameRequest;

// The lvstore is named by LvsName or by UUID, one of the two. UUID is therefore that of the
// lvstore and not of the lvol to be created, whose id is chosen by the target.
struct BdevLvolCreateRequest {
  std::string LvsName;
  std::string UUID;
  std::string LvolName;
  // In mebibytes: 1024 asks for 1 GiB. The lvol can come out larger, as its size is rounded up to
  // whole clusters: 10 MiB with 4 MiB clusters takes 3 clusters, or 12 MiB.
  uint64_t SizeInMib = 0;
  types::BdevLvolClearMethod ClearMethod;
  bool ThinProvision = false;
};

struct BdevLvolSetXattrRequest {
  std::string Name;
  std::string XattrName;
  std::string XattrValue;
};

struct BdevLvolGetXattrRequest {
  std::string Name;
  std::string XattrName;
};

// Xattrs are written as part of taking the snapshot, so there is no moment at which the snapshot
// exists without them, as there would be with a separate set call afterwards.
struct BdevLvolSnapshotRequest {
  std::string LvolName;
  std::string SnapshotName;
  std::map<std::string, std::string> Xattrs;
};

struct BdevLvolCloneRequest {
  std::string SnapshotName;
  std::string CloneName;
};

// Clones a bdev that lies outside the lvstore, so LvsName must say where the clone goes.
// BdevLvolCloneRequest needs no such member because its clone lands in the lvstore of its
// snapshot.
struct BdevLvolCloneBdevRequest {
  std::string Bdev;
  std::string LvsName;
  std::string CloneName;
};

struct BdevLvolSetParentRequest {
  std::string LvolName;
  std::string ParentName;
};

// SizeInMib is the new total size, not the amount to add: to grow a 1024 MiB lvol by 512 MiB, send
// 1536.
struct BdevLvolResizeRequest {
  std::string Name;
  uint64_t SizeInMib = 0;
};

struct BdevLvolShallowCopyRequest {
  std::string SrcLvolName;
  std::string DstBdevName;
};

// Clusters lists cluster indexes, not byte offsets. With 4 MiB clusters, index 3 stands for the
// bytes from 12 MiB up to 16 MiB. The members before it match those of BdevLvolShallowCopyRequest,
// which copies without such a selection.
struct BdevLvolRangeShallowCopyRequest {
  std::string SrcLvolName;
  std::string DstBdevName;
  types::List<uint64_t> Clusters;
};

// Offset and Size are in bytes, while the answer, BdevLvolFragmap, counts in clusters; divide by
// its ClusterSize to go from one to the other. An offset of 8388608 with 4194304-byte clusters is
// cluster 2.
struct BdevLvolGetFragmapRequest {
  std::string Name;
  uint64_t Offset = 0;
  uint64_t Size = 0;
};

// A start and a count, not a start and an end: ClusterStartIndex 10 with ClusterCount 5 covers
// clusters 10 to 14. The next range then starts at 15, the sum of the two.
struct BdevLvolGetRangeChecksumsRequest {
  std::string Name;
  uint64_t ClusterStartIndex = 0;
  uint64_t ClusterCount = 0;
};

// StripSizeKb is in KiB and applies to striped levels; for raid1, which has no strips, leave it at
// 0. BaseBdevs gives the members by bdev name, and their order decides which slot each one takes.
struct BdevRaidCreateRequest {
  std::string Name;
  types::BdevRaidLevel RaidLevel;
  uint32_t StripSizeKb = 0;
  types::List<std::string> BaseBdevs;
};

struct BdevRaidGetBdevsRequest {
  types::BdevRaidCategory Category;
};

struct BdevRaidGrowBaseBdevRequest {
  std::string RaidName;
  std::string BaseName;
};

// Inherits the endpoint, so Traddr and the other address members are set directly on the request.
// Hostaddr and Hostsvcid are the local side of the connection, not a second target address; leave
// them empty to let the system choose.
struct BdevNvmeAttachControllerRequest : NvmeTransportID {
  std::string Name;
  std::string Hostaddr;
  std::string Hostsvcid;
  // Signed because SPDK takes -1 here to mean that it should go on reconnecting without end; 0
  // means no reconnecting. The three timeouts depend on each other: a nonzero value needs a
  // nonzero ReconnectDelaySec, and a finite one must not be smaller than that delay. With a limit
  // of 30 and a delay of 2, attempts come 2 seconds apart for up to 30 seconds.
  int32_t CtrlrLossTimeoutSec = 0;
  int32_t ReconnectDelaySec = 0;
  int32_t FastIOFailTimeoutSec = 0;
  std::string Multipath;
};

// With Name alone the whole controller is detached. Filling in the inherited address members
// narrows the request to the matching path, so on a multipath controller an address left empty by
// mistake removes more than intended.
struct BdevNvmeDetachControllerRequest : NvmeTransportID {
  std::string Name;
  std::string Hostaddr;
  std::string Hostsvcid;
};

// Has the same single member as NameRequest but can't be an alias of it: the name may be left out
// here to list the controllers, and that rule belongs to the table of the type.
struct BdevNvmeGetControllersRequest {
  std::string Name;
};

// Defaults for NVMe controllers in general, with no controller name. The three timeouts that
// BdevNvmeAttachControllerRequest also has can be set there for a single controller.
struct BdevNvmeSetOptionsRequest {
  int32_t CtrlrLossTimeoutSec = 0;
  int32_t ReconnectDelaySec = 0;
  int32_t FastIOFailTimeoutSec = 0;
  // For RDMA this is an exponent and not a time: the wait is 4.096 microseconds times 2 to this
  // power, so 10 gives about 4.2 milliseconds. The next member is in milliseconds, while the ones
  // before are in seconds.
  int32_t TransportAckTimeout = 0;
  int32_t KeepAliveTimeoutMs = 0;
};

struct NvmfCreateTransportRequest {
  types::NvmeTransportType Trtype;
};

struct NvmfGetTransportRequest {
  std::string TgtName;
  types::NvmeTransportType Trtype;
};

// TgtName picks one of several NVMe-oF targets in the same SPDK process; left out, it means the
// default one. The same holds for the other nvmf requests with this member.
struct NvmfCreateSubsystemRequest {
  std::string Nqn;
  std::string TgtName;
  std::string SerialNumber;
  std::string ModelNumber;
  bool AllowAnyHost = false;
  bool AnaReporting = false;
  uint32_t MaxNamespaces = 0;
  // Two targets that serve the same Nqn as paths to one volume need separate ranges, such as 1 to
  // 1000 and 1001 to 2000, or a host could meet the same controller id twice within one subsystem.
  uint16_t MinCntlid = 0;
  uint16_t MaxCntlid = 0;
};

struct NvmfDeleteSubsystemRequest {
  std::string Nqn;
  std::string TgtName;
};
using NvmfSubsystemGetListenersRequest = NvmfDeleteSubsystemRequest;

// Same members as NvmfDeleteSubsystemRequest, yet a type of its own, since here Nqn may be left
// out to list the subsystems. Merging the two would let a delete go out without its Nqn.
struct NvmfGetSubsystemsRequest {
  std::string Nqn;
  std::string TgtName;
};

// The namespace travels as a nested object, whereas NvmfSubsystemRemoveNsRequest puts Nsid at the
// top level. Leave Namespace.Nsid at 0 to let the target pick a free id, and keep the id it
// returns, as removal needs it.
struct NvmfSubsystemAddNsRequest {
  std::string Nqn;
  types::NvmfSubsystemNamespace Namespace;
  std::string TgtName;
};

struct NvmfSubsystemRemoveNsRequest {
  std::string Nqn;
  uint32_t Nsid = 0;
  std::string TgtName;
};

// Adding and removing share this shape, so the address used for removal should be filled in
// exactly as it was for adding; the listener is found by its address and has no id.
struct NvmfSubsystemListenerRequest {
  std::string Nqn;
  types::NvmfSubsystemListenAddress ListenAddress;
  std::string TgtName;
};
using NvmfSubsystemAddListenerRequest = NvmfSubsystemListenerRequest;
using NvmfSubsystemRemoveListenerRequest = NvmfSubsystemListenerRequest;

struct LogFlagRequest {
  std::string Flag;
};
using LogSetFlagRequest = LogFlagRequest;
using LogClearFlagRequest = LogFlagRequest;

struct LogLevelRequest {
  std::string Level;
};
using LogSetLevelRequest = LogLevelRequest;
using LogSetPrintLevelRequest = LogLevelRequest;

// Trtype is a plain string and not an NvmeTransportType, as virtio has transports of its own, such
// as "user" for a vhost-user socket. Traddr is then a socket path, or a PCI address for "pci".
struct BdevVirtioAttachControllerRequest {
  std::string Name;
  std::string Trtype;
  std::string Traddr;
  std::string DevType;
};

struct UblkCreateTargetRequest {
  // A CPU mask as text: "0x3" has bits 0 and 1 set and so selects cores 0 and 1.
  std::string Cpumask;
  bool DisableUserCopy = false;
};

// Device ids start at 0, so a request left at its default names a real device, the first one, and
// not "no device". Set UblkId on purpose before stopping a disk.
struct UblkIDRequest {
  int32_t UblkId = 0;
};
using UblkGetDisksRequest = UblkIDRequest;
using UblkStopDiskRequest = UblkIDRequest;

// QueueDepth comes before NumQueues here, but after it in the result record UblkDevice. Both are
// int32_t, so a positional list carried over from one to the other compiles with the values
// swapped: 128 and 4 mean depth 128 with 4 queues here, but 128 queues of depth 4 there.
struct UblkStartDiskRequest {
  std::string BdevName;
  int32_t UblkId = 0;
  int32_t QueueDepth = 0;
  int32_t NumQueues = 0;
};

// Takes no queue settings, since recovery picks up a device that the kernel still knows and that
// keeps the queues it was started with.
struct UblkRecoverDiskRequest {
  std::string BdevName;
  int32_t UblkId = 0;
};

// ---- JSON key tables ----

template <>
struct RecordFields<EmptyRequest> {
  using R = EmptyRequest;
  // The empty tuple is a complete table with zero entries, which gives the record its {} form.
  static constexpr auto value = std::tuple<>{};
};

template <>
struct RecordFields<NameRequest> {
  using R = NameRequest;
  static constexpr auto value = std::tuple{
      F("Name", "name", &R::Name)};
};

template <>
struct RecordFields<BdevGetBdevsRequest> {
  using R = BdevGetBdevsRequest;
  // If both entries are left out, the record encodes to {} just as EmptyRequest does.
  static constexpr auto value = std::tuple{
      F("Name", "name", &R::Name, kOpt),
      F("Timeout", "timeout", &R::Timeout, kOpt)};
};

template <>
struct RecordFields<BdevIostatRequest> {
  using R = BdevIostatRequest;
  static constexpr auto value = std::tuple{
      F("Name", "name", &R::Name, kOpt),
      F("PerChannel", "per_channel", &R::PerChannel, kOpt)};
};

template <>
struct RecordFields<BdevAioCreateRequest> {
  using R = BdevAioCreateRequest;
  static constexpr auto value = std::tuple{
      F("Name", "name", &R::Name),
      F("Filename", "filename", &R::Filename),
      F("BlockSize", "block_size", &R::BlockSize, kOpt)};
};

template <>
struct RecordFields<BdevLvolCreateLvstoreRequest> {
  using R = BdevLvolCreateLvstoreRequest;
  static constexpr auto value = std::tuple{
      F("BdevName", "bdev_name", &R::BdevName),
      F("LvsName", "lvs_name", &R::LvsName),
      F("ClusterSz", "cluster_sz", &R::ClusterSz, kOpt)};
};

template <>
struct RecordFields<BdevLvolGetLvstoreRequest> {
  using R = BdevLvolGetLvstoreRequest;
  static constexpr auto value = std::tuple{
      F("UUID", "uuid", &R::UUID, kOpt),
      F("LvsName", "lvs_name", &R::LvsName, kOpt)};
};

template <>
struct RecordFields<BdevLvolRenameRequest> {
  using R = BdevLvolRenameRequest;
  static constexpr auto value = std::tuple{
      F("OldName", "old_name", &R::OldName),
      F("NewName", "new_name", &R::NewName)};
};

template <>
struct RecordFields<BdevLvolCreateRequest> {
  using R = BdevLvolCreateRequest;
  static constexpr auto value = std::tuple{
      F("LvsName", "lvs_name", &R::LvsName, kOpt),
      F("UUID", "uuid", &R::UUID, kOpt),
      F("LvolName", "lvol_name", &R::LvolName),
      F("SizeInMib", "size_in_mib", &R::SizeInMib),
      F("ClearMethod", "clear_method", &R::ClearMethod, kOpt),
      F("ThinProvision", "thin_provision", &R::ThinProvision, kOpt)};
};

template <>
struct RecordFields<BdevLvolSetXattrRequest> {
  using R = BdevLvolSetXattrRequest;
  static constexpr auto value = std::tuple{
      F("Name", "name", &R::Name),
      F("XattrName", "xattr_name", &R::XattrName),
      F("XattrValue", "xattr_value", &R::XattrValue)};
};

template <>
struct RecordFields<BdevLvolGetXattrRequest> {
  using R = BdevLvolGetXattrRequest;
  static constexpr auto value = std::tuple{
      F("Name", "name", &R::Name),
      F("XattrName", "xattr_name", &R::XattrName)};
};

template <>
struct RecordFields<BdevLvolSnapshotRequest> {
  using R = BdevLvolSnapshotRequest;
  static constexpr auto value = std::tuple{
      F("LvolName", "lvol_name", &R::LvolName),
      F("SnapshotName", "snapshot_name", &R::SnapshotName),
      F("Xattrs", "xattrs", &R::Xattrs, kOpt)};
};

template <>
struct RecordFields<BdevLvolCloneRequest> {
  using R = BdevLvolCloneRequest;
  static constexpr auto value = std::tuple{
      F("SnapshotName", "snapshot_name", &R::SnapshotName),
      F("CloneName", "clone_name", &R::CloneName)};
};

template <>
struct RecordFields<BdevLvolCloneBdevRequest> {
  using R = BdevLvolCloneBdevRequest;
  static constexpr auto value = std::tuple{
      F("Bdev", "bdev", &R::Bdev),
      F("LvsName", "lvs_name", &R::LvsName),
      F("CloneName", "clone_name", &R::CloneName)};
};

template <>
struct RecordFields<BdevLvolSetParentRequest> {
  using R = BdevLvolSetParentRequest;
  static constexpr auto value = std::tuple{
      F("LvolName", "lvol_name", &R::LvolName),
      F("ParentName", "parent_name", &R::ParentName)};
};

template <>
struct RecordFields<BdevLvolResizeRequest> {
  using R = BdevLvolResizeRequest;
  static constexpr auto value = std::tuple{
      F("Name", "name", &R::Name),
      F("SizeInMib", "size_in_mib", &R::SizeInMib)};
};

template <>
struct RecordFields<BdevLvolShallowCopyRequest> {
  using R = BdevLvolShallowCopyRequest;
  static constexpr auto value = std::tuple{
      F("SrcLvolName", "src_lvol_name", &R::SrcLvolName),
      F("DstBdevName", "dst_bdev_name", &R::DstBdevName)};
};

template <>
struct RecordFields<BdevLvolRangeShallowCopyRequest> {
  using R = BdevLvolRangeShallowCopyRequest;
  static constexpr auto value = std::tuple{
      F("SrcLvolName", "src_lvol_name", &R::SrcLvolName),
      F("DstBdevName", "dst_bdev_name", &R::DstBdevName),
      F("Clusters", "clusters", &R::Clusters)};
};

template <>
struct RecordFields<BdevLvolGetFragmapRequest> {
  using R = BdevLvolGetFragmapRequest;
  static constexpr auto value = std::tuple{
      F("Name", "name", &R::Name),
      F("Offset", "offset", &R::Offset),
      F("Size", "size", &R::Size)};
};

template <>
struct RecordFields<BdevLvolGetRangeChecksumsRequest> {
  using R = BdevLvolGetRangeChecksumsRequest;
  static constexpr auto value = std::tuple{
      F("Name", "name", &R::Name),
      F("ClusterStartIndex", "cluster_start_index", &R::ClusterStartIndex),
      F("ClusterCount", "cluster_count", &R::ClusterCount)};
};

template <>
struct RecordFields<BdevRaidCreateRequest> {
  using R = BdevRaidCreateRequest;
  static constexpr auto value = std::tuple{
      F("Name", "name", &R::Name),
      F("RaidLevel", "raid_level", &R::RaidLevel),
      F("StripSizeKb", "strip_size_kb", &R::StripSizeKb),
      F("BaseBdevs", "base_bdevs", &R::BaseBdevs)};
};

template <>
struct RecordFields<BdevRaidGetBdevsRequest> {
  using R = BdevRaidGetBdevsRequest;
  static constexpr auto value = std::tuple{
      F("Category", "category", &R::Category)};
};

template <>
struct RecordFields<BdevRaidGrowBaseBdevRequest> {
  using R = BdevRaidGrowBaseBdevRequest;
  static constexpr auto value = std::tuple{
      F("RaidName", "raid_name", &R::RaidName),
      F("BaseName", "base_name", &R::BaseName)};
};

template <>
struct RecordFields<BdevNvmeAttachControllerRequest> {
  using R = BdevNvmeAttachControllerRequest;
  // The place of the Embed entry sets where the address keys go: after "name" and before
  // "hostaddr", at the same level as both. The timeouts below it carry no kOpt, so a 0 is sent as
  // a real setting and overrides the target's default.
  static constexpr auto value = std::tuple{
      F("Name", "name", &R::Name),
      Embed<NvmeTransportID>("NvmeTransportID"),
      F("Hostaddr", "hostaddr", &R::Hostaddr, kOpt),
      F("Hostsvcid", "hostsvcid", &R::Hostsvcid, kOpt),
      F("CtrlrLossTimeoutSec", "ctrlr_loss_timeout_sec", &R::CtrlrLossTimeoutSec),
      F("ReconnectDelaySec", "reconnect_delay_sec", &R::ReconnectDelaySec),
      F("FastIOFailTimeoutSec", "fast_io_fail_timeout_sec", &R::FastIOFailTimeoutSec),
      F("Multipath", "multipath", &R::Multipath, kOpt)};
};

template <>
struct RecordFields<BdevNvmeDetachControllerRequest> {
  using R = BdevNvmeDetachControllerRequest;
  static constexpr auto value = std::tuple{
      F("Name", "name", &R::Name),
      Embed<NvmeTransportID>("NvmeTransportID"),
      F("Hostaddr", "hostaddr", &R::Hostaddr, kOpt),
      F("Hostsvcid", "hostsvcid", &R::Hostsvcid, kOpt)};
};

template <>
struct RecordFields<BdevNvmeGetControllersRequest> {
  using R = BdevNvmeGetControllersRequest;
  static constexpr auto value = std::tuple{
      F("Name", "name", &R::Name, kOpt)};
};

template <>
struct RecordFields<BdevNvmeSetOptionsRequest> {
  using R = BdevNvmeSetOptionsRequest;
  // Without kOpt on these entries, the request sends the full set: a member left at 0 is sent as 0
  // and doesn't mean "keep the current value". Fill in the five together.
  static constexpr auto value = std::tuple{
      F("CtrlrLossTimeoutSec", "ctrlr_loss_timeout_sec", &R::CtrlrLossTimeoutSec),
      F("ReconnectDelaySec", "reconnect_delay_sec", &R::ReconnectDelaySec),
      F("FastIOFailTimeoutSec", "fast_io_fail_timeout_sec", &R::FastIOFailTimeoutSec),
      F("TransportAckTimeout", "transport_ack_timeout", &R::TransportAckTimeout),
      F("KeepAliveTimeoutMs", "keep_alive_timeout_ms", &R::KeepAliveTimeoutMs)};
};

template <>
struct RecordFields<NvmfCreateTransportRequest> {
  using R = NvmfCreateTransportRequest;
  static constexpr auto value = std::tuple{
      F("Trtype", "trtype", &R::Trtype)};
};

template <>
struct RecordFields<NvmfGetTransportRequest> {
  using R = NvmfGetTransportRequest;
  static constexpr auto value = std::tuple{
      F("TgtName", "tgt_name", &R::TgtName, kOpt),
      F("Trtype", "trtype", &R::Trtype, kOpt)};
};

template <>
struct RecordFields<NvmfCreateSubsystemRequest> {
  using R = NvmfCreateSubsystemRequest;
  static constexpr auto value = std::tuple{
      F("Nqn", "nqn", &R::Nqn),
      F("TgtName", "tgt_name", &R::TgtName, kOpt),
      F("SerialNumber", "serial_number", &R::SerialNumber, kOpt),
      F("ModelNumber", "model_number", &R::ModelNumber, kOpt),
      F("AllowAnyHost", "allow_any_host", &R::AllowAnyHost, kOpt),
      F("AnaReporting", "ana_reporting", &R::AnaReporting, kOpt),
      F("MaxNamespaces", "max_namespaces", &R::MaxNamespaces, kOpt),
      F("MinCntlid", "min_cntlid", &R::MinCntlid, kOpt),
      F("MaxCntlid", "max_cntlid", &R::MaxCntlid, kOpt)};
};

template <>
struct RecordFields<NvmfDeleteSubsystemRequest> {
  using R = NvmfDeleteSubsystemRequest;
  static constexpr auto value = std::tuple{
      F("Nqn", "nqn", &R::Nqn),
      F("TgtName", "tgt_name", &R::TgtName, kOpt)};
};

template <>
struct RecordFields<NvmfGetSubsystemsRequest> {
  using R = NvmfGetSubsystemsRequest;
  static constexpr auto value = std::tuple{
      F("Nqn", "nqn", &R::Nqn, kOpt),
      F("TgtName", "tgt_name", &R::TgtName, kOpt)};
};

template <>
struct RecordFields<NvmfSubsystemAddNsRequest> {
  using R = NvmfSubsystemAddNsRequest;
  static constexpr auto value = std::tuple{
      F("Nqn", "nqn", &R::Nqn),
      F("Namespace", "namespace", &R::Namespace),
      F("TgtName", "tgt_name", &R::TgtName, kOpt)};
};

template <>
struct RecordFields<NvmfSubsystemRemoveNsRequest> {
  using R = NvmfSubsystemRemoveNsRequest;
  static constexpr auto value = std::tuple{
      F("Nqn", "nqn", &R::Nqn),
      F("Nsid", "nsid", &R::Nsid),
      F("TgtName", "tgt_name", &R::TgtName, kOpt)};
};

template <>
struct RecordFields<NvmfSubsystemListenerRequest> {
  using R = NvmfSubsystemListenerRequest;
  static constexpr auto value = std::tuple{
      F("Nqn", "nqn", &R::Nqn),
      F("ListenAddress", "listen_address", &R::ListenAddress),
      F("TgtName", "tgt_name", &R::TgtName, kOpt)};
};

template <>
struct RecordFields<LogFlagRequest> {
  using R = LogFlagRequest;
  static constexpr auto value = std::tuple{
      F("Flag", "flag", &R::Flag)};
};

template <>
struct RecordFields<LogLevelRequest> {
  using R = LogLevelRequest;
  static constexpr auto value = std::tuple{
      F("Level", "level", &R::Level)};
};

template <>
struct RecordFields<BdevVirtioAttachControllerRequest> {
  using R = BdevVirtioAttachControllerRequest;
  static constexpr auto value = std::tuple{
      F("Name", "name", &R::Name),
      F("Trtype", "trtype", &R::Trtype),
      F("Traddr", "traddr", &R::Traddr),
      F("DevType", "dev_type", &R::DevType)};
};

template <>
struct RecordFields<UblkCreateTargetRequest> {
  using R = UblkCreateTargetRequest;
  // DisableUserCopy is sent even when false, so the params of this request hold at least one key.
  static constexpr auto value = std::tuple{
      F("Cpumask", "cpumask", &R::Cpumask, kOpt),
      F("DisableUserCopy", "disable_user_copy", &R::DisableUserCopy)};
};

template <>
struct RecordFields<UblkIDRequest> {
  using R = UblkIDRequest;
  static constexpr auto value = std::tuple{
      F("UblkId", "ublk_id", &R::UblkId)};
};

template <>
struct RecordFields<UblkStartDiskRequest> {
  using R = UblkStartDiskRequest;
  static constexpr auto value = std::tuple{
      F("BdevName", "bdev_name", &R::BdevName),
      F("UblkId", "ublk_id", &R::UblkId),
      F("QueueDepth", "queue_depth", &R::QueueDepth),
      F("NumQueues", "num_queues", &R::NumQueues)};
};

template <>
struct RecordFields<UblkRecoverDiskRequest> {
  using R = UblkRecoverDiskRequest;
  static constexpr auto value = std::tuple{
      F("BdevName", "bdev_name", &R::BdevName),
      F("UblkId", "ublk_id", &R::UblkId)};
};

}  // namespace ferrowick::spdk::types
