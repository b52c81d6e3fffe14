/*
 * Tests how an Initiator is built, started, waited on and stopped over NVMe/TCP and ublk, and how
 * ublk IDs are handed out. The fixture replaces the command executor with a scripted one: a test
 * sets the answers, runs the initiator, then reads the recorded command lines to see what ran and
 * what did not. The ublk test also drives a fake SPDK target over a socket and searches the text
 * of its requests. Endpoints are moved into a temporary directory, and their device numbers come
 * from the scripted lsblk answers.
 */
#include "ferrowick/pkg/initiator/initiator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>

#include "tests/host/fake_runner.h"
#include "tests/host/fake_spdk.h"
#include "tests/testsupport/tempdir.h"

using namespace std::chrono_literals;

namespace ferrowick::initiator {

using Executor = bracken::ns::Executor;

class InitiatorTestPeer {
 public:
  // Has to run after construction and before the first call that runs a command, since
  // NewInitiator takes no executor of its own to replace.
  static void UseExecutor(Initiator& i, std::shared_ptr<Executor> e) { i.executor_ = std::move(e); }
};

namespace {

namespace fs = std::filesystem;
using tests::host::ScriptedRunner;

// An empty list makes a GetDevices call with an NQN end in an error, which ConnectTarget takes as
// "not connected yet".
const char* kNoDevices = R"({"Devices":[]})";
// The key is spelled NameSpace while the decoder asks for Namespace; keys are matched without
// regard to case, so the namespace ID still becomes 1.
const char* kOneDevice = R"({"Devices":[{"NameSpace":1,"DevicePath":"/dev/nvme0n1","UsedBytes":4096,"MaximumLBA":8,"PhysicalSize":4096,"SectorSize":512}]})";
const char* kSubsys = R"([{"Subsystems":[{"Name":"nvme-subsys0","NQN":"nqn.2023-01.io.quenby:vol1","Paths":[{"Name":"nvme0","Transport":"tcp","Address":"traddr=127.0.0.1,trsvcid=4420","State":"live"}]}]}])";

class InitiatorTest : public testing::Test {
 protected:
  // Builds an initiator that runs no real command: the executor is swapped and the endpoint
  // redirected before the caller gets it. Initiators made in one test share the runner and the
  // endpoint path, so a later one sees what an earlier one left behind.
  std::shared_ptr<Initiator> make(const std::string& hostProc, std::shared_ptr<NVMeTCPInfo> n, std::shared_ptr<UblkInfo> u) {
    auto i = NewInitiator("vol1", hostProc, std::move(n), std::move(u));
    EXPECT_TRUE(i) << i.error().Text();
    InitiatorTestPeer::UseExecutor(**i, exec);
    (*i)->Endpoint = dir / "quenby/vol1";  // the real /dev stays untouched
    return *i;
  }
  std::shared_ptr<NVMeTCPInfo> nvmeInfo() {
    return std::make_shared<NVMeTCPInfo>(NVMeTCPInfo{.SubsystemNQN = "nqn.2023-01.io.quenby:vol1"});
  }
  // Scripts a target that can be found and connected, but leaves out "nvme list -o json", because
  // each test decides when the device appears. The discover and connect answers name only the
  // start of the command, as the real lines go on with address and host arguments.
  void scriptNvme() {
    runner->Answer("nvme --version", "nvme version 2.3\n");
    runner->Answer("nvme --show-hostnqn", "nqn.2014-08.org.nvmexpress:uuid:h\n");
    runner->Answer("cat /etc/nvme/hostid", "hid\n");
    runner->Answer("nvme discover", R"({"records":[{"trsvcid":"4420","subnqn":"nqn.2023-01.io.quenby:vol1"}]})");
    runner->Answer("nvme connect", R"({"device":"nvme0"})");
    // Without a device path the listing is empty, so the fallback in GetDevices finds no subsystem
    // in another state and reports the device as not found.
    runner->Answer("nvme list-subsys -o json", "[]");
    runner->Answer("nvme list-subsys -o json /dev/nvme0n1", kSubsys);
    runner->Answer("lsblk /dev/nvme0n1", "nvme0n1 259:0\n");
  }

