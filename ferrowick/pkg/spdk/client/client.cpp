/*
 * Turns typed C++ calls into JSON-RPC requests to an SPDK target over one Unix socket and turns
 * the answers back into typed results. A method typically fills a request record and hands it to
 * the template call, which sends it and decodes the answer; the ones that need the raw text or a
 * wrapped error talk to jsonCli_ themselves. Several getters fetch a broad listing and filter it
 * on this side. The composites at the end chain these calls in an order that follows what depends
 * on what in the target. A Client holds its descriptor from set-up until its destructor, even
 * after Close.
 */
#include "ferrowick/pkg/spdk/client/client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

namespace ferrowick::spdk::client {

using namespace std::chrono_literals;

namespace {

template <class Req>
jsonrpc::Params toParams(const Req& r) {
  // The record is rendered twice, through ToJson and through Format, and both results go into one
  // Params value, so a record type needs both functions before call can take it.
  return jsonrpc::Params::Of(types::ToJson(r), types::Format(r));
}

// The last element of a path, trailing slashes dropped: "." for "", "/" for slashes only.
std::string pathBase(std::string p) {
  // Without this case an empty path would fall through to the last line and come back as ""
  // instead of ".".
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // The loop keeps at least one character, so "///" has shrunk to "/" here. Taking the text after
  // its last slash would give an empty name.
  if (p == "/") return "/";
  // For "/dev/sdb/" the loop leaves "/dev/sdb", the last slash is at 4, and the text from 5 on is
  // "sdb". A name without a slash, such as "disk0", is returned whole.
  auto i = p.rfind('/');
  return i == std::string::npos ? p : p.substr(i + 1);
}

// Trims every leading and trailing double quote and newline.
std::string trimQuotes(const std::string& s) {
  size_t b = s.find_first_not_of("\"\n");
  // Text made up only of quotes and newlines, or no text, ends here; going on would call substr
  // with npos, which throws.
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of("\"\n");
  // For the nine characters of "NOTICE" in quotes plus a newline, b is 1 and e is 6, so six
  // characters are kept. Quotes inside the text and spaces at its ends stay.
  return s.substr(b, e - b + 1);
}

// The kinds of bdev that a listing keeps, in the target's order.
List<types::BdevInfo> keepType(const List<types::BdevInfo>& all, std::string_view kind) {
  // The list starts out absent, not empty, and stays so when nothing matches. BdevAioGet passes
  // that on, while the raid and nvme getters turn it into an empty list.
  List<types::BdevInfo> out;
  for (const auto& b : all) {
    if (types::GetBdevType(b) == kind) out.push_back(b);
  }
  return out;
}

}  // namespace

// Every typed call: the request record as params, 60 seconds or 24 hours, the JSONClientError
// unchanged on failure, and the result decoded on success.
template <class Res, class Req>
Result<Res> Client::call(const char* method, const Req& req, bool longTimeout) {
  // This template is defined here and not in the header, so only code in this source file can use
  // it. A typed method written elsewhere would need the definition moved.
  auto bytes = longTimeout ? jsonCli_->SendCommandWithLongTimeout(method, toParams(req))
                           : jsonCli_->SendCommand(method, toParams(req));
  if (!bytes.ok()) return bytes.error();
  // A request can thus fail in two ways: with the error of the transport above, or with a decoding
  // error here when the target answered but the result does not fit Res.
  return types::DecodeResult<Res>(*bytes);
}

Client::~Client() {
  // The JSON-RPC client works on the same descriptor, so this object's reference to it is dropped
  // first. Closing first would free the number while that client could still use it, and another
  // open in the process could receive it.
  jsonCli_.reset();
  // Close leaves conn_ set, so this releases the descriptor either way: the socket, or the
  // /dev/null that Close has put on the same number.
  if (conn_ >= 0) ::close(conn_);
}

Error Client::Close() {
  // A negative descriptor means there is no connection, and closing nothing succeeds however often
  // it is asked.
  if (conn_ < 0) return Error();
  if (closed_) return Error::New("close unix: use of closed network connection");
  // Set before the shutdown, so a shutdown that fails is not tried again: the next Close gets the
  // "use of closed network connection" error.
  closed_ = true;
  Error err;
  // Shutdown ends both directions at once without giving up the descriptor number. ENOTCONN only
  // says that the socket is no longer connected, so it is not reported.
  if (::shutdown(conn_, SHUT_RDWR) < 0 && errno != ENOTCONN) err = support::ErrnoError("close unix", errno);
  // The reader may still poll the descriptor until its context ends; /dev/null takes its number so
  // that no other file can, and the destructor releases it.
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  // If /dev/null cannot be opened, the shut-down socket keeps the number until the destructor, and
  // err does not mention it.
  if (devnull >= 0) {
    ::dup2(devnull, conn_);
    ::close(devnull);
  }
  return err;
}

// ---- bdev, aio, lvstore, lvol ----

Result<List<types::BdevInfo>> Client::BdevGetBdevs(const std::string& name, uint64_t timeout) {
  // The timeout is a parameter for the target. It does not change how long this client waits for
  // the answer, which call decides.
  return call<List<types::BdevInfo>>("bdev_get_bdevs", types::BdevGetBdevsRequest{name, timeout});
}

Result<std::string> Client::BdevAioCreate(const std::string& filePath, const std::string& name, uint64_t blockSize) {
  // Records are filled by position, and here name comes before filePath, the reverse of the
  // parameters. Both are strings, so a swap would compile and only show up at the target.
  return call<std::string>("bdev_aio_create", types::BdevAioCreateRequest{name, filePath, blockSize});
}

Result<bool> Client::BdevAioDelete(const std::string& name) {
  return call<bool>("bdev_aio_delete", types::BdevAioDeleteRequest{name});
}

Result<List<types::BdevInfo>> Client::BdevAioGet(const std::string& name, uint64_t timeout) {
  auto all = BdevGetBdevs(name, timeout);
  if (!all.ok()) return all.error();
  return keepType(*all, types::BdevTypeAio);  // absent when none is left
}

Result<std::string> Client::BdevLvolCreateLvstore(const std::string& bdevName, const std::string& lvsName,
                                                  uint32_t clusterSize) {
  // Uses the long timeout. AddDevice takes the returned string as the UUID of the new lvstore.
  return call<std::string>("bdev_lvol_create_lvstore", types::BdevLvolCreateLvstoreRequest{bdevName, lvsName, clusterSize},
                           true);
}

Result<bool> Client::BdevLvolDeleteLvstore(const std::string& lvsName, const std::string& uuid) {
  // The record wants uuid before lvsName, while the parameters have the name first; the two
  // getters below turn the pair round in the same way.
  return call<bool>("bdev_lvol_delete_lvstore", types::BdevLvolDeleteLvstoreRequest{uuid, lvsName});
}

Result<List<types::LvstoreInfo>> Client::BdevLvolGetLvstore(const std::string& lvsName, const std::string& uuid) {
  return call<List<types::LvstoreInfo>>("bdev_lvol_get_lvstores", types::BdevLvolGetLvstoreRequest{uuid, lvsName});
}

Result<List<types::LvolInfo>> Client::BdevLvolGetLvols(const std::string& lvsName, const std::string& uuid) {
  // Shares the request record of BdevLvolGetLvstore, since both select by the same uuid and name
  // pair. A field added to that record for one method is sent by the other as well.
  return call<List<types::LvolInfo>>("bdev_lvol_get_lvols", types::BdevLvolGetLvstoreRequest{uuid, lvsName});
}

Result<bool> Client::BdevLvolRenameLvstore(const std::string& oldName, const std::string& newName) {
  return call<bool>("bdev_lvol_rename_lvstore", types::BdevLvolRenameLvstoreRequest{oldName, newName});
}

Result<std::string> Client::BdevLvolCreate(const std::string& lvstoreName, const std::string& lvstoreUUID,
                                           const std::string& lvolName, uint64_t sizeInMib,
                                           const types::BdevLvolClearMethod& clearMethod, bool thinProvision) {
  // An empty clearMethod is replaced by unmap, so the target is sent an explicit method in either
  // case. The lvstore name and UUID both go out as given, with no check here that one of them is
  // set.
  types::BdevLvolCreateRequest req{lvstoreName, lvstoreUUID, lvolName, sizeInMib,
                                   clearMethod.empty() ? std::string(types::BdevLvolClearMethodUnmap) : clearMethod,
                                   thinProvision};
  return call<std::string>("bdev_lvol_create", req);
}

Result<bool> Client::BdevLvolSetXattr(const std::string& name, const std::string& xattrName, const std::string& xattrValue) {
  return call<bool>("bdev_lvol_set_xattr", types::BdevLvolSetXattrRequest{name, xattrName, xattrValue});
}

Result<std::string> Client::BdevLvolGetXattr(const std::string& name, const std::string& xattrName) {
  return call<std::string>("bdev_lvol_get_xattr", types::BdevLvolGetXattrRequest{name, xattrName});
}

Result<bool> Client::BdevLvolDelete(const std::string& name) {
  return call<bool>("bdev_lvol_delete", types::BdevLvolDeleteRequest{name});
}

Result<List<types::BdevInfo>> Client::BdevLvolGetWithFilter(const std::string& name, uint64_t timeout,
                                                            const std::function<bool(const types::BdevInfo&)>& filter) {
  auto all = BdevGetBdevs(name, timeout);
  if (!all.ok()) return all.error();
  auto out = List<types::BdevInfo>::Empty();
  for (auto b : *all) {
    // The type is tested first because the filter and the line below may then count on a bdev that
    // is an lvol. The filter runs before the attributes are replaced, so it sees the xattrs of the
    // original listing.
    if (types::GetBdevType(b) != types::BdevTypeLvol || !filter(b)) continue;
    auto& lvol = *b.DriverSpecific->Lvol;
    // What the target listed as xattrs is replaced by the attributes read one by one.
    lvol.Xattrs.clear();
    // These reads cost extra round trips per lvol, made one after another. Ten lvols of which four
    // are snapshots take 1 listing, 20 attribute reads and 4 checksum reads, 25 requests in all.
    auto userCreated = BdevLvolGetXattr(b.Name, "user_created");
    // A failed read does not fail the listing. A missing user_created counts as "true", while the
    // other two attributes are left out of the map when they cannot be read.
    lvol.Xattrs["user_created"] = userCreated.ok() ? *userCreated : "true";
    if (auto ts = BdevLvolGetXattr(b.Name, "snapshot_timestamp"); ts.ok()) lvol.Xattrs["snapshot_timestamp"] = *ts;
    if (lvol.Snapshot) {
      // Asked for snapshots only. This read runs with the long timeout, so one slow checksum can
      // hold up the whole listing.
      if (auto sum = BdevLvolGetSnapshotChecksum(b.Name); sum.ok()) lvol.Xattrs["snapshot_checksum"] = *sum;
    }
    out.push_back(std::move(b));
  }
  return out;
}

Result<List<types::BdevInfo>> Client::BdevLvolGet(const std::string& name, uint64_t timeout) {
  return BdevLvolGetWithFilter(name, timeout, [](const types::BdevInfo&) { return true; });
}

Result<types::BdevInfo> Client::BdevLvolGetByName(const std::string& name, uint64_t timeout) {
  // Goes through the full lvol listing, so the single result carries the same replaced xattrs, at
  // the cost of the same extra requests.
  auto lvols = BdevLvolGet(name, timeout);
  if (!lvols.ok()) return lvols.error();
  // An empty listing and one with two lvols give the same message; an error from the target itself
  // has already been returned above, unchanged.
  if (lvols->size() != 1) return Error::New(fmt::format("zero or multiple lvols with name {} found", name));
  return (*lvols)[0];
}

Result<std::string> Client::BdevLvolSnapshot(const std::string& name, const std::string& snapshotName,
                                             const std::vector<Xattr>& xattrs) {
  types::BdevLvolSnapshotRequest req{name, snapshotName, {}};
  // A name given twice is sent once with its last value: {"a","1"} followed by {"a","2"} sends
  // a=2.
  for (const auto& x : xattrs) req.Xattrs[x.Name] = x.Value;
  return call<std::string>("bdev_lvol_snapshot", req);
}

Result<std::string> Client::BdevLvolClone(const std::string& snapshot, const std::string& cloneName) {
  return call<std::string>("bdev_lvol_clone", types::BdevLvolCloneRequest{snapshot, cloneName});
}

Result<std::string> Client::BdevLvolCloneBdev(const std::string& bdev, const std::string& lvsName,
                                              const std::string& cloneName) {
  return call<std::string>("bdev_lvol_clone_bdev", types::BdevLvolCloneBdevRequest{bdev, lvsName, cloneName});
}

Result<bool> Client::BdevLvolDecoupleParent(const std::string& name) {
  // Long timeout, as for the two parent operations below: a caller may be blocked here far longer
  // than the usual 60 seconds.
  return call<bool>("bdev_lvol_decouple_parent", types::BdevLvolDecoupleParentRequest{name}, true);
}

Result<bool> Client::BdevLvolDetachParent(const std::string& name) {
  return call<bool>("bdev_lvol_detach_parent", types::BdevLvolDetachParentRequest{name}, true);
}

Result<bool> Client::BdevLvolSetParent(const std::string& lvol, const std::string& parent) {
  return call<bool>("bdev_lvol_set_parent", types::BdevLvolSetParentRequest{lvol, parent}, true);
}

Result<bool> Client::BdevLvolResize(const std::string& name, uint64_t sizeInMib) {
  return call<bool>("bdev_lvol_resize", types::BdevLvolResizeRequest{name, sizeInMib});
}

Result<uint32_t> Client::BdevLvolStartShallowCopy(const std::string& srcLvolName, const std::string& dstBdevName) {
  // The answer only carries an operation id. The caller passes it to BdevLvolCheckShallowCopy to
  // follow the copy; the range variant below gives the same kind of id.
  auto r = call<types::ShallowCopy>("bdev_lvol_start_shallow_copy", types::BdevLvolShallowCopyRequest{srcLvolName, dstBdevName});
  if (!r.ok()) return r.error();
  return r->OperationId;
}

Result<uint32_t> Client::BdevLvolStartRangeShallowCopy(const std::string& srcLvolName, const std::string& dstBdevName,
                                                       const List<uint64_t>& clusters) {
  auto r = call<types::ShallowCopy>("bdev_lvol_start_range_shallow_copy",
                                    types::BdevLvolRangeShallowCopyRequest{srcLvolName, dstBdevName, clusters});
  if (!r.ok()) return r.error();
  return r->OperationId;
}

Result<std::shared_ptr<types::ShallowCopyStatus>> Client::BdevLvolCheckShallowCopy(uint32_t operationId) {
  // The record that decoded the start call's answer is the request here, so the operation id goes
  // back under the same field.
  auto r = call<types::ShallowCopyStatus>("bdev_lvol_check_shallow_copy", types::ShallowCopy{operationId});
  if (!r.ok()) return r.error();
  return std::make_shared<types::ShallowCopyStatus>(std::move(*r));
}

Result<std::shared_ptr<types::BdevLvolFragmap>> Client::BdevLvolGetFragmap(const std::string& name, uint64_t offset,
                                                                           uint64_t size) {
  auto r = call<types::BdevLvolFragmap>("bdev_lvol_get_fragmap", types::BdevLvolGetFragmapRequest{name, offset, size}, true);
  if (!r.ok()) return r.error();
  return std::make_shared<types::BdevLvolFragmap>(std::move(*r));
}

Result<bool> Client::BdevLvolRegisterSnapshotChecksum(const std::string& name) {
  return call<bool>("bdev_lvol_register_snapshot_checksum", types::BdevLvolRegisterSnapshotChecksumRequest{name}, true);
}

Result<std::string> Client::BdevLvolGetSnapshotChecksum(const std::string& name) {
  auto r = call<types::BdevLvolSnapshotChecksum>("bdev_lvol_get_snapshot_checksum",
                                                 types::BdevLvolGetSnapshotChecksumRequest{name}, true);
  if (!r.ok()) return r.error();
  // Decimal text, not a number, lets BdevLvolGetWithFilter store the checksum directly among the
  // string attributes.
  return std::to_string(r->Checksum);
}

Result<bool> Client::BdevLvolRegisterRangeChecksums(const std::string& name) {
  return call<bool>("bdev_lvol_register_snapshot_range_checksums", types::BdevLvolRegisterRangeChecksumsRequest{name}, true);
}

Result<std::map<uint64_t, uint64_t>> Client::BdevLvolGetRangeChecksums(const std::string& name, uint64_t clusterStartIndex,
                                                                       uint64_t clusterCount) {
  auto r = call<List<types::BdevLvolRangeChecksum>>(
      "bdev_lvol_get_snapshot_range_checksums",
      types::BdevLvolGetRangeChecksumsRequest{name, clusterStartIndex, clusterCount}, true);
  if (!r.ok()) return r.error();
  std::map<uint64_t, uint64_t> out;
  // Keyed by cluster index, the result is in ascending order whatever order the target used:
  // entries for clusters 7 and 5 come back as 5, 7. If an index is repeated, the last entry wins.
  for (const auto& c : *r) out[c.ClusterIndex] = c.Checksum;
  return out;
}

Result<bool> Client::BdevLvolStopSnapshotChecksum(const std::string& name) {
  return call<bool>("bdev_lvol_stop_snapshot_checksum", types::BdevLvolStopSnapshotChecksumRequest{name});
}

Result<bool> Client::BdevLvolRename(const std::string& oldName, const std::string& newName) {
  return call<bool>("bdev_lvol_rename", types::BdevLvolRenameRequest{oldName, newName}, true);
}

// ---- raid ----

Result<bool> Client::BdevRaidCreate(const std::string& name, const types::BdevRaidLevel& raidLevel, uint32_t stripSizeKb,
                                    const List<std::string>& baseBdevs) {
  // Only striped levels have a strip size; the others are sent 0.
  static const char* const striped[] = {"0", "raid0", "5f", "raid5f"};
  bool keep = false;
  // The comparison is exact. With a strip size of 64, "raid5f" sends 64, while "raid1" sends 0,
  // and so does "RAID0" because of its capitals.
  for (const char* l : striped) keep = keep || raidLevel == l;
  return call<bool>("bdev_raid_create", types::BdevRaidCreateRequest{name, raidLevel, keep ? stripSizeKb : 0, baseBdevs});
}

Result<bool> Client::BdevRaidDelete(const std::string& name) {
  return call<bool>("bdev_raid_delete", types::BdevRaidDeleteRequest{name});
}

Result<List<types::BdevInfo>> Client::BdevRaidGet(const std::string& name, uint64_t timeout) {
  auto all = BdevGetBdevs(name, timeout);
  if (!all.ok()) return all.error();
  auto out = List<types::BdevInfo>::Empty();
  for (auto& b : keepType(*all, types::BdevTypeRaid)) {
    // The name argument is written into the raid details of each entry as given, so callers read
    // the name they asked with. Only raid bdevs reach this line, which is why the Raid details can
    // be used directly.
    b.DriverSpecific->Raid->Name = name;
    out.push_back(std::move(b));
  }
  return out;
}

Result<List<types::BdevRaidInfo>> Client::BdevRaidGetInfoByCategory(const types::BdevRaidCategory& category) {
  return call<List<types::BdevRaidInfo>>("bdev_raid_get_bdevs", types::BdevRaidGetBdevsRequest{category});
}

Result<bool> Client::BdevRaidRemoveBaseBdev(const std::string& name) {
  return call<bool>("bdev_raid_remove_base_bdev", types::BdevRaidRemoveBaseBdevRequest{name});
}

Result<bool> Client::BdevRaidGrowBaseBdev(const std::string& raidName, const std::string& baseBdevName) {
  return call<bool>("bdev_raid_grow_base_bdev", types::BdevRaidGrowBaseBdevRequest{raidName, baseBdevName});
}

// ---- nvme ----

Result<List<std::string>> Client::BdevNvmeAttachController(const std::string& name, const std::string& subnqn,
                                                           const std::string& traddr, const std::string& trsvcid,
                                                           const types::NvmeTransportType& trtype,
                                                           const types::NvmeAddressFamily& adrfam,
                                                           int32_t ctrlrLossTimeoutSec, int32_t reconnectDelaySec,
                                                           int32_t fastIOFailTimeoutSec, const std::string& multipath) {
  // Filled field by field because the parameters come in another order than the record. Several
  // neighbours share a type, and by position two of them could be swapped unnoticed.
  types::BdevNvmeAttachControllerRequest req;
  req.Name = name;
  req.Trtype = trtype;
  req.Adrfam = adrfam;
  req.Traddr = traddr;
  req.Trsvcid = trsvcid;
  req.Subnqn = subnqn;
  req.CtrlrLossTimeoutSec = ctrlrLossTimeoutSec;
  req.ReconnectDelaySec = reconnectDelaySec;
  req.FastIOFailTimeoutSec = fastIOFailTimeoutSec;
  req.Multipath = multipath;
  return call<List<std::string>>("bdev_nvme_attach_controller", req);
}

Result<bool> Client::BdevNvmeDetachController(const std::string& name) {
  types::BdevNvmeDetachControllerRequest req;
  req.Name = name;
  return call<bool>("bdev_nvme_detach_controller", req);
}

Result<List<types::BdevNvmeControllerInfo>> Client::BdevNvmeGetControllers(const std::string& name) {
  return call<List<types::BdevNvmeControllerInfo>>("bdev_nvme_get_controllers", types::BdevNvmeGetControllersRequest{name});
}

Result<bool> Client::BdevNvmeSetOptions(int32_t ctrlrLossTimeoutSec, int32_t reconnectDelaySec, int32_t fastIOFailTimeoutSec,
                                        int32_t transportAckTimeout, int32_t keepAliveTimeoutMs) {
  return call<bool>("bdev_nvme_set_options",
                    types::BdevNvmeSetOptionsRequest{ctrlrLossTimeoutSec, reconnectDelaySec, fastIOFailTimeoutSec,
                                                     transportAckTimeout, keepAliveTimeoutMs});
}

Result<List<types::BdevInfo>> Client::BdevNvmeGet(const std::string& name, uint64_t timeout) {
  auto all = BdevGetBdevs(name, timeout);
  if (!all.ok()) return all.error();
  auto out = keepType(*all, types::BdevTypeNvme);
  // Makes the result an empty list when no nvme bdev is left, where BdevAioGet would return an
  // absent one.
  out.SetPresent();
  return out;
}

// ---- nvmf ----

Result<bool> Client::NvmfCreateTransport(const types::NvmeTransportType& trtype) {
  // An empty transport type means TCP here; NvmfGetTransports below sends an empty type as it is.
  return call<bool>("nvmf_create_transport",
                    types::NvmfCreateTransportRequest{trtype.empty() ? std::string(types::NvmeTransportTypeTCP) : trtype});
}

Result<List<types::NvmfTransport>> Client::NvmfGetTransports(const types::NvmeTransportType& trtype,
                                                             const std::string& tgtName) {
  return call<List<types::NvmfTransport>>("nvmf_get_transports", types::NvmfGetTransportRequest{tgtName, trtype});
}

Result<bool> Client::NvmfCreateSubsystem(const std::string& nqn) {
  types::NvmfCreateSubsystemRequest req;
  req.Nqn = nqn;
  // Hosts can then connect without being registered on the subsystem first. This client has no
  // call for registering one.
  req.AllowAnyHost = true;
  return call<bool>("nvmf_create_subsystem", req);
}

Result<bool> Client::NvmfDeleteSubsystem(const std::string& nqn, const std::string& targetName) {
  return call<bool>("nvmf_delete_subsystem", types::NvmfDeleteSubsystemRequest{nqn, targetName});
}

Result<List<types::NvmfSubsystem>> Client::NvmfGetSubsystems(const std::string& nqn, const std::string& tgtName) {
  return call<List<types::NvmfSubsystem>>("nvmf_get_subsystems", types::NvmfGetSubsystemsRequest{nqn, tgtName});
}

Result<uint32_t> Client::NvmfSubsystemAddNs(const std::string& nqn, const std::string& bdevName, const std::string& nguid) {
  types::NvmfSubsystemAddNsRequest req;
  req.Nqn = nqn;
  req.Namespace.BdevName = bdevName;
  req.Namespace.Nguid = nguid;
  return call<uint32_t>("nvmf_subsystem_add_ns", req);
}

Result<bool> Client::NvmfSubsystemRemoveNs(const std::string& nqn, uint32_t nsid) {
  return call<bool>("nvmf_subsystem_remove_ns", types::NvmfSubsystemRemoveNsRequest{nqn, nsid, ""});
}

Result<List<types::NvmfSubsystemNamespace>> Client::NvmfSubsystemsGetNss(const std::string& nqn, const std::string& bdevName,
                                                                         uint32_t nsid) {
  // The request carries none of the arguments. The subsystems are fetched broadly and matched
  // below, so an unknown nqn gives an empty list and not an error.
  auto subsystems = call<List<types::NvmfSubsystem>>("nvmf_get_subsystems", types::NvmfGetSubsystemsRequest{});
  if (!subsystems.ok()) return subsystems.error();
  auto out = List<types::NvmfSubsystemNamespace>::Empty();
  for (const auto& s : *subsystems) {
    if (s.Nqn != nqn) continue;
    for (const auto& ns : s.Namespaces) {
      // An nsid of 0 and an empty bdevName each act as a wildcard, which works for nsid because
      // NVMe does not give 0 to a namespace. With nsid 0 and "lvol1", the namespaces of this nqn
      // backed by lvol1 are kept; with nsid 2 as well, only number 2 among them.
      if ((nsid == 0 || nsid == ns.Nsid) && (bdevName.empty() || bdevName == ns.BdevName)) out.push_back(ns);
    }
  }
  return out;
}

static types::NvmfSubsystemListenerRequest listenerRequest(const std::string& nqn, const std::string& traddr,
                                                           const std::string& trsvcid,
                                                           const types::NvmeTransportType& trtype,
                                                           const types::NvmeAddressFamily& adrfam) {
  // Adding and removing build the address in this one place, so a listener is removed with the
  // same fields it was added with. The address record starts with the transport type and family,
  // unlike the parameters.
  return types::NvmfSubsystemListenerRequest{nqn, types::NvmfSubsystemListenAddress{trtype, adrfam, traddr, trsvcid}, ""};
}

Result<bool> Client::NvmfSubsystemAddListener(const std::string& nqn, const std::string& traddr, const std::string& trsvcid,
                                              const types::NvmeTransportType& trtype,
                                              const types::NvmeAddressFamily& adrfam) {
  return call<bool>("nvmf_subsystem_add_listener", listenerRequest(nqn, traddr, trsvcid, trtype, adrfam));
}

Result<bool> Client::NvmfSubsystemRemoveListener(const std::string& nqn, const std::string& traddr,
                                                 const std::string& trsvcid, const types::NvmeTransportType& trtype,
                                                 const types::NvmeAddressFamily& adrfam) {
  return call<bool>("nvmf_subsystem_remove_listener", listenerRequest(nqn, traddr, trsvcid, trtype, adrfam));
}

Result<List<types::NvmfSubsystemListener>> Client::NvmfSubsystemGetListeners(const std::string& nqn,
                                                                             const std::string& tgtName) {
  return call<List<types::NvmfSubsystemListener>>("nvmf_subsystem_get_listeners",
                                                  types::NvmfSubsystemGetListenersRequest{nqn, tgtName});
}

// ---- log ----

Result<bool> Client::LogSetFlag(const std::string& flag) { return call<bool>("log_set_flag", types::LogSetFlagRequest{flag}); }

Result<bool> Client::LogClearFlag(const std::string& flag) {
  return call<bool>("log_clear_flag", types::LogClearFlagRequest{flag});
}

Result<std::map<std::string, bool>> Client::LogGetFlags() {
  return call<std::map<std::string, bool>>("log_get_flags", types::LogGetFlagsRequest{});
}

Result<bool> Client::LogSetLevel(const std::string& level) {
  return call<bool>("log_set_level", types::LogSetLevelRequest{level});
}

Result<std::string> Client::LogGetLevel() {
  // Skips call because the text is trimmed, not decoded, so an answer of an unexpected shape is
  // returned as text and raises no error. LogGetPrintLevel works the same way.
  auto r = jsonCli_->SendCommand("log_get_level", toParams(types::LogGetLevelRequest{}));
  if (!r.ok()) return r.error();
  return trimQuotes(*r);
}

Result<bool> Client::LogSetPrintLevel(const std::string& level) {
  return call<bool>("log_set_print_level", types::LogSetPrintLevelRequest{level});
}

Result<std::string> Client::LogGetPrintLevel() {
  auto r = jsonCli_->SendCommand("log_get_print_level", toParams(types::LogGetPrintLevelRequest{}));
  if (!r.ok()) return r.error();
  return trimQuotes(*r);
}

// ---- virtio, iostat ----

Result<List<std::string>> Client::BdevVirtioAttachController(const std::string& name, const std::string& trtype,
                                                             const std::string& traddr, const std::string& devType) {
  auto r = jsonCli_->SendCommand("bdev_virtio_attach_controller",
                                 toParams(types::BdevVirtioAttachControllerRequest{name, trtype, traddr, devType}));
  if (!r.ok()) return r.error();
  auto disks = types::DecodeResult<List<std::string>>(*r);
  // Only a decoding failure is wrapped, with the raw answer in the message to show what did not
  // fit. A transport failure has already left unchanged above.
  if (!disks.ok()) return Error::Wrap(fmt::format("failed to unmarshal disks: {}", *r), disks.error());
  return disks;
}

Result<bool> Client::BdevVirtioDetachController(const std::string& name) {
  return call<bool>("bdev_virtio_detach_controller", types::BdevVirtioDetachControllerRequest{name});
}

Result<std::shared_ptr<types::BdevIostatResponse>> Client::BdevGetIostat(const std::string& name, bool perChannel) {
  auto r = jsonCli_->SendCommand("bdev_get_iostat", toParams(types::BdevIostatRequest{name, perChannel}));
  if (!r.ok()) return r.error();
  auto stats = types::DecodeResult<types::BdevIostatResponse>(*r);
  // As with the virtio attach, only the decoding error gets this prefix; the raw answer is not
  // included.
  if (!stats.ok()) return Error::Wrap("failed to parse bdev_get_iostat response", stats.error());
  return std::make_shared<types::BdevIostatResponse>(std::move(*stats));
}

// ---- ublk ----

namespace {
// "failed to UblkStopDisk: <result bytes>: <cause>", still unwrapping to the cause.
Error ublkFailure(std::string_view format, const std::string& bytes, const Error& cause) {
  // The format arrives at run time, so fmt cannot check it while compiling and needs fmt::runtime.
  // A malformed format string would throw here, on the failure path.
  return Error::Wrap(fmt::format(fmt::runtime(format), bytes), cause);
}

// A ublk call whose answer is not decoded.
Error ublkCall(jsonrpc::Client& c, const char* method, const jsonrpc::Params& params, std::string_view format) {
  // Success means that the target answered without an error. The value in the answer is not looked
  // at.
  auto r = c.SendCommand(method, params);
  if (!r.ok()) return ublkFailure(format, "", r.error());
  return Error();
}
}  // namespace

Error Client::UblkCreateTarget(const std::string& cpumask, bool disableUserCopy) {
  return ublkCall(*jsonCli_, "ublk_create_target", toParams(types::UblkCreateTargetRequest{cpumask, disableUserCopy}), "failed to UblkCreateTarget: {}");
}

Error Client::UblkDestroyTarget() {
  return ublkCall(*jsonCli_, "ublk_destroy_target", toParams(types::UblkDestroyTargetRequest{}), "failed to UblkDestroyTarget: {}");
}

Result<List<types::UblkDevice>> Client::UblkGetDisks(int32_t ublkID) {
  auto r = jsonCli_->SendCommand("ublk_get_disks", toParams(types::UblkGetDisksRequest{ublkID}));
  // Both failures share one prefix. A transport failure has no answer to show and leaves the place
  // empty, while the decoding failure below puts the raw answer there.
  if (!r.ok()) return ublkFailure("failed to create UblkGetDisks: {}", "", r.error());
  auto disks = types::DecodeResult<List<types::UblkDevice>>(*r);
  if (!disks.ok()) return ublkFailure("failed to create UblkGetDisks: {}", *r, disks.error());
  return disks;
}

Error Client::UblkStartDisk(const std::string& bdevName, int32_t ublkId, int32_t queueDepth, int32_t numQueues) {
  return ublkCall(*jsonCli_, "ublk_start_disk", toParams(types::UblkStartDiskRequest{bdevName, ublkId, queueDepth, numQueues}), "failed to UblkStartDisk: {}");
}

Error Client::UblkRecoverDisk(const std::string& bdevName, int32_t ublkId) {
  return ublkCall(*jsonCli_, "ublk_recover_disk", toParams(types::UblkRecoverDiskRequest{bdevName, ublkId}), "failed to UblkRecoverDisk: {}");
}

Error Client::UblkStopDisk(int32_t ublkId) {
  return ublkCall(*jsonCli_, "ublk_stop_disk", toParams(types::UblkStopDiskRequest{ublkId}), "failed to UblkStopDisk: {}");
}

Result<std::string> Client::FindUblkDevicePath(int32_t ublkID) {
  auto disks = UblkGetDisks(ublkID);
  if (!disks.ok()) return disks.error();
  std::string path;
  for (const auto& d : *disks) {
    // The id is checked again here, so other disks in the answer are passed over.
    if (d.ID != ublkID) continue;
    if (!path.empty()) return Error::New(fmt::format("found multiple ublk device with the id {}", ublkID));
    path = d.UblkDevicePath;
  }
  return path;
}

// ---- composites ----

Result<AddDeviceResult> Client::AddDevice(const std::string& devicePath, const std::string& name, uint32_t clusterSize) {
  // With an empty name, "/dev/sdb" gives "sdb", which serves as the name of the aio bdev and of a
  // newly created lvstore.
  std::string bdevName = name.empty() ? pathBase(devicePath) : name;
  if (auto r = BdevAioCreate(devicePath, bdevName, 4096); !r.ok()) return r.error();
  // Listed only after the aio bdev exists: SPDK examines a new bdev and loads an lvstore it finds
  // on it, and an earlier listing would miss that one.
  auto lvstores = BdevLvolGetLvstore("", "");
  if (!lvstores.ok()) return lvstores.error();
  std::string uuid;
  for (const auto& l : *lvstores) {
    if (l.BaseBdev == bdevName) {
      uuid = l.UUID;
      break;
    }
  }
  // An empty uuid means that no listed lvstore sits on this bdev. Creating one only then keeps an
  // existing lvstore, and the volumes in it, when a used device is added again.
  if (uuid.empty()) {
    auto created = BdevLvolCreateLvstore(bdevName, bdevName, clusterSize);
    if (!created.ok()) return created.error();
    uuid = *created;
  }
  return AddDeviceResult{bdevName, bdevName, uuid};
}

Error Client::DeleteDevice(const std::string& bdevAioName, const std::string& lvsName) {
  // The lvstore lies on the aio bdev, so it goes first. If that fails, the aio bdev is left in
  // place and the call can be repeated.
  if (auto r = BdevLvolDeleteLvstore(lvsName, ""); !r.ok()) return r.error();
  if (auto r = BdevAioDelete(bdevAioName); !r.ok()) return r.error();
  return Error();
}

Error Client::StartExposeBdev(const std::string& nqn, const std::string& bdevName, const std::string& nguid,
                              const std::string& ip, const std::string& port) {
  auto transports = NvmfGetTransports("", "");
  if (!transports.ok()) return transports.error();
  // Only a target that answers with an empty list gets a TCP transport; null is not empty.
  if (!transports->IsNull() && transports->empty()) {
    auto r = NvmfCreateTransport(std::string(types::NvmeTransportTypeTCP));
    // Another caller may create the transport between the listing and this call, so "already
    // exists" is as good as success. Other errors end the set-up.
    if (!r.ok() && !jsonrpc::IsJSONRPCRespErrorTransportTypeAlreadyExists(r.error())) return r.error();
  }
  if (auto r = NvmfCreateSubsystem(nqn); !r.ok()) return r.error();
  if (auto r = NvmfSubsystemAddNs(nqn, bdevName, nguid); !r.ok()) return r.error();
  // The listener comes last, so hosts can reach the subsystem only once its namespace is in place.
  // It also needs the TCP transport from the first step.
  if (auto r = NvmfSubsystemAddListener(nqn, ip, port, std::string(types::NvmeTransportTypeTCP),
                                        std::string(types::NvmeAddressFamilyIPv4));
      !r.ok())
    return r.error();
  return Error();
}

Error Client::StopExposeBdev(const std::string& nqn) {
  auto subsystems = NvmfGetSubsystems("", "");
  if (!subsystems.ok()) return subsystems.error();
  const types::NvmfSubsystem* found = nullptr;
  for (const auto& s : *subsystems) {
    if (s.Nqn == nqn) {
      found = &s;
      break;
    }
  }
  // An nqn that is not exposed counts as done, so a second call after a complete one succeeds.
  if (!found) return Error();
  auto listeners = NvmfSubsystemGetListeners(nqn, "");
  if (!listeners.ok()) return listeners.error();
  for (const auto& l : *listeners) {
    // Listeners go first, so no new host connects while the namespaces are taken away. The address
    // fields are sent back just as the target listed them.
    auto r = NvmfSubsystemRemoveListener(nqn, l.Address.Traddr, l.Address.Trsvcid, l.Address.Trtype, l.Address.Adrfam);
    if (!r.ok()) return r.error();
  }
  // found points into the subsystems list fetched at the start, so that list must stay alive and
  // unchanged until this loop ends.
  for (const auto& ns : found->Namespaces) {
    if (auto r = NvmfSubsystemRemoveNs(nqn, ns.Nsid); !r.ok()) return r.error();
  }
  if (auto r = NvmfDeleteSubsystem(nqn, ""); !r.ok()) return r.error();
  return Error();
}

// ---- set-up ----

Result<std::shared_ptr<Client>> NewClient(const jsonrpc::Context& ctx) { return internal::NewClientOnPath(ctx, kDefaultSocketPath); }

namespace internal {

Result<std::shared_ptr<Client>> NewClientOnPath(const jsonrpc::Context& ctx, const std::string& socketPath) {
  auto fail = [&](int err) {
    return Error::Wrap("error opening socket for spdk client",
                       support::ErrnoError(fmt::format("dial unix {}: connect", socketPath), err));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for a closing zero byte, which the zeroed addr supplies. On Linux
  // sun_path has 108 bytes, so 107 characters fit and 108 are refused with EINVAL before a socket
  // is opened.
  if (socketPath.size() >= sizeof addr.sun_path) return fail(EINVAL);
  std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno);
  int rc;
  do {
    // A signal that interrupts connect leads to another try and does not fail the set-up.
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    // errno is saved first because close may overwrite it, and the caller should see why connect
    // failed.
    int err = errno;
    ::close(fd);
    return fail(err);
  }
  return NewClientOnConn(ctx, fd);
}

std::shared_ptr<Client> NewClientOnConn(const jsonrpc::Context& ctx, int fd) {
  // Both objects get the same descriptor number: the JSON-RPC client to talk over it, the Client
  // to close it in the end. The caller must not close fd afterwards.
  return std::make_shared<Client>(fd, jsonrpc::NewClient(ctx, fd));
}

}  // namespace internal

}  // namespace ferrowick::spdk::client
