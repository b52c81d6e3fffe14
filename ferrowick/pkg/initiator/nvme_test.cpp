/*
 * Checks that the nvme-cli wrapper builds the expected command lines and reads the tool's output
 * correctly, using scripted output in place of the real tool. The plain tests hand strings
 * straight to the parsers. The fixture tests put answers into a runner, call the wrapper through
 * an executor built on it, and then compare the returned values and the recorded command lines.
 * Answers stay in force for the rest of a test, and a later answer for the same command replaces
 * the earlier one, so the order of steps within a test matters.
 */
#include "ferrowick/pkg/initiator/nvme.h"

#include <gtest/gtest.h>

#include "ferrowick/pkg/util/print.h"
#include "tests/host/fake_runner.h"

namespace ferrowick::initiator {
namespace {

using tests::host::ScriptedRunner;

// The warning in front makes every user of this listing depend on the JSON being cut out first.
// The first device is consistent in itself: 2097152 blocks of 512 bytes are 1073741824 bytes. The
// second has lower-case keys and few fields, so it covers key matching without regard to case and
// entries with missing values.
const char* kList = R"(Warning: something odd
{
  "Devices" : [
    {"NameSpace" : 1, "DevicePath" : "/dev/nvme0n1", "Firmware" : "24.01", "Index" : 0,
     "ModelNumber" : "SPDK bdev Controller", "SerialNumber" : "SPDK00000000000001", "UsedBytes" : 1073741824,
     "MaximumLBA" : 2097152, "PhysicalSize" : 1073741824, "SectorSize" : 512},
    {"namespace" : 1, "devicepath" : "/dev/nvme1n1", "sectorsize" : 4096}
  ]
})";

// Builds the array form of the listing with one host, one subsystem and one path. The arguments
// are pasted in unescaped, so a quote or backslash in them would break the JSON.
std::string subsysV2(const std::string& name, const std::string& nqn, const std::string& ctrl, const std::string& addr,
                     const std::string& state = "live") {
  return R"([{"HostNQN":"nqn.2014-08.org.nvmexpress:uuid:h","HostID":"h","Subsystems":[{"Name":")" + name +
         R"(","NQN":")" + nqn + R"(","Paths":[{"Name":")" + ctrl + R"(","Transport":"tcp","Address":")" + addr +
         R"(","State":")" + state + R"("}]}]}])";
}

class Nvme : public testing::Test {
 protected:
  void SetUp() override {
    // Version 2.3 makes the fixture's subsystem listings parse in the array form that subsysV2
    // writes. A test that needs the older form has to answer this command again.
    runner->Answer("nvme --version", "nvme version 2.3 (git 2.3)\nlibnvme version 1.3 (git 1.3)\n");
    runner->Answer("nvme --show-hostnqn", "nqn.2014-08.org.nvmexpress:uuid:host-1\n");
    runner->Answer("cat /etc/nvme/hostid", "host-id-1\n");
  }
  // Must stay above exec: members are initialised in declaration order, and exec is built from
  // this runner.
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
  std::shared_ptr<Executor> exec = tests::host::ScriptedExecutor(runner);
};

TEST(NvmeParsing, ExtractJSONString) {
  // The outermost bracket decides what is cut out: the second input gives the whole array, not the
  // object inside it. Blanks inside the brackets are kept as they are.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"warn\n{\"a\": [1]}\ntrailer", "{\"a\": [1]}"},
      {"[{\"x\": {}}] end", "[{\"x\": {}}]"},
      {"[]", "[]"},
      {"x [ {\"a\":1} ]", "[ {\"a\":1} ]"},
  };
  for (const auto& c : cases) EXPECT_EQ(*extractJSONString(c.in), c.out);
  // Text without a bracket, an opening bracket that is never closed, and a closing bracket that
  // comes before the opening one all end in the same error.
  for (std::string bad : {"} then {", "nothing", "{ no end", "] then ["}) {
    EXPECT_EQ(extractJSONString(bad).error().Text(), "invalid JSON string") << bad;
  }
}

