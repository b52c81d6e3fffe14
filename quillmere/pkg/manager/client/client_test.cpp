#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "quillmere/pkg/manager/client/discovery.h"
#include "quillmere/pkg/manager/client/rest.h"

namespace c = quillmere::manager::client;
using namespace std::chrono_literals;

TEST(Client, ParseGroupVersion) {
  EXPECT_EQ(c::ParseGroupVersion("v1")->String(), "v1");
  EXPECT_EQ(c::ParseGroupVersion("v1")->Group, "");
  EXPECT_EQ(c::ParseGroupVersion("apps/v1")->Group, "apps");
  EXPECT_EQ(c::ParseGroupVersion("apps/v1")->Version, "v1");
  EXPECT_TRUE(c::ParseGroupVersion("")->Version.empty());
  EXPECT_FALSE(c::ParseGroupVersion("a/b/c").ok());
}

TEST(Client, ResponseErrors) {
  c::Request get{.path = "/api/v1/namespaces/x"};
  auto status = c::ResponseError(
      get, 404, "application/json",
      R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"namespaces \"x\" not found","reason":"NotFound","code":404})");
  EXPECT_EQ(status.Text(), "namespaces \"x\" not found");
  EXPECT_TRUE(c::IsNotFound(status));
  EXPECT_FALSE(c::IsForbidden(status));

  auto plain503 = c::ResponseError(get, 503, "text/plain", "down");
  EXPECT_EQ(plain503.Text(), "the server is currently unable to handle the request");
  EXPECT_EQ(plain503.As<c::StatusError>()->Reason, "ServiceUnavailable");

  auto plain500 = c::ResponseError(get, 500, "text/plain; charset=utf-8", " boom \n");
  EXPECT_EQ(plain500.Text(), "an error on the server (\"boom\") has prevented the request from succeeding");

  c::Request typed{.path = "/api/v1/nodes/n1", .resource = "nodes", .name = "n1"};
  auto nf = c::ResponseError(typed, 404, "text/html", "<html>");
  EXPECT_EQ(nf.Text(), "the server could not find the requested resource (get nodes n1)");
  EXPECT_TRUE(c::IsNotFound(nf));
  EXPECT_EQ(c::ResponseError(get, 418, "", "").Text(),
            "the server responded with the status code 418 but did not return more information");
}

TEST(Client, TokenBucketBurstThenRateAndCancellation) {
  c::TokenBucket b(5, 10);
  auto [ctx, cancel] = support::Context::WithCancel(support::Context::Background());
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; i++) ASSERT_FALSE(b.Wait(ctx));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  ASSERT_FALSE(b.Wait(ctx));  // the 11th waits about 200 ms
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);

  // A wait far in the future ends as soon as the context does.
  c::TokenBucket slow(0.01, 1);
  ASSERT_FALSE(slow.Wait(ctx));
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  support::Error err = slow.Wait(ctx);
  t.join();
  EXPECT_TRUE(err.Is(support::Context::Canceled()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST(Client, InClusterConfigNeedsHostAndPort) {
  unsetenv("KUBERNETES_SERVICE_HOST");
  auto cfg = c::InClusterConfig("/nonexistent");
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().Text(),
            "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined");
  setenv("KUBERNETES_SERVICE_HOST", "fd00::1", 1);
  setenv("KUBERNETES_SERVICE_PORT", "443", 1);
  cfg = c::InClusterConfig("/nonexistent");
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().Text(), "open /nonexistent/token: no such file or directory");
}
