/*
 * Checks the command lines the namespace executor builds, the file locks, the time-outs of joined
 * functions and the short forms of function names. The executor tests mostly run against a
 * scripted runner that records each call, while the lock tests start real flock processes to
 * compete for the file. Tests that run functions through a joiner first swap the global NewJoiner
 * for one that enters no namespace. PATH, the umask and NewJoiner belong to the whole process, so
 * these tests must not run concurrently in it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "bracken/ns/executor.h"
#include "bracken/ns/joiner.h"
#include "bracken/ns/lock.h"
#include "bracken/sync/sync.h"
#include "support/process.h"
#include "tests/host/fake_runner.h"
#include "tests/testsupport/tempdir.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

using namespace std::chrono_literals;

namespace bracken::ns {
namespace {

namespace fs = std::filesystem;

using tests::host::ScriptedRunner;

// The order here is also the order of the nsenter options in the expected command lines below.
const std::vector<types::Namespace> kHost{"mnt", "ipc", "net"};

TEST(NamespaceExecutor, CommandLines) {
  auto runner = std::make_shared<ScriptedRunner>();
  Executor e(kHost, "/proc/1/ns", runner);
  EXPECT_EQ(e.prepareCommandArgs("lsblk", {"/dev/sdb", "-n", "-o", "NAME,MAJ:MIN", "--nodeps"}, {}),
            (std::vector<std::string>{"--mount=/proc/1/ns/mnt", "--ipc=/proc/1/ns/ipc", "--net=/proc/1/ns/net", "lsblk",
                                      "/dev/sdb", "-n", "-o", "NAME,MAJ:MIN", "--nodeps"}));
  // Unknown kinds add nothing; options follow the list order; envs go after "env".
  Executor odd({"net", "pid", "uts", "mnt"}, "/host/proc/7/ns", runner);
  EXPECT_EQ(odd.prepareCommandArgs("bash", {"s.sh"}, {"PCI_ALLOWED=0000:00:04.0", "DRIVER_OVERRIDE=vfio-pci"}),
            (std::vector<std::string>{"--net=/host/proc/7/ns/net", "--mount=/host/proc/7/ns/mnt", "env",
                                      "PCI_ALLOWED=0000:00:04.0", "DRIVER_OVERRIDE=vfio-pci", "bash", "s.sh"}));

  // The plain runner always gets nsenter and no environment additions of its own.
  runner->Answer("env A=1 blockdev", "out");
  auto r = e.Execute({"A=1"}, "blockdev", {"--getsz", "/dev/x"}, 5s);
  EXPECT_EQ(r.output, "out");
  e.ExecuteWithStdinPipe({}, "cat", {}, "text", 5s);
  auto calls = runner->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, "Execute");
  EXPECT_EQ(calls[0].binary, "nsenter");
  EXPECT_TRUE(calls[0].envs.empty());
  // Arguments 0 to 2 are the mount, ipc and net options, so index 3 is the first word of the
  // wrapped command.
  EXPECT_EQ(calls[0].args[3], "env");
  EXPECT_EQ(calls[1].kind, "ExecuteWithStdinPipe");
  EXPECT_EQ(calls[1].stdinString, "text");
}

TEST(NamespaceExecutor, CryptsetupKeepsPassphraseOnStandardInput) {
  auto runner = std::make_shared<ScriptedRunner>();
  Executor e(kHost, "/proc/9/ns", runner);
  const std::string prefix = "--mount=/proc/9/ns/mnt --ipc=/proc/9/ns/ipc --net=/proc/9/ns/net cryptsetup ";
  // One executor call with what it should hand to the runner: the arguments after the common
  // prefix, and the text on standard input.
  struct Case {
    std::function<void()> call;
    std::string args, stdinString;
  };
  // The passphrases all differ, so one that ends up in the wrong call shows. In luksOpen and
  // luksFormat, "-d -" tells cryptsetup to read the key from standard input.
  std::vector<Case> cases{
      {[&] { e.LuksOpen("vol", "/dev/sdb", "pw1", 5s); }, "luksOpen /dev/sdb vol -d -", "pw1"},
      {[&] { e.LuksClose("vol", 5s); }, "luksClose vol", ""},
      {[&] { e.LuksFormat("/dev/sdb", "pw2", "aes-xts-plain64", "sha256", "256", "argon2i", 5s); },
       "-q luksFormat --type luks2 --cipher aes-xts-plain64 --hash sha256 --key-size 256 --pbkdf argon2i /dev/sdb -d -",
       "pw2"},
      {[&] { e.LuksResize("vol", "pw3", 5s); }, "resize vol", "pw3"},
      {[&] { e.LuksStatus("vol", 5s); }, "status vol", ""},
      {[&] { e.Cryptsetup({"a", "b"}, 5s); }, "a b", ""},
      {[&] { e.CryptsetupWithPassphrase("pw4", {"c"}, 5s); }, "c", "pw4"},
  };
  for (const auto& c : cases) {
    // Recorded calls would otherwise add up over the cases, and index 0 would keep showing the
    // first one.
    runner->Clear();
    c.call();
    auto calls = runner->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, "ExecuteWithStdin");
    // The whole line is compared, not just searched, so a passphrase anywhere among the arguments
    // would fail the case.
    EXPECT_EQ(fmt::format("{}", fmt::join(calls[0].args, " ")), prefix + c.args);
    EXPECT_EQ(calls[0].stdinString, c.stdinString);
  }

  // The exit status sits in an inner error under a wrapping message, so IsLuks has to find the
  // payload through the wrap rather than on the outermost error.
  auto exitWith = [](int code) -> bracken::exec::Output {
    return {"", support::Error::Wrap("failed to execute", support::Error::WithPayload("exit", support::ExitStatus{code, 0}))};
  };
  // The answers are used up in order, one for each IsLuks call: success, exit codes 1, 2 and -1,
  // then a failure that carries no exit status at all.
  runner->Answer("cryptsetup isLuks /dev/sdb", {{"", {}}, exitWith(1), exitWith(2), exitWith(-1),
                                                {"", support::Error::New("timeout executing: nsenter")}});
  EXPECT_TRUE(*e.IsLuks("/dev/sdb", 5s));
  // Exit code 1 is the one failure that means "not LUKS", and so gives a result of false instead
  // of an error.
  auto no = e.IsLuks("/dev/sdb", 5s);
  ASSERT_TRUE(no);
  EXPECT_FALSE(*no);
  // Codes 2 and -1 and the time-out say nothing about the device, so they must come back as errors
  // and not as false.
  for (int i = 0; i < 3; i++) EXPECT_FALSE(e.IsLuks("/dev/sdb", 5s));
}

TEST(NamespaceExecutor, ProbeNeedsNsenter) {
  const char* old = getenv("PATH");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  setenv("PATH", "/nonexistent", 1);
  auto e = NewNamespaceExecutor("", "/proc", kHost);
  // Restored before the first assertion, because a failing ASSERT leaves the test at once and
  // would pass the broken PATH on to later tests.
  setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text().rfind("cannot find nsenter for namespace switching: failed to execute: nsenter [nsenter -V]", 0), 0u)
      << e.error().Text();
  auto ok = NewNamespaceExecutor("", "/proc", kHost);
  ASSERT_TRUE(ok) << ok.error().Text();
}

using tests::TempDir;

// A program holding the lock on path until it is killed (-o: the lock is flock's own, not its
// child's).
int holdLock(const std::string& path, const std::string& ready) {
  // flock starts the shell only once it has the lock, so the ready file proves that the lock is
  // held. The short time-out lets Run return while flock keeps running, and the returned pid is
  // flock's own, so killing it frees the lock.
  auto r = support::Run({.program = "flock", .args = {"-o", path, "sh", "-c", "touch " + ready + "; exec sleep 30"},
                         .timeout = 1ms});
  // Waits for up to 2 seconds and then goes on either way; the pid is returned even if the ready
  // file never appeared.
  for (int i = 0; i < 200 && access(ready.c_str(), F_OK) != 0; i++) std::this_thread::sleep_for(10ms);
  return r.pid;
}

// With -n flock fails at once instead of waiting. It is a separate process with its own open file,
// so a lock held by this test process counts too. Any other failure of the command, such as a path
// it cannot open, also reads as locked.
bool lockedByOthers(const std::string& path) { return support::Run({.program = "flock", .args = {"-n", path, "true"}}).error.ok() == false; }

TEST(Sync, LockAndUnlock) {
  TempDir dir;
  std::string path = dir / "quenby.lock";
  // Fixes the mode a new file gets, so the check for 0644 does not depend on the umask the tests
  // were started with.
  umask(022);
  auto f = sync::LockFile(path);
  ASSERT_TRUE(f) << f.error().Text();
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(lockedByOthers(path));
  // UnlockFile returns an error object, so false here means success.
  EXPECT_FALSE(sync::UnlockFile(*f));
  EXPECT_FALSE(lockedByOthers(path));
  EXPECT_TRUE(fs::exists(path));  // left in place

  auto missing = sync::LockFile(dir / "no/such/x.lock");
  EXPECT_EQ(missing.error().Text(), "failed to lock file " + (dir / "no/such/x.lock") + ": open " + (dir / "no/such/x.lock") +
                                        ": no such file or directory");
}

// Joiners of these tests enter no namespace: the namespace part has a test of its own that needs
// a second set of namespaces.
class NoNamespaces : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = NewJoiner;
    NewJoiner = [](const std::string&, support::Duration t) { return newJoiner("", t); };
  }
  void TearDown() override { NewJoiner = saved_; }
  NewJoinerFunc saved_;
};

TEST_F(NoNamespaces, RunFuncOutcomes) {
  auto r = RunFunc([]() -> support::Result<std::any> { return std::any(std::string("value")); }, 1s);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::any_cast<std::string>(*r), "value");
  auto e = RunFunc([]() -> support::Result<std::any> { return support::Error::New("boom"); }, 1s);
  EXPECT_EQ(e.error().Text().rfind("failed function: ", 0), 0u);
  // The name comes from the function's position: this is the second lambda in the test body, hence
  // func2. Another lambda placed before it would change the number.
  EXPECT_NE(e.error().Text().find(".func2: boom"), std::string::npos) << e.error().Text();

  // Revert without a preceding Run has nothing to restore and must report no error.
  auto plain = newJoiner("", 0s);
  EXPECT_FALSE((*plain)->Revert());

  // The worker outlives a time-out: it finishes the function and ends on its own.
  auto j = newJoiner("", 100ms);
  // Shared ownership, because the worker writes the flag after Run has returned and might outlive
  // this test body.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto start = std::chrono::steady_clock::now();
  auto t = (*j)->Run([finished]() -> support::Result<std::any> {
    std::this_thread::sleep_for(400ms);
    *finished = true;
    return std::any(1);
  });
  // The function sleeps for 400 ms and the limit is 100 ms, so returning before 350 ms shows that
  // Run did not wait for the function to end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 350ms);
  EXPECT_EQ(t.error().Text().rfind("timeout running function: ", 0), 0u) << t.error().Text();
  for (int i = 0; i < 100 && !*finished; i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(*finished);
}

TEST_F(NoNamespaces, FileLockTimesOutAndReleasesALateLock) {
  TempDir dir;
  std::string path = dir / "quenby-spdk.lock";
  int holder = holdLock(path, dir / "ready");
  ASSERT_GT(holder, 0);
  auto lock = NewLock(path, 300ms);
  auto start = std::chrono::steady_clock::now();
  auto err = lock->Lock();
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that Lock really waited out its time; the upper one, that the blocked
  // task did not hold it back.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(err.Text(), "failed to lock file " + path + ": timed out waiting for file to lock " + path);
  kill(holder, SIGKILL);
  // The locking task gets the lock once the holder is gone and gives it up at once.
  bool freed = false;
  // Polls for up to 4 seconds, since the release happens in the detached task. The holder dies
  // well within the five seconds LockFile allows, so that task still receives the lock and can
  // give it up.
  for (int i = 0; i < 200 && !(freed = !lockedByOthers(path)); i++) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(freed);
  // A lock that arrives after the deadline is never stored, so the object that timed out stays
  // without a file.
  EXPECT_EQ(lock->File(), nullptr);

  // Held and released.
  auto good = NewLock(path, 5s);
  ASSERT_FALSE(good->Lock());
  EXPECT_NE(good->File(), nullptr);
  EXPECT_TRUE(lockedByOthers(path));
  good->Unlock();
  EXPECT_EQ(good->File(), nullptr);
  EXPECT_FALSE(lockedByOthers(path));

  // A lock file in a missing folder fails at once.
  auto bad = NewLock(dir / "missing/x.lock", 10s);
  start = std::chrono::steady_clock::now();
  auto berr = bad->Lock();
  // Far below the 10 second limit: an error has to wake the waiter just as a lock does.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  std::string p = dir / "missing/x.lock";
  // The same text appears twice because FileLock::Lock and LockFile each wrap the error with it;
  // RunFunc adds "failed function" beneath.
  EXPECT_EQ(berr.Text().rfind("failed to lock file " + p + ": failed to lock file " + p + ": failed function: ", 0), 0u)
      << berr.Text();
  EXPECT_NE(berr.Text().find("no such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace bracken::ns

namespace bracken::utils {
namespace {

// The short form drops the argument list and keeps only the last namespace before the function,
// and lambda number 1 becomes func1. A name without a namespace stays as it is.
TEST(FunctionName, Forms) {
  EXPECT_EQ(ShortFunctionName("bracken::ns::LockFile(std::__cxx11::basic_string<char, std::char_traits<char>, "
                              "std::allocator<char> > const&)::{lambda()#1}"),
            "ns.LockFile.func1");
  EXPECT_EQ(ShortFunctionName("bracken::sync::LockFile(std::string const&)"), "sync.LockFile");
  EXPECT_EQ(ShortFunctionName("main"), "main");
  auto lambda = [] { return 1; };
  EXPECT_NE(GetFunctionName(lambda).find(".func"), std::string::npos) << GetFunctionName(lambda);
  // Values that are not functions are accepted and give an empty name.
  EXPECT_EQ(GetFunctionName(42), "");
  EXPECT_EQ(GetFunctionName(std::string("text")), "");
}

}  // namespace
}  // namespace bracken::utils