TEST(NvmeParsing, ControllerAddress) {
  EXPECT_EQ(GetIPAndPortFromControllerAddress("traddr=10.0.0.5,trsvcid=4420,src_addr=10.0.0.9"),
            std::make_pair(std::string("10.0.0.5"), std::string("4420")));
  // Blanks separate the fields as well as commas do.
  EXPECT_EQ(GetIPAndPortFromControllerAddress("traddr=10.0.0.5 trsvcid=4420"),
            std::make_pair(std::string("10.0.0.5"), std::string("4420")));
  // The empty piece between two commas is skipped, a repeated key takes its last value, a piece
  // with two equals signs does no harm, and the absent trsvcid comes back as an empty string.
  EXPECT_EQ(GetIPAndPortFromControllerAddress("traddr=a,,traddr=b x=1=2"), std::make_pair(std::string("b"), std::string("")));
  EXPECT_EQ(GetIPAndPortFromControllerAddress(""), std::make_pair(std::string(), std::string()));
}

TEST(NvmeParsing, SubsystemListings) {
  // Below the top level the keys are matched without regard to case, so these lower-case names
  // still fill NQN and Paths.
  auto v1 = listSubsystemsV1(R"({"Subsystems":[{"name":"nvme-subsys0","nqn":"nqn.a","paths":[{"name":"nvme0","address":"traddr=1.2.3.4"}]}]})");
  ASSERT_TRUE(v1) << v1.error().Text();
  ASSERT_EQ(v1->size(), 1u);
  EXPECT_EQ((*v1)[0].NQN, "nqn.a");
  EXPECT_EQ((*v1)[0].Paths[0].Name, "nvme0");
  EXPECT_TRUE(listSubsystemsV1(R"({"subsystems":[{"Name":"x"}]})")->empty());  // the top-level key is exact

  // The subsystems of all hosts are joined into one list in input order: s0 from h1, then s1 and
  // s2 from h2.
  auto v2 = listSubsystemsV2(R"([{"HostNQN":"h1","Subsystems":[{"Name":"s0"}]},{"HostNQN":"h2","Subsystems":[{"Name":"s1"},{"Name":"s2"}]}])");
  ASSERT_TRUE(v2);
  ASSERT_EQ(v2->size(), 3u);
  EXPECT_EQ((*v2)[2].Name, "s2");
  EXPECT_TRUE(listSubsystemsV2("[]")->empty());
  // A number where a name belongs is refused, and so is an object where the array of hosts
  // belongs.
  EXPECT_FALSE(listSubsystemsV2(R"([{"Subsystems":[{"Name":5}]}])"));
  EXPECT_FALSE(listSubsystemsV2(R"({"Subsystems":[]})"));

  // Output nested deeper than the limit is refused while it is parsed.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  // The 600 brackets plus the enclosing one make 601 levels, past the limit of 512.
  EXPECT_EQ(listSubsystemsV2("[" + deep + "]").error().Text(), "the document nests deeper than 512 levels");
  EXPECT_EQ(listSubsystemsV1(R"({"Subsystems": )" + deep + "}").error().Text(), "the document nests deeper than 512 levels");
}

TEST_F(Nvme, VersionPicksTheSubsystemForm) {
  runner->Answer("nvme --version", "nvme version 1.16\n");
  runner->Answer("nvme list-subsys -o json /dev/nvme0n1", R"({"Subsystems":[{"Name":"nvme-subsys0","NQN":"nqn.v1"}]})");
  EXPECT_EQ(*cliVersion(*exec), std::make_pair(1, 16));
  EXPECT_EQ((*listSubsystems("/dev/nvme0n1", *exec))[0].NQN, "nqn.v1");

  runner->Answer("nvme --version", "nvme version 2.8 (git 2.8)\n");
  // A warning ahead of an empty array still counts as a valid listing without subsystems.
  runner->Answer("nvme list-subsys -o json", "warning: no hostnqn\n[]\n");
  EXPECT_EQ(*cliVersion(*exec), std::make_pair(2, 8));
  // An empty device path must add no argument, not even a trailing blank; the recorded line below
  // proves it.
  EXPECT_TRUE(listSubsystems("", *exec)->empty());
  EXPECT_EQ(runner->Lines().back(), "nvme list-subsys -o json");

  // Once the version words are recognised, parts that are not numbers become 0.0 rather than an
  // error. Output without those words is the error case further down.
  runner->Answer("nvme --version", "nvme version x.y\n");
  EXPECT_EQ(*cliVersion(*exec), std::make_pair(0, 0));
  runner->Answer("nvme --version", "something else\n");
  EXPECT_EQ(cliVersion(*exec).error().Text(), "failed to get version from something else\n");
}

