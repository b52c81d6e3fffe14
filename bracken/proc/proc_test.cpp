/*
 * Runs the process lookup against a temporary folder that imitates /proc with plain status files
 * and a self link. Each test builds a small tree of parents with FakeProc and asks for pids,
 * ancestors and namespace folders in it, while the parser is also fed text directly. One case
 * depends on the machine's real /host/proc, because the search by name falls back to it.
 */
#include "bracken/proc/proc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/testsupport/tempdir.h"

namespace bracken::proc {
namespace {

namespace fs = std::filesystem;

// A process folder made of plain files: name -> (pid, ppid).
class FakeProc {
 public:
  // The extra lines are keys the parser has to pass over, among them Tgid and TracerPid, which end
  // in "gid" and "Pid" but must not be taken for Pid.
  void Add(uint64_t pid, const std::string& name, uint64_t ppid) {
    fs::create_directories(dir_ + "/" + std::to_string(pid));
    std::ofstream(dir_ + "/" + std::to_string(pid) + "/status")
        << "Name:\t" << name << "\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t" << pid << "\nPid:\t" << pid
        << "\nPPid:\t" << ppid << "\nTracerPid:\t0\n";
  }
  // The link target is relative, so it resolves to the pid folder beside it.
  void Self(uint64_t pid) { fs::create_directory_symlink(std::to_string(pid), dir_ + "/self"); }
  const std::string& dir() const { return tmp_.path(); }

 private:
  tests::TempDir tmp_;
  // Bound to the path inside tmp_, so tmp_ has to stay declared before it.
  const std::string& dir_ = tmp_.path();
};

TEST(Proc, StatusAndAncestors) {
  FakeProc p;
  p.Add(1, "init", 0);
  p.Add(10, "containerd", 1);
  p.Add(20, "bash", 10);
  p.Add(200, "bash", 20);
  p.Add(3, "bash", 1);
  p.Self(200);
  // A folder whose name is not a number must be ignored.
  fs::create_directories(p.dir() + "/abc");
  fs::create_directories(p.dir() + "/40");  // a pid folder without status is skipped

  auto finder = NewProcFinder(p.dir());
  auto self = finder.GetProcessStatus("self");
  ASSERT_TRUE(self) << self.error().Text();
  EXPECT_EQ(self->Name, "bash");
  EXPECT_EQ(self->Pid, 200u);
  EXPECT_EQ(self->PPid, 20u);

  // The process itself counts, then its parents.
  EXPECT_EQ(finder.FindAncestorByName("bash", "self")->Pid, 200u);
  // The walk goes from 200 to 20 to 10, passing two processes named bash.
  EXPECT_EQ(finder.FindAncestorByName("containerd", "self")->Pid, 10u);
  EXPECT_EQ(finder.FindAncestorByName("dockerd", "self").error().Text(), "failed to find the ancestor process for dockerd");
  EXPECT_NE(finder.FindAncestorByName("bash", "999").error().Text().find("no such file"), std::string::npos);

  // No dockerd exists in this tree, so the second name tried, containerd, gives 10.
  EXPECT_EQ(GetHostNamespacePID(p.dir()), 10u);
  EXPECT_EQ(GetHostNamespacePID(p.dir() + "/missing"), 1u);
  EXPECT_EQ(GetHostNamespaceDirectory(p.dir()), p.dir() + "/10/ns");

  // Pid folders in byte-wise order of their names.
  auto pids = GetProcessPIDs("bash", p.dir());
  ASSERT_TRUE(pids);
  // Text order puts 200 before 3, and the first entry, 20, is the one the namespace folder below
  // is built from.
  EXPECT_EQ(*pids, (std::vector<uint64_t>{20, 200, 3}));
  EXPECT_EQ(*GetProcessNamespaceDirectory("bash", p.dir()), p.dir() + "/20/ns");
  EXPECT_EQ(*GetProcessNamespaceDirectory("", p.dir()), p.dir() + "/10/ns");
  // No such process: the host namespace process as /host/proc sees it, under the given folder.
  auto fallback = GetHostNamespacePID("/host/proc");
  // The expected pid is computed because it depends on where the test runs.
  EXPECT_EQ(*GetProcessNamespaceDirectory("nobody", p.dir()), p.dir() + "/" + std::to_string(fallback) + "/ns");
  // A process folder that cannot be opened is an error and does not lead to the fallback.
  EXPECT_FALSE(GetProcessPIDs("bash", p.dir() + "/missing"));
}

TEST(Proc, ParentCycleEndsTheSearch) {
  FakeProc p;
  p.Add(30, "a", 31);
  p.Add(31, "b", 32);
  p.Add(32, "c", 30);
  // Its own parent: the starting pid is already marked as seen, so the search ends at the first
  // step.
  p.Add(33, "d", 33);
  auto finder = NewProcFinder(p.dir());
  EXPECT_EQ(finder.FindAncestorByName("zzz", "30").error().Text(), "failed to find the ancestor process for zzz");
  EXPECT_EQ(finder.FindAncestorByName("zzz", "33").error().Text(), "failed to find the ancestor process for zzz");
  // A loop does not hide a match: 32 is reached from 30 by way of 31 before any pid repeats.
  EXPECT_EQ(finder.FindAncestorByName("c", "30")->Pid, 32u);
}

TEST(Proc, ParseStatus) {
  // Without a Pid line, or with one that is not fully numeric, the text is refused.
  EXPECT_FALSE(ParseProcessStatus("Name:\tx\n"));
  EXPECT_FALSE(ParseProcessStatus("Name:\tx\nPid:\t12a\n"));
  // The last line has no newline and must still be read.
  auto st = ParseProcessStatus("Name:\tcontainerd-shim\nPid:\t7\nPPid:\t0");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Name, "containerd-shim");
  EXPECT_EQ(st->PPid, 0u);
}

}  // namespace
}  // namespace bracken::proc