  tests::TempDir dir;
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
  std::shared_ptr<Executor> exec = tests::host::ScriptedExecutor(runner);
};

TEST(NewInitiator, Checks) {
  auto n = std::make_shared<NVMeTCPInfo>(NVMeTCPInfo{.SubsystemNQN = "nqn.a"});
  auto u = std::make_shared<UblkInfo>(UblkInfo{.BdevName = "b", .UblkID = 3});
  EXPECT_EQ(NewInitiator("", "", n, nullptr).error().Text(), "empty name for initiator creation");
  EXPECT_FALSE(NewInitiator("../etc", "", n, nullptr));
  // The leading part looks harmless, but a/../../b resolves to ../b and would leave the endpoint
  // directory.
  EXPECT_FALSE(NewInitiator("a/../../b", "", n, nullptr));
  // Exactly one of the two infos may be set; both and neither are refused with the same message,
  // which prints the contents of each.
  EXPECT_EQ(NewInitiator("v", "", n, u).error().Text(),
            "cannot initiator creation because both nvmeTCPInfo and ublkInfo are nil or non-nil: nvmeTCPInfo: "
            "{SubsystemNQN:nqn.a UUID: TransportAddress: TransportServiceID: ControllerName: NamespaceName:}, ublkInfo: "
            "{BdevName:b UblkID:3}");
  EXPECT_EQ(NewInitiator("v", "", nullptr, nullptr).error().Text(),
            "cannot initiator creation because both nvmeTCPInfo and ublkInfo are nil or non-nil: nvmeTCPInfo: <nil>, "
            "ublkInfo: <nil>");
  EXPECT_EQ(NewInitiator("v", "", std::make_shared<NVMeTCPInfo>(), nullptr).error().Text(),
            "empty subsystem for NVMe-oF initiator creation");
  EXPECT_EQ(NewInitiator("v", "", nullptr, std::make_shared<UblkInfo>()).error().Text(),
            "empty BdevName for ublk initiator creation");
  // Doubled and trailing slashes are cleaned out of the endpoint path. Endpoint is the planned
  // path, while GetEndpoint stays empty until a start has loaded it.
  auto ok = NewInitiator("v//x/", "/host/proc", n, nullptr);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ((*ok)->Endpoint, "/dev/quenby/v/x");
  EXPECT_EQ((*ok)->GetEndpoint(), "");
}

TEST(IDGenerator, Rotation) {
  IDGenerator g;
  EXPECT_EQ(*g.GetAvailableID({}), 1);
  std::vector<spdk::types::UblkDevice> used{{.ID = 1}, {.ID = 2}};
  EXPECT_EQ(*g.GetAvailableID(used), 3);
  EXPECT_EQ(*g.GetAvailableID({}), 4);  // after the last one handed out, not the lowest free
  std::vector<spdk::types::UblkDevice> most;
  // Takes 5 to 65534. The last ID handed out was 4, so the search runs from 5 through the whole
  // used range and stops at 65535.
  for (int32_t id = 5; id < 65535; id++) most.push_back({.ID = id});
  EXPECT_EQ(*g.GetAvailableID(most), 65535);
  EXPECT_EQ(*g.GetAvailableID(most), 1);  // wraps, skipping 0
  // With 65535 and 1 to 4 added, the whole range is used, and the search has to end in an error
  // after one round.
  most.push_back({.ID = 65535});
  for (int32_t id = 1; id < 5; id++) most.push_back({.ID = id});
  EXPECT_EQ(g.GetAvailableID(most).error().Text(), "no available ID (1..65535 are all in use)");
}

TEST_F(InitiatorTest, HostLockOnlyForHostProc) {
  // Construction accepts the path /proc; the refusal comes only when an operation needs the host
  // lock.
  auto i = make("/proc", nvmeInfo(), nullptr);
  const std::string invalid = "invalid host proc path /proc for initiator vol1, supported path is /host/proc";
  EXPECT_EQ(i->StartNvmeTCPInitiator("127.0.0.1", "4420", true).err.Text(), "failed to start NVMe-oF initiator vol1: " + invalid);
  EXPECT_EQ(i->Stop(nullptr, true, false, true).err.Text(), invalid);
  EXPECT_EQ(i->DiscoverNVMeTCPTarget("127.0.0.1", "4420").error().Text(), invalid);
  EXPECT_EQ(i->ConnectNVMeTCPTarget("127.0.0.1", "4420", "n").error().Text(), invalid);
  EXPECT_EQ(i->DisconnectNVMeTCPTarget().Text(), invalid);
  EXPECT_EQ(i->WaitForNVMeTCPConnect(1, 1ms).Text(), invalid);
  EXPECT_EQ(i->WaitForNVMeTCPTargetDisconnect(1, 1ms).Text(), invalid);
  EXPECT_EQ(i->LoadNVMeDeviceInfo("", "", "").Text(), invalid);
  EXPECT_EQ(i->Suspend(false, false).Text(), invalid);
  EXPECT_EQ(i->Resume().Text(), invalid);
  EXPECT_EQ(i->ReloadDmDevice().Text(), invalid);
  // The path is checked before any command is run, so a refused call leaves the host unchanged.
  EXPECT_TRUE(runner->Lines().empty());

  // An empty host path turns the lock off, so this start gets as far as the check of its address
  // arguments.
  auto bad = make("", nvmeInfo(), nullptr);
  auto r = bad->StartNvmeTCPInitiator("127.0.0.1", "", true);
  EXPECT_FALSE(r.dmDeviceIsBusy);
  EXPECT_EQ(r.err.Text(),
            "failed to start NVMe-oF initiator vol1: invalid transportAddress 127.0.0.1 and transportServiceID  for starting "
            "initiator vol1");
}

TEST_F(InitiatorTest, StartWithoutCleanupExportsTheNamespaceDevice) {
  scriptNvme();
  // Nothing connected at first (the check before starting and the one before connecting).
  runner->Answer("nvme list -o json", {{kNoDevices, {}}, {kNoDevices, {}}, {kOneDevice, {}}});
  auto i = make("", nvmeInfo(), nullptr);
  auto r = i->StartNvmeTCPInitiator("127.0.0.1", "4420", false);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_FALSE(r.dmDeviceIsBusy);
  EXPECT_EQ(i->GetControllerName(), "nvme0");
  EXPECT_EQ(i->GetNamespaceName(), "nvme0n1");
  EXPECT_EQ(i->GetTransportAddress(), "127.0.0.1");
  EXPECT_EQ(i->GetTransportServiceID(), "4420");
  EXPECT_EQ(i->GetEndpoint(), dir / "quenby/vol1");
  // The endpoint must lead to a block device node carrying the 259:0 of the scripted lsblk answer.
  struct stat st;
  ASSERT_EQ(stat(i->Endpoint.c_str(), &st), 0);
  EXPECT_TRUE(S_ISBLK(st.st_mode));
  EXPECT_EQ(major(st.st_rdev), 259u);
  EXPECT_EQ(minor(st.st_rdev), 0u);
  auto lines = runner->Lines();
  // The start clears an old connection of the same NQN by disconnecting it, even though the script
  // shows no device yet.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "nvme disconnect --nqn nqn.2023-01.io.quenby:vol1"), lines.end());
  // With the last argument false the namespace device is exported directly, so no device mapper
  // command may appear.
  for (const auto& l : lines) EXPECT_EQ(l.find("dmsetup"), std::string::npos) << l;
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("nvme connect", 0) == 0; }), 1);

  // A second start finds the same connection and an endpoint whose device sits on the namespace:
  // the endpoint is loaded and nothing is run to change anything.
  runner->Answer("lsblk " + i->Endpoint, "dm-0 253:0\n");
  runner->Answer("dmsetup deps dm-0", " 1 dependencies\t: (nvme0n1)\n");
  // The first start did connect and disconnect, so its lines must go before the second start is
  // checked for running neither.
  runner->Clear();
  auto again = make("", nvmeInfo(), nullptr);
  ASSERT_FALSE(again->StartNvmeTCPInitiator("127.0.0.1", "4420", false).err);
  EXPECT_EQ(again->GetEndpoint(), dir / "quenby/vol1");
  for (const auto& l : runner->Lines()) {
    EXPECT_TRUE(l.rfind("nvme connect", 0) != 0 && l.rfind("nvme disconnect", 0) != 0) << l;
  }

  // Stop: the linear device is missing (ignored), the endpoint goes, the target is disconnected.
  runner->Clear();
  auto s = i->Stop(nullptr, true, false, true);
  ASSERT_FALSE(s.err) << s.err.Text();
  EXPECT_FALSE(fs::exists(i->Endpoint));
  EXPECT_EQ(i->GetEndpoint(), "");
  EXPECT_EQ(i->GetControllerName(), "");
  // The whole list is compared: the missing linear device costs no dmsetup command, and nothing
  // runs besides the disconnect.
  EXPECT_EQ(runner->Lines(), std::vector<std::string>{"nvme disconnect --nqn nqn.2023-01.io.quenby:vol1"});
}

