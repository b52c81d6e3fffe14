// The joiner and the namespace executor against a real second set of namespaces: a helper process
// with its own mount and network namespaces, and a tmpfs that only it sees.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bracken/ns/executor.h"
#include "bracken/ns/joiner.h"
#include "support/process.h"

using namespace std::chrono_literals;

namespace bracken::ns {
namespace {

namespace fs = std::filesystem;

// The error_code overload does not throw: a link that cannot be read gives an empty string.
std::string link(const std::string& path) {
  std::error_code ec;
  return fs::read_symlink(path, ec).string();
}

// The count includes the descriptor the iterator itself has open. That adds the same one to each
// call, so counts taken before and after a run can be compared directly.
int openFds() {
  int n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) n++;
  return n;
}

class OtherNamespaces : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bracken-nshost-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // Its /run is private too, so that cryptsetup's lock folder stays inside.
    std::string script = "mount -t tmpfs none " + dir_ + " && mount -t tmpfs none /run && touch " + dir_ +
                         "/marker && exec sleep 60";
    // The short time-out makes Run come back while the helper is still sleeping; only its pid is
    // wanted. The exec in the script lets sleep take over the shell's process, so one kill of pid_
    // ends the helper and, with it, its mounts.
    auto r = support::Run({.program = "unshare", .args = {"-m", "-n", "--propagation", "private", "sh", "-c", script},
                           .timeout = 1ms});
    pid_ = r.pid;
    ASSERT_GT(pid_, 0);
    // The marker is created after both mounts, so seeing it means the namespaces are ready. 3000
    // polls of 10 ms give the helper about 30 seconds.
    for (int i = 0; i < 3000 && !fs::exists(theirs("marker")); i++) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(theirs("marker")));
  }
  void TearDown() override {
    // The guard matters: kill with pid 0 would signal the test's own process group, and -1 nearly
    // everything it may signal.
    if (pid_ > 0) kill(pid_, SIGKILL);
    fs::remove_all(dir_);
  }
  // The root link of a process leads into its mount namespace, so this path reaches files on the
  // helper's tmpfs without joining anything.
  std::string theirs(const std::string& name) const { return "/proc/" + std::to_string(pid_) + "/root" + dir_ + "/" + name; }
  std::string nsDir() const { return "/proc/" + std::to_string(pid_) + "/ns"; }

  std::string dir_;
  int pid_ = 0;
};

TEST_F(OtherNamespaces, JoinerRunsInTheirNamespacesAndComesBack) {
  std::string myMnt = link("/proc/thread-self/ns/mnt");
  std::string myNet = link("/proc/thread-self/ns/net");
  std::string theirNet = link(nsDir() + "/net");
  // Without this the later comparison of net links would pass even if no namespace had been
  // entered.
  ASSERT_NE(myNet, theirNet);
  int fdsBefore = openFds();

  auto j = std::make_shared<JoinerDescriptor>();
  j->directory = nsDir();
  j->namespaces = {types::NamespaceMnt, types::NamespaceNet};
  j->hasTarget = true;
  j->timeout = 10s;
  std::string marker = dir_ + "/marker";
  auto r = j->Run([marker]() -> support::Result<std::any> {
    // Both values are gathered inside the function, while the namespaces are joined. thread-self
    // is needed because a thread can be in other namespaces than the rest of its process.
    return std::any(std::make_pair(fs::exists(marker), link("/proc/thread-self/ns/net")));
  });
  ASSERT_TRUE(r) << r.error().Text();
  auto [sawMarker, net] = std::any_cast<std::pair<bool, std::string>>(*r);
  EXPECT_TRUE(sawMarker);
  EXPECT_EQ(net, theirNet);
  EXPECT_FALSE(fs::exists(marker));  // only their mount namespace has it
  EXPECT_EQ(link("/proc/thread-self/ns/mnt"), myMnt);
  EXPECT_EQ(link("/proc/thread-self/ns/net"), myNet);
  EXPECT_EQ(openFds(), fdsBefore);
  // A descriptor number of -1 marks a closed entry, which complements the count above: the count
  // shows nothing leaked, this shows no stale number was kept.
  for (const auto& list : {j->origin.list(), j->target.list()}) {
    for (const auto& jn : list) EXPECT_EQ(jn->fd, -1);
  }
  // Revert entered the thread's own namespaces in reverse order: net first, then mnt.
  ASSERT_EQ(j->origin.list().size(), 2u);
  EXPECT_EQ(j->origin.list()[0]->namespace_.String(), "net");
}

TEST_F(OtherNamespaces, SecondNamespaceFileMissing) {
  std::string half = dir_ + "-half";
  fs::create_directories(half);
  // Only mnt gets a link, so the first namespace file opens and the second, net, does not. The
  // descriptor already open for mnt must then be closed again, which the count at the end checks.
  fs::create_symlink(nsDir() + "/mnt", half + "/mnt");
  int fdsBefore = openFds();
  auto j = std::make_shared<JoinerDescriptor>();
  j->directory = half;
  j->namespaces = {types::NamespaceMnt, types::NamespaceNet};
  j->hasTarget = true;
  j->timeout = 10s;
  bool ran = false;
  auto r = j->Run([&ran]() -> support::Result<std::any> {
    ran = true;
    return std::any();
  });
  fs::remove_all(half);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("failed to open namespace files: failed to open namespace file " + half +
                                  "/net: open " + half + "/net: no such file or directory"),
            std::string::npos)
      << r.error().Text();
  EXPECT_FALSE(ran);
  EXPECT_EQ(openFds(), fdsBefore);
}

TEST_F(OtherNamespaces, CryptsetupOnFiles) {
  Executor e({"mnt", "ipc", "net"}, nsDir(), std::make_shared<exec::Executor>());
  std::string image = dir_ + "/luks.img";
  std::string plain = dir_ + "/plain.img";
  // The images are created through the executor so that they land on the helper's tmpfs, where the
  // cryptsetup calls below look for them.
  auto mk = e.Execute({}, "truncate", {"-s", "20M", image, plain}, 30s);
  ASSERT_FALSE(mk.err) << mk.err.Text();
  auto f = e.LuksFormat(image, "correct horse", "aes-xts-plain64", "sha256", "256", "pbkdf2", 120s);
  ASSERT_FALSE(f.err) << f.err.Text();
  EXPECT_TRUE(*e.IsLuks(image, 30s));
  // A file that is not LUKS is a successful answer of false, while a missing file is an error; the
  // two must stay distinguishable.
  auto no = e.IsLuks(plain, 30s);
  ASSERT_TRUE(no) << no.error().Text();
  EXPECT_FALSE(*no);
  EXPECT_FALSE(e.IsLuks(dir_ + "/missing.img", 30s));
  // The passphrase never reaches a command line.
  EXPECT_EQ(e.prepareCommandArgs("cryptsetup", {"isLuks", image}, {}).size(), 6u);
}

}  // namespace
}  // namespace bracken::ns
