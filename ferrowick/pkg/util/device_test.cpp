/*
 * Exercises the device helpers, the host JSON decoders and the error predicates through their
 * visible results. The DeviceOps tests script a fake runner: Answer or Fail fixes what a command
 * line beginning with the given text yields, the helper runs through exec, and the runner's log
 * then shows the exact command line. The node test makes a real block node in a temporary folder,
 * so it needs the right to create device nodes and to own them as user 0. Many checks compare
 * error texts to the letter, so rewording a message breaks them.
 */
#include "ferrowick/pkg/util/device.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>

#include "ferrowick/pkg/types/types.h"
#include "tests/host/fake_runner.h"
#include "tests/testsupport/tempdir.h"

namespace ferrowick::util {
namespace {

namespace fs = std::filesystem;
using tests::host::ScriptedRunner;

class DeviceOps : public testing::Test {
 protected:
  // Members are initialized in the order they are declared, so runner must stay above exec, which
  // is built from it. GoogleTest makes a new fixture for each test, so the log of command lines
  // starts empty every time.
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
  std::shared_ptr<Executor> exec = tests::host::ScriptedExecutor(runner);
};

TEST_F(DeviceOps, DetectDeviceReadsTheFirstLine) {
  // Two rows come back, but only the first counts: the sdc row must leave no trace in the result.
  runner->Answer("lsblk /dev/sdb", "sdb 8:16\nsdc 8:32\n");
  auto d = DetectDevice("/dev/sdb", *exec);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->Name, "sdb");
  EXPECT_EQ(d->Major, 8);
  EXPECT_EQ(d->Minor, 16);
  // The numbers are delivered parsed, as 8 and 16; the combined text member stays empty on this
  // path.
  EXPECT_EQ(d->MajMin, "");
  EXPECT_EQ(runner->Lines(), std::vector<std::string>{"lsblk /dev/sdb -n -o NAME,MAJ:MIN --nodeps"});

