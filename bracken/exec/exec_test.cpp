#include "bracken/exec/exec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/process.h"
#include "tests/testsupport/tempdir.h"

using namespace std::chrono_literals;

namespace bracken::exec {
namespace {

const support::Duration kLong = 10s;

using tests::TempDir;

bool waitForFile(const std::string& path) {
  for (int i = 0; i < 100; i++) {
    if (access(path.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(Executor, OutputEnvironmentAndFailures) {
  Executor e;
  // Standard error of a successful program is not part of the answer.
  auto ok = e.Execute({"A=1", "B=x", "A=2"}, "sh", {"-c", "echo $A$B; echo noise >&2"}, kLong);
  ASSERT_FALSE(ok.err) << ok.err.Text();
  EXPECT_EQ(ok.output, "2x\n");

  // With a time-out a failure returns no output and names the resolved path and the full vector.
  auto sh = *support::LookPath("sh");
  auto bad = e.Execute({}, "sh", {"-c", "echo partial; echo oops >&2; exit 3"}, kLong);
  EXPECT_EQ(bad.output, "");
  EXPECT_EQ(bad.err.Text(), "failed to execute: " + sh +
                                " [sh -c echo partial; echo oops >&2; exit 3], output partial\n, stderr oops\n: exit status 3");
  EXPECT_EQ(bad.err.As<support::ExitStatus>()->code, 3);

  // Without a time-out the output written before the failure comes back, and the text names the
  // program as given and the arguments alone.
  auto slow = e.Execute({}, "sh", {"-c", "echo partial; exit 4"}, NoTimeout);
  EXPECT_EQ(slow.output, "partial\n");
  EXPECT_EQ(slow.err.Text(), "failed to execute: sh [-c echo partial; exit 4], output partial\n, stderr : exit status 4");

  auto missing = e.Execute({}, "no-such-program-xyz", {"a"}, kLong);
  EXPECT_EQ(missing.err.Text(),
            "failed to execute: no-such-program-xyz [no-such-program-xyz a], output , stderr : exec: "
            "\"no-such-program-xyz\": executable file not found in $PATH");
}

TEST(Executor, StandardInput) {
  Executor e;
  const std::vector<std::string> showStdin{"-c", "readlink /proc/self/fd/0; cat"};
  auto text = e.ExecuteWithStdin("sh", showStdin, "secret", kLong);
  ASSERT_FALSE(text.err) << text.err.Text();
  EXPECT_EQ(text.output.substr(0, 5), "pipe:");
  EXPECT_NE(text.output.find("\nsecret"), std::string::npos);

  auto none = e.ExecuteWithStdin("sh", showStdin, "", kLong);
  EXPECT_EQ(none.output, "/dev/null\n");

  auto pipe = e.ExecuteWithStdinPipe("sh", showStdin, "", kLong);
  EXPECT_EQ(pipe.output.substr(0, 5), "pipe:");
  auto fed = e.ExecuteWithStdinPipe("sh", showStdin, std::string(1 << 20, 'z'), kLong);
  // The first line names the pipe ("pipe:[12345]"), whose number differs between runs.
  const auto fedLine = fed.output.find('\n');
  ASSERT_NE(fedLine, std::string::npos);
  EXPECT_EQ(fed.output.substr(0, 5), "pipe:");
  EXPECT_EQ(fed.output.substr(fedLine + 1), std::string(1 << 20, 'z'));
}

TEST(Executor, TimeoutLeavesProgramRunning) {
  TempDir dir;
  Executor e;
  auto sh = *support::LookPath("sh");
  std::string script = "sleep 0.5; touch " + dir / "late";
  auto start = std::chrono::steady_clock::now();
  auto r = e.Execute({}, "sh", {"-c", script}, 100ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 450ms);
  EXPECT_EQ(r.err.Text(), "timeout executing: " + sh + " [sh -c " + script + "]");
  EXPECT_TRUE(waitForFile(dir / "late"));

  // A time-out of zero has already passed: the answer comes at once, the program still runs.
  std::string quick = "touch " + dir / "started";
  auto z = e.ExecuteWithStdin("sh", {"-c", quick}, "input", 0s);
  EXPECT_EQ(z.err.Text(), "timeout executing: " + sh + " [sh -c " + quick + "]");
  EXPECT_TRUE(waitForFile(dir / "started"));
}

}  // namespace
}  // namespace bracken::exec