TEST_F(InitiatorTest, WaitForDisconnectReportsADeviceThatStays) {
  scriptNvme();
  runner->Answer("nvme list -o json", kOneDevice);
  auto i = make("", nvmeInfo(), nullptr);
  EXPECT_FALSE(i->WaitForNVMeTCPConnect(3, 1ms));
  auto err = i->WaitForNVMeTCPTargetDisconnect(3, 1ms);
  EXPECT_EQ(err.Text(), "NVMe-oF device of initiator vol1 is still present after 3 * 1ms retries");
  // Zero tries end without an error although the scripted device is still there.
  EXPECT_FALSE(i->WaitForNVMeTCPTargetDisconnect(0, 1ms));

  // The device is seen on the first look and gone on the next, so the wait succeeds before its 5
  // tries are used up.
  runner->Answer("nvme list -o json", {{kOneDevice, {}}, {kNoDevices, {}}});
  EXPECT_FALSE(i->WaitForNVMeTCPTargetDisconnect(5, 1ms));
}

TEST_F(InitiatorTest, UblkFrontEnd) {
  tests::host::FakeSpdk spdk;
  ASSERT_TRUE(spdk.Running());
  auto cli = spdk::client::internal::NewClientOnPath(jsonrpc::Context::Background(), spdk.Socket());
  ASSERT_TRUE(cli) << cli.error().Text();
  // Only the start of the device path is given, so the same answer serves ublkb1 and ublkb2.
  runner->Answer("lsblk /dev/ublkb", "ublkb1 259:7\n");

  // The -1 stands for no ID yet; the start replaces it with the one it gets from the generator.
  auto i = make("", nullptr, std::make_shared<UblkInfo>(UblkInfo{.BdevName = "lvol-a", .UblkID = -1}));
  auto r = i->StartUblkInitiator(cli->get(), false);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(i->UblkInfo->UblkID, 1);
  EXPECT_EQ(i->GetEndpoint(), dir / "quenby/vol1");
  struct stat st;
  ASSERT_EQ(stat(i->Endpoint.c_str(), &st), 0);
  EXPECT_EQ(minor(st.st_rdev), 7u);

  // A second start of the same bdev stops the disk blindly; a stop of a disk the target does not
  // know (code -19) counts as done.
  auto j = make("", nullptr, std::make_shared<UblkInfo>(UblkInfo{.BdevName = "lvol-a", .UblkID = 42}));
  // Both initiators use the same endpoint path, so the node left by the first start is removed
  // before the second makes its own.
  fs::remove(j->Endpoint);
  auto r2 = j->StartUblkInitiator(cli->get(), false);
  ASSERT_FALSE(r2.err) << r2.err.Text();
  // The new disk gets the next ID, 2, and the stale 42 is overwritten.
  EXPECT_EQ(j->UblkInfo->UblkID, 2);
  auto s = j->Stop(cli->get(), false, false, false);
  EXPECT_FALSE(s.err) << s.err.Text();
  EXPECT_FALSE(j->Stop(cli->get(), false, false, false).err);  // already gone: -19

  std::string req = spdk.Requests();
  // The needles include the JSON quotes, so a method name is counted only as a whole string.
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (size_t p = req.find(needle); p != std::string::npos; p = req.find(needle, p + 1)) n++;
    return n;
  };
  EXPECT_EQ(count("\"ublk_create_target\""), 1u);  // once per process
  EXPECT_EQ(count("\"ublk_start_disk\""), 2u);
  // This is a search in raw text: member order and spacing must match as well as the values.
  EXPECT_NE(req.find(R"({"method": "ublk_start_disk", "params": {"bdev_name": "lvol-a", "ublk_id": 1, "queue_depth": 128, "num_queues": 1}})"),
            std::string::npos)
      << req;
  EXPECT_NE(req.find(R"({"method": "ublk_stop_disk", "params": {"ublk_id": 42}})"), std::string::npos) << req;

  // UblkID is left unset here and shows up as 0 in the message.
  auto none = make("", nullptr, std::make_shared<UblkInfo>(UblkInfo{.BdevName = "x"}));
  EXPECT_EQ(none->Stop(nullptr, false, false, false).err.Text(),
            "failed to stop ublk initiator because spdkClient or UblkInfo is nil: spdkClient: <nil>, UblkInfo: {BdevName:x UblkID:0}");
}

}  // namespace
}  // namespace ferrowick::initiator
