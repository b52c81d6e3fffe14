/*
 * Pins the parts of the API client that can be tested without a server. These are group-version
 * parsing, the errors made from HTTP replies and the checks on in-cluster settings. Error texts
 * are compared in full, so a change of wording fails here.
 */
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
  // Empty text is valid and gives an empty version; only a second slash is refused.
  EXPECT_TRUE(c::ParseGroupVersion("")->Version.empty());
  EXPECT_FALSE(c::ParseGroupVersion("a/b/c").ok());
}

TEST(Client, ResponseErrors) {
  c::Request get{.path = "/api/v1/namespaces/x"};
  // A JSON Status body supplies both the message and the reason.
  auto status = c::ResponseError(
      get, 404, "application/json",
      R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"namespaces \"x\" not found","reason":"NotFound","code":404})");
  EXPECT_EQ(status.Text(), "namespaces \"x\" not found");
  EXPECT_TRUE(c::IsNotFound(status));
  EXPECT_FALSE(c::IsForbidden(status));

  auto plain503 = c::ResponseError(get, 503, "text/plain", "down");
  EXPECT_EQ(plain503.Text(), "the server is currently unable to handle the request");
  // Without a Status body, the reason comes from the HTTP code.
  EXPECT_EQ(plain503.As<c::StatusError>()->Reason, "ServiceUnavailable");

  auto plain500 = c::ResponseError(get, 500, "text/plain; charset=utf-8", " boom \n");
  // The plain-text body is quoted with its outer white space removed.
  EXPECT_EQ(plain500.Text(), "an error on the server (\"boom\") has prevented the request from succeeding");

  c::Request typed{.path = "/api/v1/nodes/n1", .resource = "nodes", .name = "n1"};
  auto nf = c::ResponseError(typed, 404, "text/html", "<html>");
  // When the request names a resource, the verb, resource and name are appended.
  EXPECT_EQ(nf.Text(), "the server could not find the requested resource (get nodes n1)");
  EXPECT_TRUE(c::IsNotFound(nf));
  EXPECT_EQ(c::ResponseError(get, 418, "", "").Text(),
            "the server responded with the status code 418 but did not return more information");
}

TEST(Client, InClusterConfigNeedsHostAndPort) {
  unsetenv("KUBERNETES_SERVICE_HOST");
  // The variables are checked before the files, so the missing directory is not what gets reported
  // here.
  auto cfg = c::InClusterConfig("/nonexistent");
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().Text(),
            "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined");
  // Once both variables are set, the check moves on to the token file.
  setenv("KUBERNETES_SERVICE_HOST", "fd00::1", 1);
  setenv("KUBERNETES_SERVICE_PORT", "443", 1);
  cfg = c::InClusterConfig("/nonexistent");
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().Text(), "open /nonexistent/token: no such file or directory");
}
