/*
 * Exercises the Kubernetes helpers without a cluster: status bodies are literals, the service
 * account is a temporary directory and the service address comes from environment variables the
 * test sets. The rate limiter is tested with rates so extreme that the outcome does not hang on
 * timing. The in-cluster test is one sequence, in which each step builds on the files and
 * variables left by the one before.
 */
#include "support/kube/kube.h"
#include "tests/testsupport/tempdir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace kube = support::kube;
using namespace std::chrono_literals;

namespace {

struct TempDir : tests::TempDir {
  // Replaces the whole file. The temporary stream is closed at the end of the statement, so the
  // text is on hand for the next read.
  void write(const std::string& name, const std::string& text) const { std::ofstream(dir() / name) << text; }
};

// Covers bodies with wrong types as well: a string code falls back to the HTTP status and a
// numeric reason is left empty. The last body nests 100 deep against a limit of 64, so it yields
// no status.
TEST(Kube, StatusAnswers) {
  struct Case {
    std::string body;
    long status;
    bool isStatus;
    int code;
    std::string reason, message;
  } cases[] = {
      {R"({"kind":"Status","code":404,"reason":"NotFound","message":"pods \"p\" not found"})", 404, true, 404, "NotFound",
       "pods \"p\" not found"},
      {R"({"kind":"Status","message":"m"})", 500, true, 500, "", "m"},
      {R"({"kind":"Status","code":"409","reason":7})", 409, true, 409, "", ""},
      {R"({"kind":"Pod"})", 404, false, 0, "", ""},
      {"<html>", 404, false, 0, "", ""},
      {std::string(100, '[') + std::string(100, ']'), 500, false, 0, "", ""},
  };
  for (const auto& tc : cases) {
    auto s = kube::ParseStatus(tc.body, tc.status, 64);
    ASSERT_EQ(s.has_value(), tc.isStatus) << tc.body;
    if (!s) continue;
    EXPECT_EQ(s->Code, tc.code) << tc.body;
    EXPECT_EQ(s->Reason, tc.reason) << tc.body;
    EXPECT_EQ(s->Message, tc.message) << tc.body;
  }
  auto notFound = support::Error::WithPayload("x", kube::StatusError{404, "", ""});
  // Wrapped once more, to show that the payload is found through an outer error.
  auto forbidden = support::Error::Wrap("listing", support::Error::WithPayload("y", kube::StatusError{403, "Forbidden", ""}));
  EXPECT_TRUE(kube::IsNotFound(notFound));
  EXPECT_FALSE(kube::IsForbidden(notFound));
  EXPECT_TRUE(kube::IsForbidden(forbidden));
  EXPECT_EQ(kube::ReasonOf(forbidden), "Forbidden");
  EXPECT_EQ(kube::ReasonOf(support::Error::New("plain")), "");
}

TEST(Kube, TokenBucketWaitEndsWithTheContext) {
  auto [ctx, cancel] = support::Context::WithCancel(support::Context::Background());
  // A rate of 0 turns the limit off, whatever the burst.
  kube::TokenBucket unlimited(0, 0);
  for (int i = 0; i < 1000; i++) ASSERT_FALSE(unlimited.Wait(ctx));
  // One token a hundred seconds: the second caller waits until the context ends.
  kube::TokenBucket slow(0.01, 1);
  // Takes the single token the bucket starts with, so the next call has to wait.
  ASSERT_FALSE(slow.Wait(ctx));
  // Cancels from a second thread, because this one is blocked in Wait. Without a wake-up by the
  // context the test would take 100 seconds.
  std::thread t([&, cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  support::Error err = slow.Wait(ctx);
  t.join();
  EXPECT_TRUE(err.Is(support::Context::Canceled()));
  // Even an unlimited bucket refuses once the context has ended.
  EXPECT_TRUE(unlimited.Wait(ctx).Is(support::Context::Canceled()));
}

TEST(Kube, InClusterConfig) {
  TempDir sa;
  unsetenv("KUBERNETES_SERVICE_HOST");
  // Only the port is set, so the missing host alone must cause the error.
  setenv("KUBERNETES_SERVICE_PORT", "443", 1);
  auto cfg = kube::InClusterConfig(sa.dir().string());
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().Text(),
            "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined");
  setenv("KUBERNETES_SERVICE_HOST", "fd00::1", 1);
  // Both variables are set now, so the failure moves on to the token file, which does not exist
  // yet.
  cfg = kube::InClusterConfig(sa.dir().string());
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().Text(), "open " + (sa.dir() / "token").string() + ": no such file or directory");
  sa.write("token", "t1\n");
  cfg = kube::InClusterConfig(sa.dir().string());
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  EXPECT_EQ(cfg->Host, "https://[fd00::1]:443");
  // No ca.crt was written: the path is filled in without the file being looked for.
  EXPECT_EQ(cfg->CAFile, (sa.dir() / "ca.crt").string());
  setenv("KUBERNETES_SERVICE_HOST", "10.0.0.1", 1);
  EXPECT_EQ(kube::InClusterConfig(sa.dir().string())->Host, "https://10.0.0.1:443");
  // Cleared so that other tests in the process do not take themselves to be in a cluster.
  unsetenv("KUBERNETES_SERVICE_HOST");
  unsetenv("KUBERNETES_SERVICE_PORT");

  // The token is read again once the file changes, and kept while the file is gone.
  kube::TokenFile tf(cfg->BearerTokenFile);
  EXPECT_EQ(tf.Token(), "t1");
  // The new text is 14 bytes against 3, so the change is noticed by size even if both writes fall
  // on the same timestamp. The space before the line break must go too.
  sa.write("token", "second-token \n");
  EXPECT_EQ(tf.Token(), "second-token");
  std::filesystem::remove(sa.dir() / "token");
  EXPECT_EQ(tf.Token(), "second-token");
}

// A file of exactly the limit is accepted, and one byte more is an error, not a shortened text.
TEST(Kube, SmallFilesAreBounded) {
  TempDir d;
  d.write("f", std::string(100, 'a'));
  EXPECT_EQ(kube::ReadSmallFile((d.dir() / "f").string(), 100).value_or(""), std::string(100, 'a'));
  auto big = kube::ReadSmallFile((d.dir() / "f").string(), 99);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Text(), (d.dir() / "f").string() + ": larger than 99 bytes");
}

}  // namespace
