/*
 * Pins down how the records turn into JSON and text and how they are read back. Requests are
 * compared as compact JSON strings, so both the order of the members and which of them are left
 * out count. The decoding tests parse literal JSON, fill a record through FromJson or
 * DecodeResult, and check which members kept their defaults. GetBdevType is run on records decoded
 * the same way.
 */
#include <gtest/gtest.h>

#include "ferrowick/pkg/spdk/types/types.h"
#include "support/json.h"

using namespace ferrowick::spdk::types;

namespace {
std::string compact(const OrderedJson& j) { return support::json::Marshal(j); }
}  // namespace

// Leaving a member out is a rule of the single field, not of its value: block_size 0 disappears,
// while strip_size_kb 0 is written. A null list is written as null and an empty one as [], and
// xattrs come out sorted by key whatever order they were given in.
TEST(Records, LeftOutRulesAndOrder) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {compact(ToJson(BdevAioCreateRequest{"a", "/dev/sdb", 0})), R"({"name":"a","filename":"/dev/sdb"})"},
      {compact(ToJson(BdevAioCreateRequest{"a", "/dev/sdb", 4096})), R"({"name":"a","filename":"/dev/sdb","block_size":4096})"},
      {compact(ToJson(BdevLvolCreateRequest{"", "", "v", 10, "unmap", false})),
       R"({"lvol_name":"v","size_in_mib":10,"clear_method":"unmap"})"},
      {compact(ToJson(BdevGetBdevsRequest{})), "{}"},
      {compact(ToJson(BdevRaidCreateRequest{"r", "raid1", 0, {}})),
       R"({"name":"r","raid_level":"raid1","strip_size_kb":0,"base_bdevs":null})"},
      {compact(ToJson(BdevRaidCreateRequest{"r", "raid1", 0, List<std::string>::Empty()})),
       R"({"name":"r","raid_level":"raid1","strip_size_kb":0,"base_bdevs":[]})"},
      {compact(ToJson(BdevLvolSnapshotRequest{"l", "s", {{"b", "2"}, {"a", "1"}}})),
       R"({"lvol_name":"l","snapshot_name":"s","xattrs":{"a":"1","b":"2"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  // The three timeouts are written even at zero, while the texts left empty here, such as the host
  // address, are not.
  BdevNvmeAttachControllerRequest att;
  att.Name = "n";
  att.Trtype = "tcp";
  att.Traddr = "1.2.3.4";
  EXPECT_EQ(compact(ToJson(att)),
            R"({"name":"n","trtype":"tcp","traddr":"1.2.3.4","ctrlr_loss_timeout_sec":0,"reconnect_delay_sec":0,"fast_io_fail_timeout_sec":0})");
  // Format prints empty members too, and shows the transport ID as a nested group, although the
  // JSON above has its members at the top level.
  EXPECT_EQ(Format(att), "{Name:n NvmeTransportID:{Trtype:tcp Adrfam: Traddr:1.2.3.4 Trsvcid: Subnqn:} Hostaddr: Hostsvcid: "
                         "CtrlrLossTimeoutSec:0 ReconnectDelaySec:0 FastIOFailTimeoutSec:0 Multipath:}");
  EXPECT_EQ(Format(BdevLvolRangeShallowCopyRequest{"s", "d", List<uint64_t>{1, 2}}), "{SrcLvolName:s DstBdevName:d Clusters:[1 2]}");
}

TEST(Records, TolerantDecoding) {
  // Members of another type keep the rest of the record; exact 64-bit integers survive.
  auto j = Json::parse(R"({
    "name": "Nvme0n1", "product_name": "NVMe disk", "block_size": 512, "num_blocks": 18446744073709551557,
    "aliases": null, "unknown": {"x": 1},
    "memory_domains": [{"dma_device_id": "d", "dma_device_type": "DMA_DEVICE_TYPE_RDMA"}],
    "driver_specific": {"nvme": [{"trid": {"trtype": "TCP"}, "ns_data": {"id": "one", "can_share": true}}],
                        "raid": {"name": null, "num_base_bdevs": 300}}})");
  BdevInfo b;
  FromJson(j, b);
  // The number of blocks is above the int64 maximum, and a double would round it to
  // 18446744073709551616, so it passes only if it is read as an unsigned integer.
  EXPECT_EQ(b.Name, "Nvme0n1");
  EXPECT_EQ(b.NumBlocks, 18446744073709551557ull);
  EXPECT_TRUE(b.Aliases.IsNull());
  ASSERT_EQ(b.MemoryDomains.size(), 1u);
  EXPECT_EQ(b.MemoryDomains[0].DmaDeviceID, "d");
  // Text for a numeric member leaves it at 0, and its neighbour dma_device_id is still read.
  EXPECT_EQ(b.MemoryDomains[0].DmaDeviceType, 0);
  // Stops the test here if either optional is empty, since the lines below dereference them.
  ASSERT_TRUE(b.DriverSpecific && b.DriverSpecific->Nvme);
  EXPECT_EQ((*b.DriverSpecific->Nvme)[0].Trid.Trtype, "TCP");
  EXPECT_EQ((*b.DriverSpecific->Nvme)[0].NsData.ID, 0u);
  EXPECT_TRUE((*b.DriverSpecific->Nvme)[0].NsData.CanShare);
  EXPECT_EQ(b.DriverSpecific->Raid->NumBaseBdevs, 0);  // out of range for uint8
  EXPECT_EQ(GetBdevType(b), "nvme");

  NvmfSubsystemNamespace ns;
  FromJson(Json::parse(R"({"nsid": 1, "bdev_name": "b", "anagrpid": 1})"), ns);
  EXPECT_EQ(ns.Nsid, 1u);
  // The mismatch also works the other way: the number 1 for a text member leaves it empty, and
  // ToJson then leaves it out.
  EXPECT_EQ(ns.Anagrpid, "");
  EXPECT_EQ(compact(ToJson(ns)), R"({"nsid":1,"bdev_name":"b"})");

  // A result that is itself of the wrong type is an error, unlike a mismatched member inside a
  // record.
  EXPECT_FALSE(DecodeResult<bool>("\"x\"").ok());
  // A null result decodes without error to a null list, which stays distinct from the empty list
  // that [] gives.
  EXPECT_TRUE(DecodeResult<List<BdevInfo>>("null")->IsNull());
  EXPECT_FALSE(DecodeResult<List<BdevInfo>>("[]")->IsNull());
  EXPECT_EQ(*DecodeResult<uint32_t>("7"), 7u);
}

// The cases cover a matching pair, a known product whose member or whole driver_specific object is
// absent, and an unknown product that carries a known member.
TEST(Records, GetBdevType) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"product_name": "AIO disk", "driver_specific": {"aio": {}}})", "aio"},
      {R"({"product_name": "Logical Volume", "driver_specific": {"lvol": {}}})", "lvol"},
      {R"({"product_name": "Logical Volume", "driver_specific": {}})", ""},
      {R"({"product_name": "Logical Volume"})", ""},
      {R"({"product_name": "Raid Volume", "driver_specific": {"raid": {}}})", "raid"},
      {R"({"product_name": "Malloc disk", "driver_specific": {"aio": {}}})", ""},
  };
  for (const auto& c : cases) {
    BdevInfo b;
    FromJson(Json::parse(c.json), b);
    EXPECT_EQ(GetBdevType(b), c.want) << c.json;
  }
}
