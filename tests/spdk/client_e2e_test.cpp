// The typed SPDK client against the stand-in target: every call with the exact request it sends,
// the composites, concurrency and the transport's faults.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "ferrowick/pkg/spdk/client/client.h"
#include "support/log.h"
#include "tests/spdk/logcapture.h"
#include "tests/spdk/standin.h"

using namespace std::chrono_literals;
using namespace ferrowick::spdk;
using client::Client;
using spdktest::StandIn;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

// Runs the typed client over a real Unix socket against a separate target process and compares
// what reaches that process with the expected text. Each test starts its own target, connects,
// makes a group of calls and then reads back the recorded requests. That read moves a mark, so a
// list of expected requests covers just the calls since the previous read, and the order of calls
// within a test matters. Later groups also build on the bdevs, stores and subsystems that earlier
// ones left in the target. A failure to connect or an unexpected error result becomes an
// exception, which ends that test. Faults are armed on the target's command line or through its
// control socket.
std::shared_ptr<Client> connect(const StandIn& s) {
  auto c = client::internal::NewClientOnPath(ferrowick::jsonrpc::Context::Background(), s.Socket());
  if (!c.ok()) throw std::runtime_error(c.error().Text());
  return *c;
}

// "method params" of each new request, params compact with the keys in the order sent.
std::vector<std::string> sent(StandIn& s) {
  std::vector<std::string> out;
  // NewRequests moves the mark on, so a bare call of this helper with the result dropped serves to
  // discard setup traffic before the next comparison.
  for (const auto& r : s.NewRequests()) {
    // ordered_json keeps the keys as they were sent; the plain json type sorts them, and the order
    // could then not be checked.
    auto j = nlohmann::ordered_json::parse(r);
    // A request without params and one with params null both come out as "method null", because
    // indexing a missing key here yields null.
    out.push_back(j["method"].get<std::string>() + " " + j["params"].dump());
  }
  return out;
}

// The path lies beside the target's own temporary directory, not in it, so the test that makes the
// file also removes it. The unnamed stream is destroyed at the end of its statement, so the text
// is flushed and closed before a target can be started on it.
std::string seedFile(const std::string& dir, const std::string& json) {
  std::string path = dir + "-seed.json";
  std::ofstream(path) << json;
  return path;
}

using spdktest::LogCapture;

// Six bdevs of 16384 blocks of 512 bytes, which is 8 MiB each. The bdev counts expected in the
// tests start from these six.
const char* kMallocs = R"({"malloc": [
  {"name": "Malloc0", "num_blocks": 16384, "block_size": 512}, {"name": "Malloc1", "num_blocks": 16384, "block_size": 512},
  {"name": "Malloc2", "num_blocks": 16384, "block_size": 512}, {"name": "Malloc3", "num_blocks": 16384, "block_size": 512},
  {"name": "Malloc4", "num_blocks": 16384, "block_size": 512}, {"name": "Malloc5", "num_blocks": 16384, "block_size": 512}]})";

// Unwraps a result by moving its value out, or throws the error text. The throw leaves the test
// body at the first failed call, so later steps don't run on state that was not set up.
template <class T>
T must(support::Result<T> r) {
  if (!r.ok()) throw std::runtime_error(r.error().Text());
  return std::move(*r);
}

}  // namespace