  // A first line without exactly two fields counts as no device at all, be it empty, one field or
  // three. With two fields the device name is known, so the error can quote both the name and the
  // bad number pair.
  struct Case {
    std::string out, err;
  } cases[] = {
      {"", "failed to get device with path /dev/x"},
      {"sdb\n", "failed to get device with path /dev/x"},
      {"a b c\n", "failed to get device with path /dev/x"},
      {"sdb 8-16\n", "invalid major:minor 8-16 for device sdb with path /dev/x"},
      {"sdb 8:x\n", "invalid major:minor 8:x for device sdb with path /dev/x"},
  };
  for (const auto& c : cases) {
    runner->Answer("lsblk /dev/x", c.out);
    EXPECT_EQ(DetectDevice("/dev/x", *exec).error().Text(), c.err) << c.out;
  }
  // A failed command passes its own error through, without a prefix added by DetectDevice.
  runner->Fail("lsblk /dev/y", "failed to execute: boom");
  EXPECT_EQ(DetectDevice("/dev/y", *exec).error().Text(), "failed to execute: boom");
}

TEST_F(DeviceOps, DeviceNumbersAndSize) {
  // Empty pieces between colons are skipped, so 8::16 still reads as 8 and 16, and outer spaces
  // are trimmed, while a lone 8 is refused for lack of a second piece. Two devices are as wrong as
  // none, since the numbers could not be tied to one path.
  struct Case {
    std::string json;
    int major, minor;
    std::string err;
  } cases[] = {
      {R"({"blockdevices": [{"maj:min": "253:3"}]})", 253, 3, ""},
      {R"({"blockdevices": [{"maj:min": "8::16"}]})", 8, 16, ""},
      {R"({"blockdevices": [{"maj:min": " 7:1 "}]})", 7, 1, ""},
      {R"({"blockdevices": [{"maj:min": "8:16"}, {"maj:min": "8:17"}]})", 0, 0, "number of devices is not 1"},
      {R"({"blockdevices": []})", 0, 0, "number of devices is not 1"},
      {R"({"blockdevices": [{"maj:min": "8"}]})", 0, 0, "invalid maj:min format: 8"},
      {R"({"blockdevices": [{"maj:min": "x:1"}]})", 0, 0, "failed to parse major number: strconv.ParseInt: parsing \"x\": invalid syntax"},
      {R"({"blockdevices": [{"maj:min": "1:y"}]})", 0, 0, "failed to parse minor number: strconv.ParseInt: parsing \"y\": invalid syntax"},
  };
  for (const auto& c : cases) {
    runner->Answer("lsblk -l -J", c.json);
    auto r = GetDeviceNumbers("/dev/mapper/v", *exec);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, std::make_pair(c.major, c.minor));
    } else {
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  runner->Answer("lsblk -l -J", "not json");
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  // The rest of the message comes from the JSON parser and is left open.
  EXPECT_EQ(GetDeviceNumbers("/dev/mapper/v", *exec).error().Text().rfind("failed to parse JSON: ", 0), 0u);
  EXPECT_EQ(runner->Lines().back(), "lsblk -l -J -n -o MAJ:MIN /dev/mapper/v");

  // The trailing newline of the output must not spoil the number. 2097152 sectors of 512 bytes are
  // 1 GiB.
  runner->Answer("blockdev --getsz /dev/loop3", "2097152\n");
  EXPECT_EQ(*GetDeviceSectorSize("/dev/loop3", *exec), 2097152);
  runner->Answer("blockdev --getsz /dev/loop4", "lots\n");
  EXPECT_FALSE(GetDeviceSectorSize("/dev/loop4", *exec));
  runner->Fail("blockdev --getsz /dev/loop5", "failed to execute: x");
  EXPECT_EQ(GetDeviceSectorSize("/dev/loop5", *exec).error().Text(), "failed to execute: x");
}

TEST_F(DeviceOps, DmsetupCommandLines) {
  // An Error is true when it holds a failure, so EXPECT_FALSE means success here. A Result is the
  // other way round: true when it holds a value.
  EXPECT_FALSE(DmsetupCreate("vol1", "0 2048 linear /dev/loop3 0", *exec));
  EXPECT_FALSE(DmsetupReload("vol1", "0 4096 linear /dev/loop3 0", *exec));
  EXPECT_FALSE(DmsetupSuspend("vol1", true, true, *exec));
  // The flags are independent: neither, both, and nolockfs alone are tried, so swapping the two
  // booleans would show up in the third suspend line.
  EXPECT_FALSE(DmsetupSuspend("vol1", false, false, *exec));
  EXPECT_FALSE(DmsetupSuspend("vol1", false, true, *exec));
  EXPECT_FALSE(DmsetupResume("vol1", *exec));
  EXPECT_FALSE(DmsetupRemove("vol1", true, true, *exec));
  EXPECT_FALSE(DmsetupRemove("vol1", false, false, *exec));
  EXPECT_EQ(runner->Lines(), (std::vector<std::string>{
                                 "dmsetup create vol1 --table 0 2048 linear /dev/loop3 0",
                                 "dmsetup reload vol1 --table 0 4096 linear /dev/loop3 0",
                                 "dmsetup suspend vol1 --noflush --nolockfs",
                                 "dmsetup suspend vol1",
                                 "dmsetup suspend vol1 --nolockfs",
                                 "dmsetup resume vol1",
                                 "dmsetup remove vol1 --force --deferred",
                                 "dmsetup remove vol1",
                             }));
  // Every argument stays one argument, however it looks.
  EXPECT_EQ(runner->Calls()[0].args.back(), "0 2048 linear /dev/loop3 0");
  // Whether a removal failed because the device is in use is told from the program's error text,
  // so DmsetupRemove has to keep that text in the error it returns.
  runner->Fail("dmsetup remove busy", "failed to execute: ..., stderr device-mapper: remove ioctl on busy  failed: Device or resource busy");
  auto busy = DmsetupRemove("busy", false, false, *exec);
  EXPECT_TRUE(types::ErrorIsDeviceOrResourceBusy(busy));
}

TEST_F(DeviceOps, DmsetupDepsAndInfo) {
  runner->Answer("dmsetup deps vol1 -o devname", " 1 dependencies\t: (nvme0n1)\n");
  EXPECT_EQ(*DmsetupDeps("vol1", *exec), std::vector<std::string>{"nvme0n1"});
  EXPECT_EQ(ParseDmsetupDeps("2 dependencies  : (loop1) (dm-my_dev-2)"), (std::vector<std::string>{"loop1", "dm-my_dev-2"}));
  EXPECT_TRUE(ParseDmsetupDeps(" 0 dependencies  :").empty());
  // A group counts as a name only if its content is one: a space inside, nothing inside, or a dot
  // gives no entry.
  EXPECT_TRUE(ParseDmsetupDeps("(a b) () (x.y)").empty());

  runner->Answer("dmsetup info", "vol1 dm-3 L--w 253 3 1 1 0\n");
  auto info = DmsetupInfo("vol1", *exec);
  ASSERT_TRUE(info);
  ASSERT_EQ(info->size(), 1u);
  const auto& d = (*info)[0];
  EXPECT_EQ(d.Name, "vol1");
  EXPECT_EQ(d.BlockDeviceName, "dm-3");
  EXPECT_TRUE(d.TableLive);
  EXPECT_FALSE(d.Suspended);
  EXPECT_FALSE(d.ReadOnly);
  EXPECT_FALSE(d.TableInactive);
  EXPECT_EQ(d.Major, 253u);
  EXPECT_EQ(d.Minor, 3u);
  EXPECT_EQ(d.OpenCount, 1u);
  EXPECT_EQ(d.TargetCount, 1u);
  EXPECT_EQ(d.EventNumber, 0u);
  // The separator argument is itself one space. Joined with a space on either side, it shows as
  // three in a row before vol1.
  EXPECT_EQ(runner->Lines().back(),
            "dmsetup info --columns --noheadings -o name,blkdevname,attr,major,minor,open,segments,events --separator   vol1");

  // Two lines are skipped: one has too few fields, and row b has x for its minor number. The empty
  // line ends the reading, so d is never reached although it is well formed, which leaves a and c.
  auto rows = ParseDmsetupInfo("a dm-1 LIsr 253 1 0 1 2\nbroken line\nb dm-2 --s- 253 x 0 1 2\nc dm-3 ---- 253 3 0 1 2\n\nd dm-4 L--w 253 4 0 1 2\n");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].Suspended && rows[0].ReadOnly && rows[0].TableLive && rows[0].TableInactive);
  EXPECT_EQ(rows[1].Name, "c");
  EXPECT_TRUE(ParseDmsetupInfo("").empty());
}