TEST_F(Nvme, HostIdentity) {
  EXPECT_EQ(*showHostNQN(*exec), "nqn.2014-08.org.nvmexpress:uuid:host-1");
  runner->Answer("nvme --show-hostnqn", "none here\n");
  EXPECT_EQ(showHostNQN(*exec).error().Text(), "failed to get host NQN from none here\n");

  EXPECT_EQ(*getHostID(*exec), "host-id-1");
  // When the hostid file cannot be read, the product UUID takes its place, trimmed of surrounding
  // blanks. If both reads fail, the error of the second is returned.
  runner->Fail("cat /etc/nvme/hostid", "failed to execute: cat");
  runner->Answer("cat /sys/class/dmi/id/product_uuid", " uuid-2 \n");
  EXPECT_EQ(*getHostID(*exec), "uuid-2");
  runner->Fail("cat /sys/class/dmi/id/product_uuid", "second failure");
  EXPECT_EQ(getHostID(*exec).error().Text(), "second failure");
}

TEST_F(Nvme, DiscoverAndConnectCommandLines) {
  runner->Answer("nvme discover",
                 R"({"genctr":1,"records":[{"trtype":"tcp","portid":0,"trsvcid":"4420","subnqn":"nqn.other","traddr":"127.0.0.1"},
                     {"trtype":"tcp","portid":1,"trsvcid":"4421","subnqn":"nqn.2023-01.io.quenby:vol1","traddr":"127.0.0.1","subtype":"nvme subsystem"}]})");
  // Both records share the address, so the port has to decide: 4421 selects the second one. Port
  // 4999 matches neither and gives the empty subnqn error below.
  EXPECT_EQ(*DiscoverTarget("127.0.0.1", "4421", *exec), "nqn.2023-01.io.quenby:vol1");
  EXPECT_EQ(runner->Lines().back(),
            "nvme discover -t tcp -a 127.0.0.1 -s 4421 -o json -I host-id-1 -q nqn.2014-08.org.nvmexpress:uuid:host-1");
  EXPECT_EQ(DiscoverTarget("127.0.0.1", "4999", *exec).error().Text(), "found empty subnqn after nvme discover for 127.0.0.1:4999");

  runner->Answer("nvme connect", "{\"device\" : \"nvme3\"}\n");
  // Empty host ID, host NQN, address and port leave out their options -I, -q, -a and -s
  // altogether.
  EXPECT_EQ(*connect("", "", "nqn.x", "tcp", "", "", *exec), "nvme3");
  EXPECT_EQ(runner->Lines().back(), "nvme connect -t tcp --nqn nqn.x --ctrl-loss-tmo 30 --keep-alive-tmo 5 --reconnect-delay 2 -o json");

  // Not connected yet: no NVMe devices, so it connects with the host identity.
  runner->Answer("nvme list -o json", R"({"Devices":[]})");
  runner->Answer("nvme list-subsys -o json", "[]");
  // Clears the recorded lines but not the answers: the connect answer set above is still used by
  // the next call.
  runner->Clear();
  EXPECT_EQ(*ConnectTarget("127.0.0.1", "4421", "nqn.y", *exec), "nvme3");
  EXPECT_EQ(runner->Lines().back(),
            "nvme connect -t tcp --nqn nqn.y --ctrl-loss-tmo 30 --keep-alive-tmo 5 --reconnect-delay 2 -o json -I host-id-1 -q "
            "nqn.2014-08.org.nvmexpress:uuid:host-1 -a 127.0.0.1 -s 4421");

  // Connected already: the controller comes from the listing and nothing connects.
  runner->Answer("nvme list -o json", kList);
  runner->Answer("nvme list-subsys -o json /dev/nvme0n1", subsysV2("nvme-subsys0", "nqn.y", "nvme0", "traddr=127.0.0.1,trsvcid=4421"));
  // The second device differs in both NQN and port, so it must not be chosen for nqn.y.
  runner->Answer("nvme list-subsys -o json /dev/nvme1n1", subsysV2("nvme-subsys1", "nqn.z", "nvme1", "traddr=127.0.0.1,trsvcid=4422"));
  runner->Clear();
  EXPECT_EQ(*ConnectTarget("127.0.0.1", "4421", "nqn.y", *exec), "nvme0");
  for (const auto& l : runner->Lines()) EXPECT_EQ(l.find("nvme connect"), std::string::npos) << l;

  // An Error is true when something failed, while a Result is true on success. Hence success is
  // EXPECT_FALSE here and EXPECT_TRUE for the flushes below.
  EXPECT_FALSE(DisconnectTarget("nqn.y", *exec));
  EXPECT_EQ(runner->Lines().back(), "nvme disconnect --nqn nqn.y");
  EXPECT_TRUE(Flush("/dev/nvme0n1", "", *exec));
  EXPECT_TRUE(Flush("/dev/nvme0n1", "1", *exec));
  auto lines = runner->Lines();
  EXPECT_EQ(lines[lines.size() - 2], "nvme flush /dev/nvme0n1 -o json");
  EXPECT_EQ(lines.back(), "nvme flush /dev/nvme0n1 -o json -n 1");
}