// One long scenario on shared target state: sdb carries the lvstore, sdc receives the shallow
// copies, and the lvols made early are renamed, cloned and deleted further down.
TEST(SpdkClient, BdevAioLvstoreAndLvolCalls) {
  // The process id keeps the seed files of test binaries running at the same time apart.
  std::string seed = seedFile("/tmp/spdk-e2e-lvol-" + std::to_string(::getpid()), kMallocs);
  StandIn s({"--state", seed});
  auto c = connect(s);

  EXPECT_EQ(must(c->BdevAioCreate("/dev/sdb", "sdb", 4096)), "sdb");
  // A block size of 0 is left out of the request, as the second expected line below shows; 4096 is
  // sent as given.
  EXPECT_EQ(must(c->BdevAioCreate("/dev/sdc", "sdc", 0)), "sdc");
  // The exact framing of a request.
  auto raw = s.Requests();
  // Stops here if a request is missing, since the lines below index both. Requests does not move
  // the mark, so the later comparison still sees these two.
  ASSERT_EQ(raw.size(), 2u);
  // The first id is not fixed, so it is read back and put into the expected text. What is checked
  // is that it lies below 10000 and that the next request uses the number after it.
  auto id = nlohmann::json::parse(raw[0])["id"].get<uint32_t>();
  EXPECT_LT(id, 10000u);
  // Compares whole bytes: tab indentation, key order and the final newline. The target's record is
  // split on a closing brace alone on its line, so this layout also matters to the test helper.
  EXPECT_EQ(raw[0], "{\n\t\"id\": " + std::to_string(id) +
                        ",\n\t\"jsonrpc\": \"2.0\",\n\t\"method\": \"bdev_aio_create\",\n\t\"params\": {\n\t\t\"name\": "
                        "\"sdb\",\n\t\t\"filename\": \"/dev/sdb\",\n\t\t\"block_size\": 4096\n\t}\n}\n");
  EXPECT_EQ(nlohmann::json::parse(raw[1])["id"].get<uint32_t>(), id + 1);
  EXPECT_THAT(sent(s), ElementsAre(R"(bdev_aio_create {"name":"sdb","filename":"/dev/sdb","block_size":4096})",
                                   R"(bdev_aio_create {"name":"sdc","filename":"/dev/sdc"})"));

  // Six seeded Malloc bdevs plus sdb and sdc.
  EXPECT_EQ(must(c->BdevGetBdevs("", 0)).size(), 8u);
  auto aio = must(c->BdevAioGet("sdb", 0));
  ASSERT_EQ(aio.size(), 1u);
  EXPECT_EQ(aio[0].DriverSpecific->Aio->FileName, "/dev/sdb");
  // Malloc0 exists but is not an aio bdev. The target is asked for it by name, and the typed
  // getter then returns a null list, not an error.
  EXPECT_TRUE(must(c->BdevAioGet("Malloc0", 0)).IsNull());
  EXPECT_THAT(sent(s), ElementsAre("bdev_get_bdevs null", R"(bdev_get_bdevs {"name":"sdb"})", R"(bdev_get_bdevs {"name":"Malloc0"})"));

  std::string lvsUUID = must(c->BdevLvolCreateLvstore("sdb", "lvs0", 0));
  // With both name and UUID empty the call sends null params and gets all stores; an empty
  // argument is not sent as an empty string.
  EXPECT_EQ(must(c->BdevLvolGetLvstore("", "")).size(), 1u);
  EXPECT_EQ(must(c->BdevLvolGetLvstore("lvs0", ""))[0].UUID, lvsUUID);
  EXPECT_TRUE(must(c->BdevLvolRenameLvstore("lvs0", "lvs1")));
  EXPECT_THAT(sent(s), ElementsAre(R"(bdev_lvol_create_lvstore {"bdev_name":"sdb","lvs_name":"lvs0"})",
                                   "bdev_lvol_get_lvstores null", R"(bdev_lvol_get_lvstores {"lvs_name":"lvs0"})",
                                   R"(bdev_lvol_rename_lvstore {"old_name":"lvs0","new_name":"lvs1"})"));

  // An empty clear method goes out as "unmap", and a thin_provision of false is left out.
  std::string v1 = must(c->BdevLvolCreate("lvs1", "", "v1", 8, "", false));
  // Here the store is addressed by UUID, so the request has a uuid key and no lvs_name. An
  // explicit clear method is passed through, and thin_provision appears because it is true.
  must(c->BdevLvolCreate("", lvsUUID, "v2", 8, "none", true));
  EXPECT_EQ(must(c->BdevLvolGetLvols("lvs1", "")).size(), 2u);
  EXPECT_TRUE(must(c->BdevLvolSetXattr("lvs1/v1", "user_created", "false")));
  EXPECT_EQ(must(c->BdevLvolGetXattr("lvs1/v1", "user_created")), "false");
  // The attribute key is given twice on purpose: the last value wins, so a single
  // snapshot_timestamp of "t1" is sent.
  std::string snap = must(c->BdevLvolSnapshot("lvs1/v1", "snap-max", {{"snapshot_timestamp", "t0"}, {"snapshot_timestamp", "t1"}}));
  // With no attributes the xattrs key is left out altogether, not sent as an empty object.
  must(c->BdevLvolSnapshot("lvs1/v2", "plain", {}));
  EXPECT_TRUE(must(c->BdevLvolRegisterSnapshotChecksum("lvs1/snap-max")));
  // The value is 2^64 - 59, too large for a signed 64-bit integer and not exact as a double, so it
  // must stay text all the way.
  EXPECT_EQ(must(c->BdevLvolGetSnapshotChecksum("lvs1/snap-max")), "18446744073709551557");
  EXPECT_THAT(sent(s),
              ElementsAre(R"(bdev_lvol_create {"lvs_name":"lvs1","lvol_name":"v1","size_in_mib":8,"clear_method":"unmap"})",
                          R"(bdev_lvol_create {"uuid":")" + lvsUUID +
                              R"(","lvol_name":"v2","size_in_mib":8,"clear_method":"none","thin_provision":true})",
                          R"(bdev_lvol_get_lvols {"lvs_name":"lvs1"})",
                          R"(bdev_lvol_set_xattr {"name":"lvs1/v1","xattr_name":"user_created","xattr_value":"false"})",
                          R"(bdev_lvol_get_xattr {"name":"lvs1/v1","xattr_name":"user_created"})",
                          R"(bdev_lvol_snapshot {"lvol_name":"lvs1/v1","snapshot_name":"snap-max","xattrs":{"snapshot_timestamp":"t1"}})",
                          R"(bdev_lvol_snapshot {"lvol_name":"lvs1/v2","snapshot_name":"plain"})",
                          R"(bdev_lvol_register_snapshot_checksum {"name":"lvs1/snap-max"})",
                          R"(bdev_lvol_get_snapshot_checksum {"name":"lvs1/snap-max"})"));

  // The lvol listing reads the attributes one by one and ignores what the target listed.
  auto lvols = must(c->BdevLvolGet("", 0));
  // v1, v2 and the two snapshots, snap-max and plain.
  ASSERT_EQ(lvols.size(), 4u);
  // Keyed by the first alias, which has the form "store/lvol", because the bdev's own name is not
  // the name given at creation.
  std::map<std::string, std::map<std::string, std::string>> xattrs;
  for (const auto& b : lvols) xattrs[b.Aliases[0]] = b.DriverSpecific->Lvol->Xattrs;
  EXPECT_EQ(xattrs["lvs1/v1"], (std::map<std::string, std::string>{{"user_created", "false"}}));
  // user_created was never set on v2 and still reads back as "true"; v1 shows that an explicit
  // "false" is kept.
  EXPECT_EQ(xattrs["lvs1/v2"], (std::map<std::string, std::string>{{"user_created", "true"}}));
  // The checksum registered above is listed among the attributes of snap-max. The snapshot "plain"
  // below has none registered, and its map has no entry for it.
  EXPECT_EQ(xattrs["lvs1/snap-max"], (std::map<std::string, std::string>{{"snapshot_checksum", "18446744073709551557"},
                                                                          {"snapshot_timestamp", "t1"},
                                                                          {"user_created", "true"}}));
  EXPECT_EQ(xattrs["lvs1/plain"], (std::map<std::string, std::string>{{"user_created", "true"}}));
  auto listing = sent(s);
  EXPECT_EQ(listing.front(), "bdev_get_bdevs null");
  // Four lvols are listed, but the checksum is asked for twice: once for each snapshot, and not
  // for v1 and v2.
  EXPECT_EQ(std::count_if(listing.begin(), listing.end(), [](auto& l) { return l.rfind("bdev_lvol_get_snapshot_checksum", 0) == 0; }), 2);

  // The lookup takes the alias and yields the bdev name that the create call returned.
  EXPECT_EQ(must(c->BdevLvolGetByName("lvs1/v1", 0)).Name, v1);
  // sdc exists but is no lvol, so the target answers normally and the client makes this error
  // itself. An unknown name, as in the next call, brings back the target's own no-such-device
  // error.
  auto zero = c->BdevLvolGetByName("sdc", 0);
  EXPECT_EQ(zero.error().Text(), "zero or multiple lvols with name sdc found");
  auto missing = c->BdevLvolGetByName("nope", 0);
  EXPECT_TRUE(ferrowick::jsonrpc::IsJSONRPCRespErrorNoSuchDevice(missing.error()));
  sent(s);

  must(c->BdevLvolClone("lvs1/snap-max", "c1"));
  // e1 is a clone of a plain bdev outside the store. It loses that parent below and then gets the
  // snapshot as its new one, so these steps must stay in order.
  must(c->BdevLvolCloneBdev("Malloc3", "lvs1", "e1"));
  EXPECT_TRUE(must(c->BdevLvolDecoupleParent("lvs1/c1")));
  EXPECT_TRUE(must(c->BdevLvolDetachParent("lvs1/e1")));
  EXPECT_TRUE(must(c->BdevLvolSetParent("lvs1/e1", "lvs1/snap-max")));
  EXPECT_TRUE(must(c->BdevLvolResize("lvs1/v2", 16)));
  EXPECT_THAT(sent(s), ElementsAre(R"(bdev_lvol_clone {"snapshot_name":"lvs1/snap-max","clone_name":"c1"})",
                                   R"(bdev_lvol_clone_bdev {"bdev":"Malloc3","lvs_name":"lvs1","clone_name":"e1"})",
                                   R"(bdev_lvol_decouple_parent {"name":"lvs1/c1"})",
                                   R"(bdev_lvol_detach_parent {"name":"lvs1/e1"})",
                                   R"(bdev_lvol_set_parent {"lvol_name":"lvs1/e1","parent_name":"lvs1/snap-max"})",
                                   R"(bdev_lvol_resize {"name":"lvs1/v2","size_in_mib":16})"));

  // The returned operation id is used by both checks and is put into the expected requests at the
  // end of the test.
  uint32_t op = must(c->BdevLvolStartShallowCopy("lvs1/snap-max", "sdc"));
  auto status = must(c->BdevLvolCheckShallowCopy(op));
  // The first check finds the copy running and the second finds it complete, with no wait between
  // them. Another check placed before this one would upset the pair.
  EXPECT_EQ(status->State, "in progress");
  EXPECT_EQ(must(c->BdevLvolCheckShallowCopy(op))->State, "complete");
  // The cluster list goes out as a JSON array in the order given, [0,1].
  must(c->BdevLvolStartRangeShallowCopy("lvs1/snap-max", "sdc", types::List<uint64_t>{0, 1}));
  auto frag = must(c->BdevLvolGetFragmap("lvs1/snap-max", 0, 0));
  EXPECT_EQ(frag->NumClusters, 2u);
  EXPECT_EQ(frag->Fragmap, "Aw==");
  EXPECT_TRUE(must(c->BdevLvolRegisterRangeChecksums("lvs1/snap-max")));
  // Arguments are the start index and the count, so 0 and 2 ask for clusters 0 and 1.
  auto sums = must(c->BdevLvolGetRangeChecksums("lvs1/snap-max", 0, 2));
  ASSERT_EQ(sums.size(), 2u);
  // Above 2^53 a double can no longer hold each integer, so a checksum of this size shows whether
  // 64-bit numbers are read as integers.
  EXPECT_GT(sums[1], uint64_t(1) << 53);
  EXPECT_TRUE(must(c->BdevLvolStopSnapshotChecksum("lvs1/snap-max")));
  // The old name is the full alias but the new one is bare, and the lvol is afterwards reached as
  // lvs1/v3.
  EXPECT_TRUE(must(c->BdevLvolRename("lvs1/v2", "v3")));
  EXPECT_TRUE(must(c->BdevLvolDelete("lvs1/v3")));
  // The store goes before the bdevs are touched. The empty UUID is left out, so the request names
  // the store by lvs_name alone.
  EXPECT_TRUE(must(c->BdevLvolDeleteLvstore("lvs1", "")));
  EXPECT_TRUE(must(c->BdevAioDelete("sdc")));
  EXPECT_THAT(sent(s),
              ElementsAre(R"(bdev_lvol_start_shallow_copy {"src_lvol_name":"lvs1/snap-max","dst_bdev_name":"sdc"})",
                          R"(bdev_lvol_check_shallow_copy {"operation_id":)" + std::to_string(op) + "}",
                          R"(bdev_lvol_check_shallow_copy {"operation_id":)" + std::to_string(op) + "}",
                          R"(bdev_lvol_start_range_shallow_copy {"src_lvol_name":"lvs1/snap-max","dst_bdev_name":"sdc","clusters":[0,1]})",
                          R"(bdev_lvol_get_fragmap {"name":"lvs1/snap-max","offset":0,"size":0})",
                          R"(bdev_lvol_register_snapshot_range_checksums {"name":"lvs1/snap-max"})",
                          R"(bdev_lvol_get_snapshot_range_checksums {"name":"lvs1/snap-max","cluster_start_index":0,"cluster_count":2})",
                          R"(bdev_lvol_stop_snapshot_checksum {"name":"lvs1/snap-max"})",
                          R"(bdev_lvol_rename {"old_name":"lvs1/v2","new_name":"v3"})",
                          R"(bdev_lvol_delete {"name":"lvs1/v3"})", R"(bdev_lvol_delete_lvstore {"lvs_name":"lvs1"})",
                          R"(bdev_aio_delete {"name":"sdc"})"));
  std::filesystem::remove(seed);
}

