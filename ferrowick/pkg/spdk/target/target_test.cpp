/*
 * Covers both outcomes of the probe: a socket path where nothing listens, which must lead to a
 * start command, and a fake target that answers, which must lead to none. A recorder takes the
 * place of the execute function.
 */
#include "ferrowick/pkg/spdk/target/target.h"

#include <gtest/gtest.h>

#include "tests/host/fake_spdk.h"
#include "tests/testsupport/tempdir.h"

using namespace std::chrono_literals;

namespace ferrowick::spdk::target {
namespace {

// The function returned by func() captures this, so the recorder must outlive it. The answer is
// read at call time, so changing it between calls affects the next one.
struct Recorder {
  std::vector<std::vector<std::string>> calls;
  support::Duration timeout{};
  bracken::exec::Output answer;
  ExecuteFunc func() {
    return [this](const std::vector<std::string>& envs, const std::string& binary, const std::vector<std::string>& args,
                  support::Duration t) {
      std::vector<std::string> line{binary};
      line.insert(line.end(), args.begin(), args.end());
      EXPECT_TRUE(envs.empty());
      calls.push_back(line);
      timeout = t;
      return answer;
    };
  }
};

TEST(StartTarget, RunsTheTargetWhenNoneAnswers) {
  tests::TempDir dir;
  Recorder rec;
  EXPECT_FALSE(internal::StartTargetWithSocket(dir / "none.sock", "/opt/spdk/build/bin/", {"--foo", "bar"}, 3600s, rec.func()));
  ASSERT_EQ(rec.calls.size(), 1u);
  // Two spaces follow the program because one is always added and each argument brings its own.
  EXPECT_EQ(rec.calls[0], (std::vector<std::string>{"sh", "-c", "/opt/spdk/build/bin/spdk_tgt  --foo bar"}));
  EXPECT_EQ(rec.timeout, 3600s);

  // The execute error must come back unchanged, with no wrapping text.
  rec.answer = {"", support::Error::New("timeout executing: /usr/bin/nsenter [...]")};
  EXPECT_EQ(internal::StartTargetWithSocket(dir / "none.sock", "", {}, 1s, rec.func()).Text(),
            "timeout executing: /usr/bin/nsenter [...]");
  EXPECT_EQ(rec.calls[1], (std::vector<std::string>{"sh", "-c", "spdk_tgt "}));
}

TEST(StartTarget, LeavesARunningTargetAlone) {
  tests::host::FakeSpdk spdk;
  ASSERT_TRUE(spdk.Running());
  Recorder rec;
  EXPECT_FALSE(internal::StartTargetWithSocket(spdk.Socket(), "/opt/spdk", {"-m", "0x3"}, 10s, rec.func()));
  EXPECT_TRUE(rec.calls.empty());
  // Shows that the start was skipped after a real bdev listing, not just a successful connection.
  EXPECT_NE(spdk.Requests().find("\"method\": \"bdev_get_bdevs\""), std::string::npos);
}

}  // namespace
}  // namespace ferrowick::spdk::target
