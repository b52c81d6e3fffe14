// The namespace joiner and the host file lock on the test host (run by run_in_host.sh): the lock
// file is opened in the host's mount namespace, and a lock held there makes FileLock time out.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "bracken/ns/joiner.h"
#include "bracken/ns/lock.h"
#include "bracken/proc/proc.h"
#include "support/process.h"

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

// The host sees its fakes in /usr/local/sbin; the container has an empty folder there.
const std::string kHostOnly = "/usr/local/sbin";

std::string hostView(const std::string& path) {
  return "/host/proc/" + std::to_string(bracken::proc::GetHostNamespacePID("/host/proc")) + "/root" + path;
}

std::string link(const std::string& path) { return fs::read_symlink(path).string(); }

TEST(HostLock, LockFileIsTakenInTheHostNamespace) {
  std::string mnt = link("/proc/thread-self/ns/mnt");
  std::string path = kHostOnly + "/joiner.lock";
  auto f = bracken::ns::LockFile(path);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_TRUE(fs::exists(hostView(path)));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(link("/proc/thread-self/ns/mnt"), mnt);
  // Held: another open file of the host cannot take it.
  auto probe = support::Run({.program = "flock", .args = {"-n", hostView(path), "true"}});
  EXPECT_TRUE(probe.error);
  EXPECT_FALSE(bracken::sync::UnlockFile(*f));
  EXPECT_FALSE(support::Run({.program = "flock", .args = {"-n", hostView(path), "true"}}).error);

  auto r = bracken::ns::RunFunc([]() -> support::Result<std::any> { return support::Error::New("nope"); }, 5s);
  EXPECT_NE(r.error().Text().find(": nope"), std::string::npos);
}

TEST(HostLock, HeldLockTimesOut) {
  std::string path = kHostOnly + "/held.lock";
  std::string ready = hostView(kHostOnly + "/held.ready");
  auto holder = support::Run({.program = "flock",
                              .args = {"-o", hostView(path), "sh", "-c", "touch " + ready + "; exec sleep 60"},
                              .timeout = 1ms});
  ASSERT_GT(holder.pid, 0);
  for (int i = 0; i < 500 && !fs::exists(ready); i++) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(ready));

  auto lock = bracken::ns::NewLock(path, 1s);
  auto start = std::chrono::steady_clock::now();
  auto err = lock->Lock();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(err.Text(), "failed to lock file " + path + ": timed out waiting for file to lock " + path);
  kill(holder.pid, SIGKILL);

  auto again = bracken::ns::NewLock(path, 10s);
  ASSERT_FALSE(again->Lock());
  again->Unlock();
}

}  // namespace