// The raids, the NVMe controller and the seeded bdevs share one target, and the total expected in
// the full listing depends on the changes made before it.
TEST(SpdkClient, RaidNvmeVirtioIostatCalls) {
  std::string seed = seedFile("/tmp/spdk-e2e-raid-" + std::to_string(::getpid()), kMallocs);
  StandIn s({"--state", seed});
  auto c = connect(s);

  // The strip size goes only with the striped levels, spelled exactly.
  EXPECT_TRUE(must(c->BdevRaidCreate("r1", "raid1", 64, {"Malloc0", "Malloc1"})));
  EXPECT_TRUE(must(c->BdevRaidCreate("r0", "raid0", 64, {"Malloc2", "Malloc3"})));
  // The level is compared case by case: "RAID0" is not taken as striped, so 64 becomes 0 in the
  // request, and the target refuses the level itself with -22.
  auto upper = c->BdevRaidCreate("rx", "RAID0", 64, {"Malloc4"});
  EXPECT_THAT(upper.error().Text(), HasSubstr(R"({"code": -22,"message": "Invalid argument"})"));
  EXPECT_THAT(sent(s), ElementsAre(R"(bdev_raid_create {"name":"r1","raid_level":"raid1","strip_size_kb":0,"base_bdevs":["Malloc0","Malloc1"]})",
                                   R"(bdev_raid_create {"name":"r0","raid_level":"raid0","strip_size_kb":64,"base_bdevs":["Malloc2","Malloc3"]})",
                                   R"(bdev_raid_create {"name":"rx","raid_level":"RAID0","strip_size_kb":0,"base_bdevs":["Malloc4"]})"));

  auto all = must(c->BdevRaidGet("", 0));
  ASSERT_EQ(all.size(), 2u);
  // In a listing of all raids the driver data carries no name, and the key stays absent when
  // written back to JSON. The lookup by name below does fill it in.
  EXPECT_FALSE(types::ToJson(*all[0].DriverSpecific->Raid).contains("name"));
  auto one = must(c->BdevRaidGet("r1", 0));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].DriverSpecific->Raid->Name, "r1");
  EXPECT_EQ(must(c->BdevRaidGetInfoByCategory("online")).size(), 2u);
  // r1 loses Malloc1 and gains Malloc5, which leaves the raid in the state with an unnamed base
  // bdev that the full listing further down has to cope with.
  EXPECT_TRUE(must(c->BdevRaidRemoveBaseBdev("Malloc1")));
  EXPECT_TRUE(must(c->BdevRaidGrowBaseBdev("r1", "Malloc5")));
  // Deleting r0 also takes it out of the count of bdevs expected later.
  EXPECT_TRUE(must(c->BdevRaidDelete("r0")));
  EXPECT_THAT(sent(s), ElementsAre("bdev_get_bdevs null", R"(bdev_get_bdevs {"name":"r1"})",
                                   R"(bdev_raid_get_bdevs {"category":"online"})",
                                   R"(bdev_raid_remove_base_bdev {"name":"Malloc1"})",
                                   R"(bdev_raid_grow_base_bdev {"raid_name":"r1","base_name":"Malloc5"})",
                                   R"(bdev_raid_delete {"name":"r0"})"));

  EXPECT_TRUE(must(c->BdevNvmeSetOptions(-1, 5, 10, 8, 10000)));
  // The call returns the names of the bdevs that came with the controller, not the controller's
  // name. The empty last argument adds no key to the request.
  auto names = must(c->BdevNvmeAttachController("nvme0", "nqn.2016-06.io.spdk:t", "127.0.0.1", "4420", "tcp", "ipv4", -1, 5, 10, ""));
  EXPECT_THAT(names, ElementsAre("nvme0n1"));
  auto ctrl = must(c->BdevNvmeGetControllers("nvme0"));
  ASSERT_EQ(ctrl.size(), 1u);
  EXPECT_EQ(ctrl[0].Ctrlrs[0].Trid.Traddr, "127.0.0.1");
  // A raid with a missing base bdev (name null) and an NVMe bdev with a memory domain typed as text:
  // the listing still holds every bdev.
  auto bdevs = must(c->BdevGetBdevs("", 0));
  // Six Malloc bdevs, r1 and nvme0n1; r0 is already deleted.
  EXPECT_EQ(bdevs.size(), 8u);
  auto nvme = must(c->BdevNvmeGet("", 0));
  ASSERT_EQ(nvme.size(), 1u);
  // The target sends text where a number is expected. The field keeps 0 and the rest of the bdev
  // is still decoded.
  EXPECT_EQ(nvme[0].MemoryDomains[0].DmaDeviceType, 0);
  EXPECT_EQ((*nvme[0].DriverSpecific->Nvme)[0].NsData.ID, 1u);
  // Unlike the aio getter, which gives a null list for a bdev of another kind, this one gives a
  // list that is not null. Callers can tell the two apart, so the difference is pinned here.
  EXPECT_FALSE(must(c->BdevNvmeGet("Malloc0", 0)).IsNull());
  EXPECT_TRUE(must(c->BdevNvmeDetachController("nvme0")));
  EXPECT_THAT(sent(s),
              ElementsAre(R"(bdev_nvme_set_options {"ctrlr_loss_timeout_sec":-1,"reconnect_delay_sec":5,"fast_io_fail_timeout_sec":10,"transport_ack_timeout":8,"keep_alive_timeout_ms":10000})",
                          R"(bdev_nvme_attach_controller {"name":"nvme0","trtype":"tcp","adrfam":"ipv4","traddr":"127.0.0.1","trsvcid":"4420","subnqn":"nqn.2016-06.io.spdk:t","ctrlr_loss_timeout_sec":-1,"reconnect_delay_sec":5,"fast_io_fail_timeout_sec":10})",
                          R"(bdev_nvme_get_controllers {"name":"nvme0"})", "bdev_get_bdevs null", "bdev_get_bdevs null",
                          R"(bdev_get_bdevs {"name":"Malloc0"})", R"(bdev_nvme_detach_controller {"name":"nvme0"})"));

  EXPECT_THAT(must(c->BdevVirtioAttachController("vs0", "user", "/tmp/vhost.0", "scsi")), ElementsAre("vs0t0"));
  EXPECT_TRUE(must(c->BdevVirtioDetachController("vs0")));
  auto stats = must(c->BdevGetIostat("", false));
  // The value is 2^53 + 1, the first whole number a double cannot hold; read through a double it
  // would come out one lower.
  EXPECT_EQ(stats->Ticks, 9007199254740993u);
  // A name and per_channel are sent when set; the call above with an empty name and false sends
  // null params.
  EXPECT_EQ(must(c->BdevGetIostat("Malloc0", true))->Bdevs.size(), 1u);
  EXPECT_THAT(sent(s), ElementsAre(R"(bdev_virtio_attach_controller {"name":"vs0","trtype":"user","traddr":"/tmp/vhost.0","dev_type":"scsi"})",
                                   R"(bdev_virtio_detach_controller {"name":"vs0"})", "bdev_get_iostat null",
                                   R"(bdev_get_iostat {"name":"Malloc0","per_channel":true})"));
  std::filesystem::remove(seed);
}