TEST_F(Nvme, GetDevices) {
  runner->Answer("nvme list -o json", kList);
  runner->Answer("nvme list-subsys -o json /dev/nvme0n1", subsysV2("nvme-subsys0", "nqn.y", "nvme0", "traddr=127.0.0.1,trsvcid=4421"));
  // This address is separated by a blank, unlike the one above, so the lookup by port 4422 below
  // covers that form too.
  runner->Answer("nvme list-subsys -o json /dev/nvme1n1", subsysV2("nvme-subsys1", "nqn.z", "nvme1", "traddr=127.0.0.1 trsvcid=4422"));

  // Without an NQN the address does not narrow the list, and both devices come back.
  auto all = GetDevices("127.0.0.1", "", "", *exec);
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 2u);
  auto printed = util::FormatObject(ToJson((*all)[0]));
  EXPECT_EQ(*printed, R"({
	"Subsystem": "nvme-subsys0",
	"SubsystemNQN": "nqn.y",
	"Controllers": [
		{
			"Controller": "nvme0",
			"Transport": "tcp",
			"Address": "traddr=127.0.0.1,trsvcid=4421",
			"State": "live"
		}
	],
	"Namespaces": [
		{
			"NameSpace": "nvme0n1",
			"NSID": 1,
			"UsedBytes": 1073741824,
			"MaximumLBA": 2097152,
			"PhysicalSize": 1073741824,
			"SectorSize": 512
		}
	]
})");
  EXPECT_EQ((*all)[1].Namespaces[0].SectorSize, 4096);  // keys matched without regard to case

  auto one = GetDevices("127.0.0.1", "4422", "nqn.z", *exec);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].Controllers[0].Controller, "nvme1");
  // With an NQN but no address, the NQN alone selects the device.
  EXPECT_EQ(GetDevices("", "", "nqn.z", *exec)->size(), 1u);

  // A subsystem that is there but not usable, then one that is not there at all.
  runner->Answer("nvme list-subsys -o json", R"([{"Subsystems":[{"Name":"s","NQN":"nqn.gone","Paths":[{"Name":"nvme7","Address":"traddr=1.1.1.1","State":"connecting"}]}]}])");
  // No listed device carries this NQN, so the listing without a device path supplies the reason,
  // here a path that is still connecting.
  EXPECT_EQ(GetDevices("127.0.0.1", "4421", "nqn.gone", *exec).error().Text(),
            "failed to get devices for address 127.0.0.1:4421 and nqn nqn.gone: subsystem NQN nqn.gone path nvme7 address "
            "traddr=1.1.1.1 is in connecting state");
  auto missing = GetDevices("127.0.0.1", "4421", "nqn.none", *exec);
  EXPECT_EQ(missing.error().Text(),
            "failed to get devices for address 127.0.0.1:4421 and nqn nqn.none: cannot find a valid NVMe device with subsystem "
            "NQN nqn.none and address 127.0.0.1:4421");

  // One device that cannot list its subsystems is skipped; one with several is an error.
  runner->Fail("nvme list-subsys -o json /dev/nvme1n1", "failed to execute: broken");
  EXPECT_EQ(GetDevices("", "", "", *exec)->size(), 1u);
  runner->Answer("nvme list-subsys -o json /dev/nvme1n1", R"([{"Subsystems":[{"Name":"a"},{"Name":"b"}]}])");
  EXPECT_EQ(GetDevices("", "", "", *exec).error().Text(),
            "failed to get devices for address : and nqn : multiple subsystems found for NVMe device /dev/nvme1n1");
  runner->Answer("nvme list-subsys -o json /dev/nvme1n1", R"([{"Subsystems":[]}])");
  // No subsystem for a device is an error just as several are; only a listing command that fails
  // lets the device be skipped.
  EXPECT_EQ(GetDevices("", "", "", *exec).error().Text(),
            "failed to get devices for address : and nqn : no subsystem found for NVMe device /dev/nvme1n1");
  runner->Answer("nvme list -o json", "garbage");
  EXPECT_EQ(GetDevices("", "", "", *exec).error().Text(), "failed to get devices for address : and nqn : invalid JSON string");
}

}  // namespace
}  // namespace ferrowick::initiator