TEST(DeviceNodes, DuplicateRemoveAndCheck) {
  tests::TempDir dir;
  // Source and Export carry different numbers on purpose: the node must come out as 7:5, from
  // Export, and not as 259:0.
  QuenbyBlockDevice dev{.Source = {.Name = "nvme0n1", .Major = 259, .Minor = 0}, .Export = {.Name = "vol1", .Major = 7, .Minor = 5}};
  std::string dest = dir / "dev/quenby/vol1";
  // The folders dev/quenby do not exist yet under the temporary folder, so this also covers
  // creating the parents.
  ASSERT_FALSE(DuplicateDevice(&dev, dest));
  struct stat st;
  ASSERT_EQ(stat(dest.c_str(), &st), 0);
  EXPECT_TRUE(S_ISBLK(st.st_mode));
  // The mask removes the file type bits and keeps the permissions. An exact 0660 also shows that
  // the process umask did not cut the mode; a umask of 022 would leave 0640.
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 6u);
  EXPECT_EQ(major(st.st_rdev), 7u);
  EXPECT_EQ(minor(st.st_rdev), 5u);
  EXPECT_TRUE(*IsBlockDevice(dest));
  // A character device answers false, whereas a path that does not exist gives an error instead of
  // an answer. The star reads the answer; without it, the next line tests whether there is one.
  EXPECT_FALSE(*IsBlockDevice("/dev/null"));
  EXPECT_FALSE(IsBlockDevice(dir / "none"));

  // An existing node is a failure and stays as it was.
  QuenbyBlockDevice other{.Source = {.Name = "nvme1n1"}, .Export = {.Major = 7, .Minor = 9}};
  auto again = DuplicateDevice(&other, dest);
  // The message names the device by its Source, though the node's numbers are taken from Export.
  // The minor number is still 5 and not 9, so the old node was not replaced.
  EXPECT_EQ(again.Text(), "cannot create device node " + dest + " for device nvme1n1: file exists");
  ASSERT_EQ(stat(dest.c_str(), &st), 0);
  EXPECT_EQ(minor(st.st_rdev), 5u);

  EXPECT_EQ(DuplicateDevice(nullptr, dest).Text(), "found nil device for device duplication");
  EXPECT_EQ(DuplicateDevice(&dev, "").Text(), "found empty destination for device duplication");

  EXPECT_FALSE(RemoveDevice(dest));
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(RemoveDevice(dest));  // already gone
  // Removal is not recursive: a folder with something in it is refused.
  fs::create_directories(dir / "full/x");
  EXPECT_NE(RemoveDevice(dir / "full").Text().find("directory not empty"), std::string::npos);
}