TEST(SpdkClient, NvmfLogAndUblkCalls) {
  StandIn s;
  auto c = connect(s);
  const std::string nqn = "nqn.2016-06.io.spdk:vol1";
  must(c->BdevAioCreate("/dev/sdb", "sdb", 4096));
  // Drops the aio creation from the record so that the next comparison starts with the transports.
  sent(s);

  auto none = must(c->NvmfGetTransports("", ""));
  // No transports must give an empty list that is not null. StartExposeBdev treats the two
  // differently: it makes a transport for an empty list and none for null.
  EXPECT_FALSE(none.IsNull());
  EXPECT_TRUE(none.empty());
  // An empty transport type is sent as "tcp".
  EXPECT_TRUE(must(c->NvmfCreateTransport("")));
  // Asked for in lower case, listed by the target in upper case.
  EXPECT_EQ(must(c->NvmfGetTransports("tcp", "")).at(0).Trtype, "TCP");
  EXPECT_TRUE(must(c->NvmfCreateSubsystem(nqn)));
  // The target picks the namespace id; the 1 returned here is the id passed to the removal below.
  // The empty last argument leaves nguid out of the request.
  EXPECT_EQ(must(c->NvmfSubsystemAddNs(nqn, "sdb", "")), 1u);
  EXPECT_TRUE(must(c->NvmfSubsystemAddListener(nqn, "127.0.0.1", "4420", "tcp", "ipv4")));
  auto subs = must(c->NvmfGetSubsystems(nqn, ""));
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_TRUE(subs[0].AllowAnyHost);
  // The field holds text, so a number in the answer leaves it empty and does not fail the listing.
  EXPECT_EQ(subs[0].Namespaces.at(0).Anagrpid, "");  // listed as a number
  auto nss = must(c->NvmfSubsystemsGetNss(nqn, "", 0));
  ASSERT_EQ(nss.size(), 1u);
  // The client does this filtering: each of the three calls sends the same unfiltered listing, and
  // a bdev name or NQN that matches nothing gives an empty result, not an error.
  EXPECT_TRUE(must(c->NvmfSubsystemsGetNss(nqn, "other", 0)).empty());
  EXPECT_TRUE(must(c->NvmfSubsystemsGetNss("nqn.none", "", 0)).empty());
  auto listeners = must(c->NvmfSubsystemGetListeners(nqn, ""));
  ASSERT_EQ(listeners.size(), 1u);
  EXPECT_TRUE(must(c->NvmfSubsystemRemoveListener(nqn, "127.0.0.1", "4420", "tcp", "ipv4")));
  EXPECT_TRUE(must(c->NvmfSubsystemRemoveNs(nqn, 1)));
  EXPECT_TRUE(must(c->NvmfDeleteSubsystem(nqn, "")));
  // Adding and removing the listener must send the same address object, so both expectations share
  // this text.
  const std::string addr = R"("listen_address":{"trtype":"tcp","adrfam":"ipv4","traddr":"127.0.0.1","trsvcid":"4420"})";
  EXPECT_THAT(sent(s), ElementsAre("nvmf_get_transports null", R"(nvmf_create_transport {"trtype":"tcp"})",
                                   R"(nvmf_get_transports {"trtype":"tcp"})",
                                   R"(nvmf_create_subsystem {"nqn":")" + nqn + R"(","allow_any_host":true})",
                                   R"(nvmf_subsystem_add_ns {"nqn":")" + nqn + R"(","namespace":{"bdev_name":"sdb"}})",
                                   R"(nvmf_subsystem_add_listener {"nqn":")" + nqn + "\"," + addr + "}",
                                   R"(nvmf_get_subsystems {"nqn":")" + nqn + "\"}", "nvmf_get_subsystems null",
                                   "nvmf_get_subsystems null", "nvmf_get_subsystems null",
                                   R"(nvmf_subsystem_get_listeners {"nqn":")" + nqn + "\"}",
                                   R"(nvmf_subsystem_remove_listener {"nqn":")" + nqn + "\"," + addr + "}",
                                   R"(nvmf_subsystem_remove_ns {"nqn":")" + nqn + R"(","nsid":1})",
                                   R"(nvmf_delete_subsystem {"nqn":")" + nqn + "\"}"));

  // Flags, the log level and the print level are three separate settings, each written and then
  // read back from the target.
  EXPECT_TRUE(must(c->LogSetFlag("nvmf")));
  EXPECT_TRUE(must(c->LogGetFlags()).at("nvmf"));
  EXPECT_TRUE(must(c->LogClearFlag("nvmf")));
  EXPECT_TRUE(must(c->LogSetLevel("ERROR")));
  EXPECT_EQ(must(c->LogGetLevel()), "ERROR");
  EXPECT_TRUE(must(c->LogSetPrintLevel("DEBUG")));
  EXPECT_EQ(must(c->LogGetPrintLevel()), "DEBUG");
  EXPECT_THAT(sent(s), ElementsAre(R"(log_set_flag {"flag":"nvmf"})", "log_get_flags null", R"(log_clear_flag {"flag":"nvmf"})",
                                   R"(log_set_level {"level":"ERROR"})", "log_get_level null",
                                   R"(log_set_print_level {"level":"DEBUG"})", "log_get_print_level null"));

  // These calls return an error object that is true on failure, so EXPECT_FALSE means the call
  // succeeded.
  EXPECT_FALSE(c->UblkCreateTarget("", false));
  EXPECT_FALSE(c->UblkStartDisk("sdb", 1, 128, 2));
  // Asking with id 0 returns the disk with id 1, so 0 works here as a request for all disks.
  EXPECT_EQ(must(c->UblkGetDisks(0)).at(0).UblkDevicePath, "/dev/ublkb1");
  EXPECT_EQ(must(c->FindUblkDevicePath(1)), "/dev/ublkb1");
  // The target is asked with id 0 and lists disk 1, but no listed disk has id 0, so the path is
  // empty and there is no error. An id the target refuses, such as 7 below, is an error.
  EXPECT_EQ(must(c->FindUblkDevicePath(0)), "");
  EXPECT_FALSE(c->UblkRecoverDisk("sdb", 1));
  EXPECT_FALSE(c->UblkStopDisk(1));
  auto stopAgain = c->UblkStopDisk(1);
  ASSERT_TRUE(stopAgain);
  // The message id between the two checked parts varies from run to run, so the start and the end
  // are matched separately.
  EXPECT_THAT(stopAgain.Text(), testing::StartsWith("failed to UblkStopDisk: : error sending message, id "));
  EXPECT_THAT(stopAgain.Text(), testing::EndsWith(R"(, method ublk_stop_disk, params {UblkId:1}: {"code": -19,"message": "No such device"})"));
  // The test for no such device looks at the error it is given and not inside it. UblkStopDisk
  // wraps the target's error, so a caller has to unwrap it first.
  EXPECT_FALSE(ferrowick::jsonrpc::IsJSONRPCRespErrorNoSuchDevice(stopAgain));
  EXPECT_TRUE(ferrowick::jsonrpc::IsJSONRPCRespErrorNoSuchDevice(stopAgain.Unwrap()));
  auto missing = c->FindUblkDevicePath(7);
  EXPECT_THAT(missing.error().Text(), testing::StartsWith("failed to create UblkGetDisks: : error sending message"));
  EXPECT_FALSE(c->UblkDestroyTarget());
  EXPECT_THAT(sent(s), ElementsAre(R"(ublk_create_target {"disable_user_copy":false})",
                                   R"(ublk_start_disk {"bdev_name":"sdb","ublk_id":1,"queue_depth":128,"num_queues":2})",
                                   R"(ublk_get_disks {"ublk_id":0})", R"(ublk_get_disks {"ublk_id":1})",
                                   R"(ublk_get_disks {"ublk_id":0})", R"(ublk_recover_disk {"bdev_name":"sdb","ublk_id":1})",
                                   R"(ublk_stop_disk {"ublk_id":1})", R"(ublk_stop_disk {"ublk_id":1})",
                                   R"(ublk_get_disks {"ublk_id":7})", "ublk_destroy_target null"));
}

