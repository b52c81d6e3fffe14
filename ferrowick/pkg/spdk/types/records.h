// The result records of the SPDK target's JSON-RPC methods, with SPDK's own JSON keys. Each record's
// keys, order and left-out rules are declared once, in its table at the end of this file; the
// command line prints these records through the same tables.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "ferrowick/pkg/spdk/types/kinds.h"
#include "ferrowick/pkg/spdk/types/record.h"

namespace ferrowick::spdk::types {

// Which protection checks are switched on for a bdev whose blocks carry DIF data: the reference
// tag, the application tag and the guard CRC. BdevInfoBasic holds this record in an optional, so
// an answer without the object stays apart from one whose three flags are false.
struct EnabledDifCheckTypes {
  bool Reftag = false;
  bool Apptag = false;
  bool Guard = false;
};

// Rates per second set on a bdev. In SPDK a 0 stands for no limit, so a default record reads as an
// unlimited bdev, not as a blocked one. The Rw members cap reads and writes together;
// RMbytesPerSec and WMbytesPerSec cap one direction.
struct AssignedRateLimits {
  uint64_t RwIosPerSec = 0;
  uint64_t RwMbytesPerSec = 0;
  uint64_t RMbytesPerSec = 0;
  uint64_t WMbytesPerSec = 0;
};

struct SupportedIoTypes {
  bool Read = false;
  bool Write = false;
  bool Unmap = false;
  bool WriteZeroes = false;
  bool Flush = false;
  bool Reset = false;
  bool Compare = false;
  bool CompareAndWrite = false;
  bool Abort = false;
  bool NvmeAdmin = false;
  bool NvmeIo = false;
};

struct MemoryDomain {
  std::string DmaDeviceID;
  int32_t DmaDeviceType = 0;
};

// The part of a bdev's description that doesn't depend on its driver; BdevInfo inherits it and
// adds the driver's part. Some members bear the name of their own type, such as
// AssignedRateLimits. There the types:: prefix is needed: once the member is declared, the bare
// name inside the struct means the member, and compilers reject a name that changes its meaning
// halfway through a class.
struct BdevInfoBasic {
  std::string Name;
  types::List<std::string> Aliases;
  types::BdevProductName ProductName;
  uint32_t BlockSize = 0;
  // Capacity in bytes is BlockSize times NumBlocks: 4096 times 262144 is 1073741824, or 1 GiB. As
  // NumBlocks is a uint64_t, the product is computed in 64 bits although BlockSize has 32.
  uint64_t NumBlocks = 0;
  std::string UUID;
  std::string CreationTime;
  // SPDK reports the metadata and DIF members for bdevs whose blocks carry metadata. The plain
  // members of this group can't record that a key was absent: MdSize 0 looks the same whether the
  // key was missing or held 0. EnabledDifCheckTypes, being optional, can tell the two apart.
  uint32_t MdSize = 0;
  bool MdInterleave = false;
  uint32_t DifType = 0;
  bool DifIsHeadOfMd = false;
  std::optional<types::EnabledDifCheckTypes> EnabledDifCheckTypes;
  types::AssignedRateLimits AssignedRateLimits;
  bool Claimed = false;
  // Belongs with Claimed: it says how a claimed bdev is held, so read Claimed first.
  types::ClaimType ClaimType;
  bool Zoned = false;
  // The three zone members have a meaning when Zoned is true; SPDK doesn't send them for an
  // ordinary bdev, and they then stay 0.
  uint64_t ZoneSize = 0;
  uint64_t MaxOpenZones = 0;
  uint64_t OptimalOpenZones = 0;
  types::SupportedIoTypes SupportedIoTypes;
  types::List<types::MemoryDomain> MemoryDomains;
};

struct BdevDriverSpecificAio {
  std::string FileName;
  bool ReadOnly = false;
  bool BlockSizeOverride = false;
};

// An lvol can be a snapshot, a clone or both at once, for instance a snapshot taken of a clone, so
// Snapshot and Clone are independent flags and not two values of one kind. BaseSnapshot names the
// parent of a clone, Clones the children of a snapshot.
struct BdevDriverSpecificLvol {
  std::string LvolStoreUUID;
  std::string BaseBdev;
  std::string BaseSnapshot;
  bool ThinProvision = false;
  // Clusters the lvol holds itself, not its nominal size; on a thin lvol the number grows as data
  // is written. Multiply by the lvstore's ClusterSize for bytes: 10 clusters of 4194304 bytes are
  // 40 MiB.
  uint64_t NumAllocatedClusters = 0;
  bool Snapshot = false;
  bool Clone = false;
  types::List<std::string> Clones;
  // A std::map keeps its keys sorted and unique, so walking the attributes gives them in byte
  // order of their names, not in the order in which they were set: "b" then "a" comes back as "a",
  // "b".
  std::map<std::string, std::string> Xattrs;
};

// One slot of a raid bdev. IsConfigured false marks a slot whose base bdev isn't in use, so check
// it before relying on the other members.
struct BaseBdev {
  std::string Name;
  std::string UUID;
  bool IsConfigured = false;
  // Counted in blocks, as is DataSize, not in bytes. With 512-byte blocks an offset of 2048 puts
  // the start of the raid data 1 MiB into the base bdev, leaving the space before it for the
  // superblock.
  uint64_t DataOffset = 0;
  uint64_t DataSize = 0;
};

struct BdevRaidInfo {
  std::string Name;
  uint32_t StripSizeKb = 0;
  std::string State;
  types::BdevRaidLevel RaidLevel;
  // The configured number of slots; the next two count the base bdevs found and those needed to
  // operate. A two-way mirror that lost one side can show 2 here and 1 discovered. The uint8_t
  // type holds up to 255, and a standard stream prints it as a character, so convert it to a wider
  // integer before streaming it.
  uint8_t NumBaseBdevs = 0;
  uint8_t NumBaseBdevsDiscovered = 0;
  uint8_t NumBaseBdevsOperational = 0;
  types::List<types::BaseBdev> BaseBdevsList;
  bool Superblock = false;
};

// Optional admin commands of the controller. These are integers and not bools since SPDK writes
// them as numbers: a supported command shows up as 1, not as true. Changing the type to bool would
// change the JSON form.
struct NvmeCtrlrOacs {
  uint32_t Firmware = 0;
  uint32_t Format = 0;
  uint32_t NsManage = 0;
  uint32_t Security = 0;
};

struct NvmeCtrlrData {
  bool AnaReporting = false;
  uint16_t Cntlid = 0;
  std::string FirmwareRevision;
  std::string ModelNumber;
  bool MultiCtrlr = false;
  types::NvmeCtrlrOacs Oacs;
  std::string SerialNumber;
  std::string Subnqn;
  std::string VendorID;
};

struct NvmeNsData {
  uint32_t ID = 0;
  bool CanShare = false;
  std::string AnaState;
};

// Names one NVMe endpoint. Results nest it under the key "trid", while the attach and detach
// requests inherit from it, so a key changed in its table changes both what is read from the
// target and what is sent to it.
struct NvmeTransportID {
  types::NvmeTransportType Trtype;
  types::NvmeAddressFamily Adrfam;
  std::string Traddr;
  std::string Trsvcid;
  std::string Subnqn;
};

struct NvmeVendorSpecific {
  std::string NvmeVersion;
};

// One path to an NVMe namespace. A multipath bdev has several, which is why the nvme member below
// is a list of these records and not a single one.
struct NvmeNamespaceInfo {
  std::string PciAddress;
  types::NvmeCtrlrData CtrlrData;
  types::NvmeNsData NsData;
  types::NvmeTransportID Trid;
  types::NvmeVendorSpecific VS;
};

// The nvme member of a bdev's driver_specific object.
using BdevDriverSpecificNvme = List<NvmeNamespaceInfo>;

// Holds the driver's own details under a key that names the driver. The members are separate
// optionals, so nothing in the type keeps two from being set at once; code that reads the record
// should test the member it needs. MpPolicy isn't a driver of its own: it sits beside Nvme and
// tells how I/O is spread over the paths listed there.
struct BdevDriverSpecific {
  std::optional<types::BdevDriverSpecificAio> Aio;
  std::optional<types::BdevDriverSpecificLvol> Lvol;
  std::optional<types::BdevRaidInfo> Raid;
  std::optional<types::BdevDriverSpecificNvme> Nvme;
  types::BdevNvmeMultipathPolicy MpPolicy;
};

// Still an aggregate despite the base class, so in brace initialization the first element is the
// BdevInfoBasic part and DriverSpecific comes after it. Designated initializers can't name the
// inherited members; set those by assignment.
struct BdevInfo : BdevInfoBasic {
  std::optional<types::BdevDriverSpecific> DriverSpecific;
};

// Running totals, not rates. For a rate, take two samples and divide the difference by the time
// between them, which the Ticks and TickRate of the enclosing BdevIostatResponse provide.
struct BdevStats {
  std::string Name;
  uint64_t BytesRead = 0;
  uint64_t NumReadOps = 0;
  uint64_t BytesWritten = 0;
  uint64_t NumWriteOps = 0;
  uint64_t BytesUnmapped = 0;
  uint64_t NumUnmapOps = 0;
  // Sum of the latencies of the finished reads, in ticks. Divide by NumReadOps for the mean and by
  // TickRate for seconds: 4000000 ticks over 100 reads are 40000 ticks each, which at 2000000000
  // ticks per second is 20 microseconds. A bdev without reads has NumReadOps 0, so test for that
  // before dividing. The write and unmap sums work the same way.
  uint64_t ReadLatencyTicks = 0;
  uint64_t WriteLatencyTicks = 0;
  uint64_t UnmapLatencyTicks = 0;
  uint64_t QueueDepth = 0;
  uint64_t IoTime = 0;
  uint64_t WeightedIoTime = 0;
};

// TickRate is ticks per second and Ticks the target's clock at the time of the answer. Two answers
// with Ticks 6000000000 and 2000000000 at a rate of 2000000000 lie 2 seconds apart. The clock
// starts anew with the target, so samples from before and after a restart can't be compared.
struct BdevIostatResponse {
  uint64_t TickRate = 0;
  uint64_t Ticks = 0;
  types::List<types::BdevStats> Bdevs;
};

// Sizes are counted in clusters and must be multiplied by ClusterSize: 256 free clusters of
// 4194304 bytes are 1 GiB. UUID stands before Name here but after it in LvolLvs; both are strings,
// so positional initialization with the two swapped still compiles.
struct LvstoreInfo {
  std::string UUID;
  std::string Name;
  std::string BaseBdev;
  uint64_t TotalDataClusters = 0;
  uint64_t FreeClusters = 0;
  uint64_t BlockSize = 0;
  uint64_t ClusterSize = 0;
};

struct LvolLvs {
  std::string Name;
  std::string UUID;
};

// Alias has the form lvstore name, slash, lvol name, whereas Name is the lvol's part alone and is
// unique just within its lvstore. IsEsnapClone marks a clone whose parent is a bdev outside the
// lvstore; IsDegraded tells that such an outside parent couldn't be opened.
struct LvolInfo {
  std::string Alias;
  std::string UUID;
  std::string Name;
  bool IsThinProvisioned = false;
  bool IsSnapshot = false;
  bool IsClone = false;
  bool IsEsnapClone = false;
  bool IsDegraded = false;
  types::LvolLvs Lvs;
};

// The answer to starting a shallow copy. The copy goes on in the background after the answer, so
// receiving an id doesn't mean that data has been copied; progress is reported as
// ShallowCopyStatus.
struct ShallowCopy {
  uint32_t OperationId = 0;
};

// A snapshot of a running copy, so the counters can differ at the next query. CopiedClusters 25
// with TotalClusters 100 means that a quarter has been copied. Guard against TotalClusters 0
// before working out a percentage.
struct ShallowCopyStatus {
  std::string State;
  uint64_t CopiedClusters = 0;
  uint64_t UnmappedClusters = 0;
  uint64_t TotalClusters = 0;
  std::string Error;
};

// Fragmap is kept in the encoded text form in which it arrives; neither the record nor its table
// unpacks it. The cluster counts are needed to read it, as they tell how many clusters it
// describes and how many bytes one cluster stands for.
struct BdevLvolFragmap {
  uint64_t ClusterSize = 0;
  uint64_t NumClusters = 0;
  uint64_t NumAllocatedClusters = 0;
  std::string Fragmap;
};

// The checksum uses the full 64 bits. JSON readers that turn numbers into doubles are exact up to
// 9007199254740992 and would turn 9007199254740993 into that same value, so such a reader can make
// two different checksums look equal.
struct BdevLvolSnapshotChecksum {
  uint64_t Checksum = 0;
};

// Carries its own cluster index, so an entry can be matched by index and needn't be found by its
// position in a list.
struct BdevLvolRangeChecksum {
  uint64_t ClusterIndex = 0;
  uint64_t Checksum = 0;
};

struct NvmeControllerHost {
  std::string Nqn;
  std::string Addr;
  std::string Svcid;
};

struct NvmeControllerInfo {
  std::string State;
  uint16_t Cntlid = 0;
  types::NvmeTransportID Trid;
  types::NvmeControllerHost Host;
};

// One named controller with its paths. Ctrlrs has an entry for each path, so the state of a
// multipath controller has to be gathered from the list; there is no combined state at this level.
struct BdevNvmeControllerInfo {
  std::string Name;
  types::List<types::NvmeControllerInfo> Ctrlrs;
};

struct NvmfTransport {
  types::NvmeTransportType Trtype;
  uint32_t MaxQueueDepth = 0;
  uint32_t MaxIoQpairsPerCtrlr = 0;
  uint32_t InCapsuleDataSize = 0;
  uint32_t MaxIoSize = 0;
  uint32_t IoUnitSize = 0;
  uint32_t MaxAqDepth = 0;
  uint32_t NumSharedBuffers = 0;
  uint32_t BufCacheSize = 0;
  uint32_t SockPriority = 0;
  uint32_t AbortTimeoutSec = 0;
  bool DifInsertOrStrip = false;
  bool Zcopy = false;
  bool C2HSuccess = false;
};

// Used in results and also as the nested address of NvmfSubsystemListenerRequest. Unlike
// NvmeTransportID it has no Subnqn, since the subsystem is already known from the record around
// it.
struct NvmfSubsystemListenAddress {
  types::NvmeTransportType Trtype;
  types::NvmeAddressFamily Adrfam;
  std::string Traddr;
  std::string Trsvcid;
};

struct NvmfSubsystemHost {
  std::string Nqn;
};

// Serves both as a list element in NvmfSubsystem and as the body of NvmfSubsystemAddNsRequest, so
// a change here alters a request too. NVMe namespace ids start at 1, which makes the default Nsid
// 0 usable as "no id chosen".
struct NvmfSubsystemNamespace {
  uint32_t Nsid = 0;
  std::string BdevName;
  std::string Nguid;
  std::string Eui64;
  std::string UUID;
  std::string Anagrpid;
  std::string PtplFile;
};

// When AllowAnyHost is true, access isn't limited to Hosts, so an empty Hosts list means "nobody"
// just when that flag is false. MinCntlid and MaxCntlid bound the controller ids that the
// subsystem hands out.
struct NvmfSubsystem {
  std::string Nqn;
  std::string Subtype;
  types::List<types::NvmfSubsystemListenAddress> ListenAddresses;
  bool AllowAnyHost = false;
  types::List<types::NvmfSubsystemHost> Hosts;
  std::string SerialNumber;
  std::string ModelNumber;
  uint32_t MaxNamespaces = 0;
  uint16_t MinCntlid = 0;
  uint16_t MaxCntlid = 0;
  types::List<types::NvmfSubsystemNamespace> Namespaces;
};

struct NvmfSubsystemListener {
  types::NvmfSubsystemListenAddress Address;
  types::NvmfSubsystemListenerAnaState AnaState;
};

// The member of key "ublk_device" (the host device path) is UblkDevicePath: C++ allows no member named after its record.
struct UblkDevice {
  std::string BdevName;
  int32_t ID = 0;
  int32_t NumQueues = 0;
  int32_t QueueDepth = 0;
  std::string UblkDevicePath;
};

// ---- JSON key tables ----

template <>
struct RecordFields<EnabledDifCheckTypes> {
  using R = EnabledDifCheckTypes;
  // A static constexpr data member is implicitly inline, so this header can be included by several
  // source files without duplicate definitions. The same holds for the other tables.
  static constexpr auto value = std::tuple{
      F("Reftag", "reftag", &R::Reftag),
      F("Apptag", "apptag", &R::Apptag),
      F("Guard", "guard", &R::Guard)};
};

// A specialization like this one has to be visible before code first uses RecordFields for its
// record, which is why the tables sit in the same header as the structs. A new struct member is
// unknown to the JSON side until it also gets an entry here.
template <>
struct RecordFields<AssignedRateLimits> {
  using R = AssignedRateLimits;
  static constexpr auto value = std::tuple{
      F("RwIosPerSec", "rw_ios_per_sec", &R::RwIosPerSec),
      F("RwMbytesPerSec", "rw_mbytes_per_sec", &R::RwMbytesPerSec),
      F("RMbytesPerSec", "r_mbytes_per_sec", &R::RMbytesPerSec),
      F("WMbytesPerSec", "w_mbytes_per_sec", &R::WMbytesPerSec)};
};

template <>
struct RecordFields<SupportedIoTypes> {
  using R = SupportedIoTypes;
  static constexpr auto value = std::tuple{
      F("Read", "read", &R::Read),
      F("Write", "write", &R::Write),
      F("Unmap", "unmap", &R::Unmap),
      F("WriteZeroes", "write_zeroes", &R::WriteZeroes),
      F("Flush", "flush", &R::Flush),
      F("Reset", "reset", &R::Reset),
      F("Compare", "compare", &R::Compare),
      F("CompareAndWrite", "compare_and_write", &R::CompareAndWrite),
      F("Abort", "abort", &R::Abort),
      F("NvmeAdmin", "nvme_admin", &R::NvmeAdmin),
      F("NvmeIo", "nvme_io", &R::NvmeIo)};
};

template <>
struct RecordFields<MemoryDomain> {
  using R = MemoryDomain;
  static constexpr auto value = std::tuple{
      F("DmaDeviceID", "dma_device_id", &R::DmaDeviceID),
      F("DmaDeviceType", "dma_device_type", &R::DmaDeviceType)};
};

template <>
struct RecordFields<BdevInfoBasic> {
  using R = BdevInfoBasic;
  // kOpt marks the members covered by the left-out rule. Entries without it, such as Claimed and
  // Zoned, appear even when false. Keep the entries in this sequence, as it is also the order of
  // the output.
  static constexpr auto value = std::tuple{
      F("Name", "name", &R::Name),
      F("Aliases", "aliases", &R::Aliases),
      F("ProductName", "product_name", &R::ProductName),
      F("BlockSize", "block_size", &R::BlockSize),
      F("NumBlocks", "num_blocks", &R::NumBlocks),
      F("UUID", "uuid", &R::UUID, kOpt),
      F("CreationTime", "creation_time", &R::CreationTime, kOpt),
      F("MdSize", "md_size", &R::MdSize, kOpt),
      F("MdInterleave", "md_interleave", &R::MdInterleave, kOpt),
      F("DifType", "dif_type", &R::DifType, kOpt),
      F("DifIsHeadOfMd", "dif_is_head_of_md", &R::DifIsHeadOfMd, kOpt),
      F("EnabledDifCheckTypes", "enabled_dif_check_types", &R::EnabledDifCheckTypes, kOpt),
      F("AssignedRateLimits", "assigned_rate_limits", &R::AssignedRateLimits),
      F("Claimed", "claimed", &R::Claimed),
      F("ClaimType", "claim_type", &R::ClaimType, kOpt),
      F("Zoned", "zoned", &R::Zoned),
      F("ZoneSize", "zone_size", &R::ZoneSize, kOpt),
      F("MaxOpenZones", "max_open_zones", &R::MaxOpenZones, kOpt),
      F("OptimalOpenZones", "optimal_open_zones", &R::OptimalOpenZones, kOpt),
      F("SupportedIoTypes", "supported_io_types", &R::SupportedIoTypes),
      F("MemoryDomains", "memory_domains", &R::MemoryDomains, kOpt)};
};

template <>
struct RecordFields<BdevDriverSpecificAio> {
  using R = BdevDriverSpecificAio;
  // The keys are written out by hand and can't be derived from the member names: FileName maps to
  // "filename" and ReadOnly to "readonly", without the underscore that BlockSizeOverride has in
  // its key.
  static constexpr auto value = std::tuple{
      F("FileName", "filename", &R::FileName),
      F("ReadOnly", "readonly", &R::ReadOnly),
      F("BlockSizeOverride", "block_size_override", &R::BlockSizeOverride)};
};

template <>
struct RecordFields<BdevDriverSpecificLvol> {
  using R = BdevDriverSpecificLvol;
  static constexpr auto value = std::tuple{
      F("LvolStoreUUID", "lvol_store_uuid", &R::LvolStoreUUID),
      F("BaseBdev", "base_bdev", &R::BaseBdev),
      F("BaseSnapshot", "base_snapshot", &R::BaseSnapshot, kOpt),
      F("ThinProvision", "thin_provision", &R::ThinProvision),
      F("NumAllocatedClusters", "num_allocated_clusters", &R::NumAllocatedClusters),
      F("Snapshot", "snapshot", &R::Snapshot),
      F("Clone", "clone", &R::Clone),
      F("Clones", "clones", &R::Clones, kOpt),
      F("Xattrs", "xattrs", &R::Xattrs, kOpt)};
};

template <>
struct RecordFields<BaseBdev> {
  using R = BaseBdev;
  static constexpr auto value = std::tuple{
      F("Name", "name", &R::Name),
      F("UUID", "uuid", &R::UUID),
      F("IsConfigured", "is_configured", &R::IsConfigured),
      F("DataOffset", "data_offset", &R::DataOffset),
      F("DataSize", "data_size", &R::DataSize)};
};

template <>
struct RecordFields<BdevRaidInfo> {
  using R = BdevRaidInfo;
  // Name carries kOpt because this record also appears inside a bdev's driver_specific object,
  // where the enclosing bdev already gives the name.
  static constexpr auto value = std::tuple{
      F("Name", "name", &R::Name, kOpt),
      F("StripSizeKb", "strip_size_kb", &R::StripSizeKb),
      F("State", "state", &R::State),
      F("RaidLevel", "raid_level", &R::RaidLevel),
      F("NumBaseBdevs", "num_base_bdevs", &R::NumBaseBdevs),
      F("NumBaseBdevsDiscovered", "num_base_bdevs_discovered", &R::NumBaseBdevsDiscovered),
      F("NumBaseBdevsOperational", "num_base_bdevs_operational", &R::NumBaseBdevsOperational, kOpt),
      F("BaseBdevsList", "base_bdevs_list", &R::BaseBdevsList),
      F("Superblock", "superblock", &R::Superblock)};
};

template <>
struct RecordFields<NvmeCtrlrOacs> {
  using R = NvmeCtrlrOacs;
  static constexpr auto value = std::tuple{
      F("Firmware", "firmware", &R::Firmware),
      F("Format", "format", &R::Format),
      F("NsManage", "ns_manage", &R::NsManage),
      F("Security", "security", &R::Security)};
};

template <>
struct RecordFields<NvmeCtrlrData> {
  using R = NvmeCtrlrData;
  static constexpr auto value = std::tuple{
      F("AnaReporting", "ana_reporting", &R::AnaReporting),
      F("Cntlid", "cntlid", &R::Cntlid),
      F("FirmwareRevision", "firmware_revision", &R::FirmwareRevision),
      F("ModelNumber", "model_number", &R::ModelNumber),
      F("MultiCtrlr", "multi_ctrlr", &R::MultiCtrlr),
      F("Oacs", "oacs", &R::Oacs),
      F("SerialNumber", "serial_number", &R::SerialNumber),
      F("Subnqn", "subnqn", &R::Subnqn),
      F("VendorID", "vendor_id", &R::VendorID)};
};

template <>
struct RecordFields<NvmeNsData> {
  using R = NvmeNsData;
  static constexpr auto value = std::tuple{
      F("ID", "id", &R::ID),
      F("CanShare", "can_share", &R::CanShare),
      F("AnaState", "ana_state", &R::AnaState, kOpt)};
};

template <>
struct RecordFields<NvmeTransportID> {
  using R = NvmeTransportID;
  // With kOpt on the whole table, an endpoint can be described in part: a PCIe address, for
  // example, has no service id, and an attach request needn't give a Subnqn.
  static constexpr auto value = std::tuple{
      F("Trtype", "trtype", &R::Trtype, kOpt),
      F("Adrfam", "adrfam", &R::Adrfam, kOpt),
      F("Traddr", "traddr", &R::Traddr, kOpt),
      F("Trsvcid", "trsvcid", &R::Trsvcid, kOpt),
      F("Subnqn", "subnqn", &R::Subnqn, kOpt)};
};

template <>
struct RecordFields<NvmeVendorSpecific> {
  using R = NvmeVendorSpecific;
  static constexpr auto value = std::tuple{
      F("NvmeVersion", "nvme_version", &R::NvmeVersion)};
};

template <>
struct RecordFields<NvmeNamespaceInfo> {
  using R = NvmeNamespaceInfo;
  // PciAddress is marked kOpt since a namespace reached over a network has no PCI address; such a
  // path is described by Trid alone.
  static constexpr auto value = std::tuple{
      F("PciAddress", "pci_address", &R::PciAddress, kOpt),
      F("CtrlrData", "ctrlr_data", &R::CtrlrData),
      F("NsData", "ns_data", &R::NsData),
      F("Trid", "trid", &R::Trid),
      F("VS", "vs", &R::VS)};
};

template <>
struct RecordFields<BdevDriverSpecific> {
  using R = BdevDriverSpecific;
  static constexpr auto value = std::tuple{
      F("Aio", "aio", &R::Aio, kOpt),
      F("Lvol", "lvol", &R::Lvol, kOpt),
      F("Raid", "raid", &R::Raid, kOpt),
      F("Nvme", "nvme", &R::Nvme, kOpt),
      F("MpPolicy", "mp_policy", &R::MpPolicy, kOpt)};
};

template <>
struct RecordFields<BdevInfo> {
  using R = BdevInfo;
  // The inherited members come in through the base's own table, so a key added to BdevInfoBasic
  // shows up here without a second entry. In SPDK's JSON they stand beside driver_specific in the
  // same object, not in an object of their own.
  static constexpr auto value = std::tuple{
      Embed<BdevInfoBasic>("BdevInfoBasic"),
      F("DriverSpecific", "driver_specific", &R::DriverSpecific)};
};

template <>
struct RecordFields<BdevStats> {
  using R = BdevStats;
  static constexpr auto value = std::tuple{
      F("Name", "name", &R::Name),
      F("BytesRead", "bytes_read", &R::BytesRead),
      F("NumReadOps", "num_read_ops", &R::NumReadOps),
      F("BytesWritten", "bytes_written", &R::BytesWritten),
      F("NumWriteOps", "num_write_ops", &R::NumWriteOps),
      F("BytesUnmapped", "bytes_unmapped", &R::BytesUnmapped),
      F("NumUnmapOps", "num_unmap_ops", &R::NumUnmapOps),
      F("ReadLatencyTicks", "read_latency_ticks", &R::ReadLatencyTicks),
      F("WriteLatencyTicks", "write_latency_ticks", &R::WriteLatencyTicks),
      F("UnmapLatencyTicks", "unmap_latency_ticks", &R::UnmapLatencyTicks),
      F("QueueDepth", "queue_depth", &R::QueueDepth),
      F("IoTime", "io_time", &R::IoTime),
      F("WeightedIoTime", "weighted_io_time", &R::WeightedIoTime)};
};

template <>
struct RecordFields<BdevIostatResponse> {
  using R = BdevIostatResponse;
  static constexpr auto value = std::tuple{
      F("TickRate", "tick_rate", &R::TickRate),
      F("Ticks", "ticks", &R::Ticks),
      F("Bdevs", "bdevs", &R::Bdevs)};
};

template <>
struct RecordFields<LvstoreInfo> {
  using R = LvstoreInfo;
  static constexpr auto value = std::tuple{
      F("UUID", "uuid", &R::UUID),
      F("Name", "name", &R::Name),
      F("BaseBdev", "base_bdev", &R::BaseBdev),
      F("TotalDataClusters", "total_data_clusters", &R::TotalDataClusters),
      F("FreeClusters", "free_clusters", &R::FreeClusters),
      F("BlockSize", "block_size", &R::BlockSize),
      F("ClusterSize", "cluster_size", &R::ClusterSize)};
};

template <>
struct RecordFields<LvolLvs> {
  using R = LvolLvs;
  static constexpr auto value = std::tuple{
      F("Name", "name", &R::Name),
      F("UUID", "uuid", &R::UUID)};
};

template <>
struct RecordFields<LvolInfo> {
  using R = LvolInfo;
  static constexpr auto value = std::tuple{
      F("Alias", "alias", &R::Alias),
      F("UUID", "uuid", &R::UUID),
      F("Name", "name", &R::Name),
      F("IsThinProvisioned", "is_thin_provisioned", &R::IsThinProvisioned),
      F("IsSnapshot", "is_snapshot", &R::IsSnapshot),
      F("IsClone", "is_clone", &R::IsClone),
      F("IsEsnapClone", "is_esnap_clone", &R::IsEsnapClone),
      F("IsDegraded", "is_degraded", &R::IsDegraded),
      F("Lvs", "lvs", &R::Lvs)};
};

template <>
struct RecordFields<ShallowCopy> {
  using R = ShallowCopy;
  static constexpr auto value = std::tuple{
      F("OperationId", "operation_id", &R::OperationId)};
};

template <>
struct RecordFields<ShallowCopyStatus> {
  using R = ShallowCopyStatus;
  static constexpr auto value = std::tuple{
      F("State", "state", &R::State),
      F("CopiedClusters", "copied_clusters", &R::CopiedClusters),
      F("UnmappedClusters", "unmapped_clusters", &R::UnmappedClusters, kOpt),
      F("TotalClusters", "total_clusters", &R::TotalClusters),
      F("Error", "error", &R::Error, kOpt)};
};

template <>
struct RecordFields<BdevLvolFragmap> {
  using R = BdevLvolFragmap;
  static constexpr auto value = std::tuple{
      F("ClusterSize", "cluster_size", &R::ClusterSize),
      F("NumClusters", "num_clusters", &R::NumClusters),
      F("NumAllocatedClusters", "num_allocated_clusters", &R::NumAllocatedClusters),
      F("Fragmap", "fragmap", &R::Fragmap)};
};

template <>
struct RecordFields<BdevLvolSnapshotChecksum> {
  using R = BdevLvolSnapshotChecksum;
  static constexpr auto value = std::tuple{
      F("Checksum", "checksum", &R::Checksum)};
};

template <>
struct RecordFields<BdevLvolRangeChecksum> {
  using R = BdevLvolRangeChecksum;
  static constexpr auto value = std::tuple{
      F("ClusterIndex", "cluster_index", &R::ClusterIndex),
      F("Checksum", "checksum", &R::Checksum)};
};

template <>
struct RecordFields<NvmeControllerHost> {
  using R = NvmeControllerHost;
  static constexpr auto value = std::tuple{
      F("Nqn", "nqn", &R::Nqn),
      F("Addr", "addr", &R::Addr),
      F("Svcid", "svcid", &R::Svcid)};
};

template <>
struct RecordFields<NvmeControllerInfo> {
  using R = NvmeControllerInfo;
  static constexpr auto value = std::tuple{
      F("State", "state", &R::State),
      F("Cntlid", "cntlid", &R::Cntlid),
      F("Trid", "trid", &R::Trid),
      F("Host", "host", &R::Host)};
};

template <>
struct RecordFields<BdevNvmeControllerInfo> {
  using R = BdevNvmeControllerInfo;
  static constexpr auto value = std::tuple{
      F("Name", "name", &R::Name),
      F("Ctrlrs", "ctrlrs", &R::Ctrlrs)};
};

template <>
struct RecordFields<NvmfTransport> {
  using R = NvmfTransport;
  static constexpr auto value = std::tuple{
      F("Trtype", "trtype", &R::Trtype),
      F("MaxQueueDepth", "max_queue_depth", &R::MaxQueueDepth),
      F("MaxIoQpairsPerCtrlr", "max_io_qpairs_per_ctrlr", &R::MaxIoQpairsPerCtrlr),
      F("InCapsuleDataSize", "in_capsule_data_size", &R::InCapsuleDataSize),
      F("MaxIoSize", "max_io_size", &R::MaxIoSize),
      F("IoUnitSize", "io_unit_size", &R::IoUnitSize),
      F("MaxAqDepth", "max_aq_depth", &R::MaxAqDepth),
      F("NumSharedBuffers", "num_shared_buffers", &R::NumSharedBuffers),
      F("BufCacheSize", "buf_cache_size", &R::BufCacheSize),
      F("SockPriority", "sock_priority", &R::SockPriority),
      F("AbortTimeoutSec", "abort_timeout_sec", &R::AbortTimeoutSec),
      F("DifInsertOrStrip", "dif_insert_or_strip", &R::DifInsertOrStrip),
      F("Zcopy", "zcopy", &R::Zcopy),
      F("C2HSuccess", "c2h_success", &R::C2HSuccess)};
};

template <>
struct RecordFields<NvmfSubsystemListenAddress> {
  using R = NvmfSubsystemListenAddress;
  static constexpr auto value = std::tuple{
      F("Trtype", "trtype", &R::Trtype),
      F("Adrfam", "adrfam", &R::Adrfam),
      F("Traddr", "traddr", &R::Traddr),
      F("Trsvcid", "trsvcid", &R::Trsvcid)};
};

template <>
struct RecordFields<NvmfSubsystemHost> {
  using R = NvmfSubsystemHost;
  static constexpr auto value = std::tuple{
      F("Nqn", "nqn", &R::Nqn)};
};

template <>
struct RecordFields<NvmfSubsystemNamespace> {
  using R = NvmfSubsystemNamespace;
  static constexpr auto value = std::tuple{
      F("Nsid", "nsid", &R::Nsid, kOpt),
      F("BdevName", "bdev_name", &R::BdevName),
      F("Nguid", "nguid", &R::Nguid, kOpt),
      F("Eui64", "eui64", &R::Eui64, kOpt),
      F("UUID", "uuid", &R::UUID, kOpt),
      F("Anagrpid", "anagrpid", &R::Anagrpid, kOpt),
      F("PtplFile", "ptpl_file", &R::PtplFile, kOpt)};
};

template <>
struct RecordFields<NvmfSubsystem> {
  using R = NvmfSubsystem;
  // The marked entries from SerialNumber to MaxCntlid describe a subsystem that serves namespaces.
  // The discovery subsystem, which SPDK lists along with the others, comes without them.
  static constexpr auto value = std::tuple{
      F("Nqn", "nqn", &R::Nqn),
      F("Subtype", "subtype", &R::Subtype),
      F("ListenAddresses", "listen_addresses", &R::ListenAddresses),
      F("AllowAnyHost", "allow_any_host", &R::AllowAnyHost),
      F("Hosts", "hosts", &R::Hosts),
      F("SerialNumber", "serial_number", &R::SerialNumber, kOpt),
      F("ModelNumber", "model_number", &R::ModelNumber, kOpt),
      F("MaxNamespaces", "max_namespaces", &R::MaxNamespaces, kOpt),
      F("MinCntlid", "min_cntlid", &R::MinCntlid, kOpt),
      F("MaxCntlid", "max_cntlid", &R::MaxCntlid, kOpt),
      F("Namespaces", "namespaces", &R::Namespaces)};
};

template <>
struct RecordFields<NvmfSubsystemListener> {
  using R = NvmfSubsystemListener;
  static constexpr auto value = std::tuple{
      F("Address", "address", &R::Address),
      F("AnaState", "ana_state", &R::AnaState)};
};

template <>
struct RecordFields<UblkDevice> {
  using R = UblkDevice;
  // The first string of the last entry follows the C++ member, the second is SPDK's key. The two
  // may differ freely, and this is where the renamed member is tied back to "ublk_device".
  static constexpr auto value = std::tuple{
      F("BdevName", "bdev_name", &R::BdevName),
      F("ID", "id", &R::ID),
      F("NumQueues", "num_queues", &R::NumQueues),
      F("QueueDepth", "queue_depth", &R::QueueDepth),
      F("UblkDevicePath", "ublk_device", &R::UblkDevicePath)};
};

}  // namespace ferrowick::spdk::types