// Cleaning joins doubled slashes and drops a trailing one, a leading slash does not escape the
// base folder, and an empty name gives the base folder itself.
TEST(DeviceNodes, QuenbyPath) {
  EXPECT_EQ(GetQuenbyDevicePath("vol1"), "/dev/quenby/vol1");
  EXPECT_EQ(GetQuenbyDevicePath("a//b/"), "/dev/quenby/a/b");
  EXPECT_EQ(GetQuenbyDevicePath("/abs"), "/dev/quenby/abs");
  EXPECT_EQ(GetQuenbyDevicePath(""), "/dev/quenby");
}

TEST(HostJSON, NestingAndNumbersOutOfRange) {
  // Output nested deeper than the limit is refused while it is parsed, by every reader of host JSON.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const std::string tooDeep = "the document nests deeper than 512 levels";
  EXPECT_EQ(DecodeBlockDevices(R"({"blockdevices": )" + deep + "}").error().Text(), tooDeep);
  EXPECT_EQ(types::DecodeDiskStatus(R"({"Bdf": )" + deep + "}").error().Text(), tooDeep);
  // 500 brackets plus the outer object, the list and the record make 503 levels, which is under
  // the limit of 512. The member x is unknown and is ignored.
  EXPECT_TRUE(DecodeBlockDevices(R"({"blockdevices": [{"name": "sda", "x": )" + std::string(500, '[') +
                                 std::string(500, ']') + "}]}"));

  // Device numbers that do not fit an int are refused, not cut to fit.
  struct Case {
    std::string member;
    std::string err;
  } cases[] = {
      {R"("maj": 2147483647, "min": -1)", ""},
      {R"("maj": 2147483648)", "json: cannot unmarshal number 2147483648 into BlockDevice.maj of type int"},
      {R"("maj": 18446744073709551615)", "json: cannot unmarshal number 18446744073709551615 into BlockDevice.maj of type int"},
      {R"("min": -2147483649)", "json: cannot unmarshal number -2147483649 into BlockDevice.min of type int"},
      {R"("maj": 1e300)", "json: cannot unmarshal number 1e+300 into BlockDevice.maj of type int"},
      {R"("min": 2.5)", "json: cannot unmarshal number 2.5 into BlockDevice.min of type int"},
  };
  // The success branch has its expected values written in, 2147483647 and -1, so another passing
  // row with different numbers would need fields of its own for them.
  for (const auto& c : cases) {
    auto r = DecodeBlockDevices(R"({"blockdevices": [{)" + c.member + "}]}");
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->Devices[0].Major, 2147483647);
      EXPECT_EQ(r->Devices[0].Minor, -1);
    } else {
      EXPECT_EQ(r.error().Text(), c.err) << c.member;
    }
  }
}

TEST(HostTypes, DiskStatusAndPredicates) {
  // Member names match whatever their case, and unknown members such as extra are ignored. A wrong
  // value type or a top level that is no object is an error.
  auto s = types::DecodeDiskStatus(R"({"bdf": "0000:00:04.0", "TYPE": "NVMe", "driver": "vfio-pci", "extra": 1})");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Bdf, "0000:00:04.0");
  EXPECT_EQ(s->Type, "NVMe");
  EXPECT_EQ(s->Driver, "vfio-pci");
  EXPECT_EQ(types::DecodeDiskStatus(R"({"BDF": "x"})")->Bdf, "x");
  EXPECT_FALSE(types::DecodeDiskStatus(R"({"Bdf": 5})"));
  EXPECT_FALSE(types::DecodeDiskStatus("[]"));
  // Encoding uses the fixed spelling and order of the fields and writes empty ones too.
  EXPECT_EQ(support::json::Marshal(types::ToJson(*s)),
            R"({"Bdf":"0000:00:04.0","Type":"NVMe","Driver":"vfio-pci","Vendor":"","Numa":"","Device":"","BlockDevices":""})");

  EXPECT_TRUE(types::ErrorIsDeviceOrResourceBusy(support::Error::New("x: Device Or Resource Busy")));
  EXPECT_FALSE(types::ErrorIsDeviceOrResourceBusy(support::Error()));
  // This error is recognized by its payload, which is found through the wrapping. A similar
  // wording without the payload does not count, unlike the busy check, which goes by text in any
  // case.
  EXPECT_TRUE(types::ErrorIsValidNvmeDeviceNotFound(
      support::Error::Wrap("a", support::Error::WithPayload("no device", types::ValidNvmeDeviceNotFound{}))));
  EXPECT_FALSE(types::ErrorIsValidNvmeDeviceNotFound(support::Error::New("a: cannot find a valid NVMe device with")));
}

}  // namespace
}  // namespace ferrowick::util