TEST(SpdkClient, Composites) {
  StandIn s;
  auto c = connect(s);
  // The bdev name comes from the last part of the path with the trailing slash ignored, while the
  // filename is sent unchanged. The empty store name falls back to that same "sdd".
  auto added = must(c->AddDevice("/dev/sdd/", "", 0));
  EXPECT_EQ(added.bdevAioName, "sdd");
  EXPECT_EQ(added.lvsName, "sdd");
  EXPECT_FALSE(added.lvsUUID.empty());
  // The stores are listed before one is created, so that a store already on the device can be
  // found; here the list is empty and the third request follows.
  EXPECT_THAT(sent(s), ElementsAre(R"(bdev_aio_create {"name":"sdd","filename":"/dev/sdd/","block_size":4096})",
                                   "bdev_lvol_get_lvstores null", R"(bdev_lvol_create_lvstore {"bdev_name":"sdd","lvs_name":"sdd"})"));
  // A failing step ends the composite with that step's error.
  auto again = c->AddDevice("/dev/sdd", "", 0);
  // The bdev sdd is still there, so the first step is refused with -17.
  EXPECT_THAT(again.error().Text(), HasSubstr(R"({"code": -17,"message": "File exists"})"));
  sent(s);

  const std::string nqn = "nqn.2016-06.io.spdk:sdd";
  EXPECT_FALSE(c->StartExposeBdev(nqn, "sdd", "0123456789ABCDEF0123456789ABCDEF", "127.0.0.1", "4420"));
  // The transport list is empty, so one is created; then come the subsystem, its namespace and
  // last the listener.
  EXPECT_THAT(sent(s), ElementsAre("nvmf_get_transports null", R"(nvmf_create_transport {"trtype":"tcp"})",
                                   R"(nvmf_create_subsystem {"nqn":")" + nqn + R"(","allow_any_host":true})",
                                   R"(nvmf_subsystem_add_ns {"nqn":")" + nqn +
                                       R"(","namespace":{"bdev_name":"sdd","nguid":"0123456789ABCDEF0123456789ABCDEF"}})",
                                   R"(nvmf_subsystem_add_listener {"nqn":")" + nqn +
                                       R"(","listen_address":{"trtype":"tcp","adrfam":"ipv4","traddr":"127.0.0.1","trsvcid":"4420"}})"));
  EXPECT_FALSE(c->StopExposeBdev(nqn));
  // The teardown runs in reverse: listener, namespace, subsystem. The address is echoed as the
  // target listed it, "TCP" and "IPv4", not in the lower case used when it was added.
  EXPECT_THAT(sent(s), ElementsAre("nvmf_get_subsystems null", R"(nvmf_subsystem_get_listeners {"nqn":")" + nqn + "\"}",
                                   R"(nvmf_subsystem_remove_listener {"nqn":")" + nqn +
                                       R"(","listen_address":{"trtype":"TCP","adrfam":"IPv4","traddr":"127.0.0.1","trsvcid":"4420"}})",
                                   R"(nvmf_subsystem_remove_ns {"nqn":")" + nqn + R"(","nsid":1})",
                                   R"(nvmf_delete_subsystem {"nqn":")" + nqn + "\"}"));
  // An unknown NQN counts as already stopped: one listing is made, nothing is removed and no error
  // is returned.
  EXPECT_FALSE(c->StopExposeBdev("nqn.2016-06.io.spdk:none"));
  EXPECT_THAT(sent(s), ElementsAre("nvmf_get_subsystems null"));
  // The store must go before the aio bdev that carries it.
  EXPECT_FALSE(c->DeleteDevice("sdd", "sdd"));
  EXPECT_THAT(sent(s), ElementsAre(R"(bdev_lvol_delete_lvstore {"lvs_name":"sdd"})", R"(bdev_aio_delete {"name":"sdd"})"));
}

TEST(SpdkClient, AddDeviceFindsItsLvstore) {
  // The target reports the aio bdev made (as after a restart that found the lvstore on it).
  StandIn s({"--fault", "bdev_aio_create:result:\"sdb\""});
  auto c = connect(s);
  // The fault would answer the creation without making a bdev, so it is lifted while a real bdev
  // and store are set up, and armed again below.
  s.Control({{"cmd", "clear"}});
  must(c->BdevAioCreate("/dev/sdb", "sdb", 4096));
  std::string uuid = must(c->BdevLvolCreateLvstore("sdb", "sdb", 0));
  // From here the creation is answered with "sdb" although the bdev exists, where a plain target
  // would refuse it as a duplicate.
  s.Control({{"cmd", "fault"}, {"method", "bdev_aio_create"}, {"kind", "result"}, {"args", {"\"sdb\""}}});
  sent(s);
  auto added = must(c->AddDevice("/dev/sdb", "", 0));
  // The store found in the listing is returned with its own UUID, and no create request follows
  // the listing.
  EXPECT_EQ(added.lvsUUID, uuid);
  EXPECT_THAT(sent(s), ElementsAre(R"(bdev_aio_create {"name":"sdb","filename":"/dev/sdb","block_size":4096})",
                                   "bdev_lvol_get_lvstores null"));
}

TEST(SpdkClient, ExposeWithExistingTransports) {
  const std::string nqn = "nqn.2016-06.io.spdk:x";
  {  // an RDMA transport counts: no TCP transport is made
    StandIn s;
    auto c = connect(s);
    must(c->BdevAioCreate("/dev/sdb", "sdb", 0));
    must(c->NvmfCreateTransport("rdma"));
    sent(s);
    auto err = c->StartExposeBdev(nqn, "sdb", "", "127.0.0.1", "4420");
    // The listener needs a TCP transport, which this target lacks.
    EXPECT_THAT(err.Text(), HasSubstr("method nvmf_subsystem_add_listener"));
    auto reqs = sent(s);
    // The transport list held one entry, so no creation was tried even though that entry is not
    // TCP.
    EXPECT_EQ(std::count_if(reqs.begin(), reqs.end(), [](auto& r) { return r.rfind("nvmf_create_transport", 0) == 0; }), 0);
  }
  {  // a TCP transport made after the listing: "already exists" from the target is no failure
    // The listing is forced to be empty while a TCP transport really exists, which stands for
    // another client creating it in between.
    StandIn s({"--fault", "nvmf_get_transports:result:[]"});
    auto c = connect(s);
    must(c->BdevAioCreate("/dev/sdb", "sdb", 0));
    must(c->NvmfCreateTransport("tcp"));
    sent(s);
    EXPECT_FALSE(c->StartExposeBdev(nqn, "sdb", "", "127.0.0.1", "4420"));
    auto reqs = sent(s);
    // All five steps ran: listing, transport, subsystem, namespace and listener. The refused
    // transport did not cut the sequence short.
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[1], R"(nvmf_create_transport {"trtype":"tcp"})");
  }
  {  // a listing of null is no empty list: no transport is made
    StandIn s({"--fault", "nvmf_get_transports:result:null"});
    auto c = connect(s);
    EXPECT_TRUE(must(c->NvmfGetTransports("", "")).IsNull());
    must(c->BdevAioCreate("/dev/sdb", "sdb", 0));
    sent(s);
    (void)c->StartExposeBdev(nqn, "sdb", "", "127.0.0.1", "4420");
    auto reqs = sent(s);
    // Just the first two requests are compared; whether the later steps succeed without a TCP
    // transport does not matter here.
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[0], "nvmf_get_transports null");
    EXPECT_EQ(reqs[1], R"(nvmf_create_subsystem {"nqn":")" + nqn + R"(","allow_any_host":true})");
  }
  {  // any other failure of the transport ends the operation
    StandIn s({"--fault", "nvmf_create_transport:error:-1:Operation not permitted"});
    auto c = connect(s);
    EXPECT_THAT(c->StartExposeBdev(nqn, "sdb", "", "127.0.0.1", "4420").Text(), HasSubstr("Operation not permitted"));
    // The listing and the failed creation, and nothing after them. The missing sdb plays no part,
    // since its step is never reached.
    EXPECT_EQ(sent(s).size(), 2u);
  }
}

TEST(SpdkClient, TransportFaults) {
  // Declared first so that it is destroyed last: the log file is still open while the client and
  // the target go away.
  LogCapture log;
  StandIn s;
  auto c = connect(s);
  // The lower layer lets the test choose the time-out and see the transport's own error text.
  auto& rpc = c->JSONClient();
  // The second argument is the text shown for the params in error messages; it is what the
  // expected time-out message ends with.
  auto p = ferrowick::jsonrpc::Params::Of({{"level", "ERROR"}}, "{Level:ERROR}");

  // A dropped answer fails after the time-out with the transport's text.
  s.Control({{"cmd", "fault"}, {"method", "log_set_level"}, {"kind", "drop"}});
  auto start = std::chrono::steady_clock::now();
  auto dropped = rpc.SendMsgAsyncWithTimeout("log_set_level", p, 2s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(dropped.ok());
  EXPECT_THAT(dropped.error().Text(),
              testing::EndsWith("method log_set_level, params {Level:ERROR}: timeout 2s waiting for response during async "
                                "message send, method log_set_level, params {Level:ERROR}"));
  // The lower bound shows that the call really waited, and the upper one that it gave up within a
  // second of the limit.
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 3s);

  // An injected target error.
  s.Control({{"cmd", "fault"}, {"method", "log_set_level"}, {"kind", "error"}, {"args", {-19, "No such device"}}});
  auto injected = c->LogSetLevel("ERROR");
  const auto* j = ferrowick::jsonrpc::AsJSONClientError(injected.error());
  // The pointer is null if the error is of another kind, so this must hold before the next line
  // reads through it.
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(j->ErrorDetail.Text(), R"({"code": -19,"message": "No such device"})");

  // Garbage before an answer is logged; the next call succeeds.
  s.Control({{"cmd", "fault"}, {"method", "log_get_level"}, {"kind", "garbage"}});
  (void)rpc.SendMsgAsyncWithTimeout("log_get_level", ferrowick::jsonrpc::Params::Null(), 1s);
  // The fault was armed without a count, and this second call of the same method is answered
  // normally again.
  EXPECT_EQ(must(c->LogGetLevel()), "NOTICE");
  EXPECT_THAT(log.Text(), HasSubstr("Failed to decoding response during read"));

  // An answer in small pieces; an answer with another id is dropped with a warning.
  s.Control({{"cmd", "fault"}, {"method", "log_get_level"}, {"kind", "split"}});
  EXPECT_EQ(must(c->LogGetLevel()), "NOTICE");
  s.Control({{"cmd", "fault"}, {"method", "log_get_level"}, {"kind", "wrong-id"}});
  // The answer does arrive, but with no caller waiting under its id it is thrown away, so this
  // caller runs into its time-out.
  EXPECT_FALSE(rpc.SendMsgAsyncWithTimeout("log_get_level", ferrowick::jsonrpc::Params::Null(), 1s).ok());
  EXPECT_THAT(log.Text(), HasSubstr("Cannot find the response channel during handleRecv, will discard response"));

  // A slow answer is overtaken by a later one.
  s.Control({{"cmd", "fault"}, {"method", "log_get_flags"}, {"kind", "delay"}, {"args", {600}}});
  // Written by the slow thread and read by this one, hence atomic.
  std::atomic<bool> slowDone{false};
  std::thread slow([&] {
    EXPECT_TRUE(c->LogGetFlags().ok());
    slowDone = true;
  });
  // Gives the slow request time to reach the target first. Its delay of 600 leaves room for the
  // quick call to finish before it.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(must(c->LogGetPrintLevel()), "INFO");
  // Still false after the quick answer has arrived: answers are matched by id and need not come in
  // the order of the requests.
  EXPECT_FALSE(slowDone.load());
  // The thread uses locals by reference and the next fault closes the connection, so it has to
  // finish first.
  slow.join();

  // The target closes the connection: later writes fail without a signal, calls end by time-out.
  s.Control({{"cmd", "fault"}, {"method", "log_get_level"}, {"kind", "close"}});
  EXPECT_FALSE(rpc.SendMsgAsyncWithTimeout("log_get_level", ferrowick::jsonrpc::Params::Null(), 500ms).ok());
  std::this_thread::sleep_for(50ms);
  auto afterClose = rpc.SendMsgAsyncWithTimeout("log_get_level", ferrowick::jsonrpc::Params::Null(), 500ms);
  // A failed write is not handed to the caller, who sees a plain time-out; the cause appears in
  // the log alone, which the next line checks.
  EXPECT_THAT(afterClose.error().Text(), HasSubstr("timeout 500ms waiting for response"));
  EXPECT_THAT(log.Text(), HasSubstr("Failed to encode during handleSend"));
}

TEST(SpdkClient, TwoThousandConcurrentCallers) {
  StandIn s;
  auto c = connect(s);
  // Every answer waits long enough for all callers to have started even on a loaded machine, so
  // requests pile up at the target as far as the client lets them.
  s.Control({{"cmd", "fault"}, {"method", "*"}, {"kind", "delay"}, {"args", {6000}}, {"count", -1}});
  constexpr int kCallers = 2000;
  std::vector<std::thread> callers;
  std::atomic<int> good{0};
  for (int i = 0; i < kCallers; i++) {
    // i is captured by value, since the loop goes on changing it while the threads start.
    callers.emplace_back([&, i] {
      std::string name = "m" + std::to_string(i);
      auto r = c->JSONClient().SendCommand(
          "bdev_malloc_create", ferrowick::jsonrpc::Params::Of({{"name", name}, {"num_blocks", 8}, {"block_size", 512}}, name));
      // The raw result is the quoted name with a newline, for example "m7" for caller 7. As each
      // name is unique, an answer delivered to the wrong caller is not counted.
      if (r.ok() && *r == "\"" + name + "\"\n") good++;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(good.load(), kCallers);
  auto stats = s.Control({{"cmd", "stats"}});
  // Exactly one request per caller: none lost and none sent twice.
  EXPECT_EQ(stats["requests"].get<int>(), kCallers);
  // The client holds back requests beyond 1024 unanswered ones, so 2000 callers need at least two
  // rounds.
  EXPECT_LE(stats["max_outstanding"].get<int>(), 1024);
  // Without this lower bound the limit above would also hold if the calls had simply never piled
  // up.
  EXPECT_GE(stats["max_outstanding"].get<int>(), 1000);
}
