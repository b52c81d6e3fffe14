// The default provider's network operations (code redemption and token validation) against an
// in-process endpoint on loopback, including what their log lines may show of a token.
#include <gtest/gtest.h>

#include <thread>

#include "portreeve/providers/provider.h"
#include "portreeve/util/engine.h"

namespace {

using namespace portreeve;

// Records the last request and answers with the status and body a test has set. The members have
// no lock: a test sets them before a call, makes one call at a time and reads them after it
// returns.
class endpoint : public util::Handler {
 public:
  void ServeHTTP(util::ResponseWriter& w, util::Request& r) override {
    lastQuery = r.Url.RawQuery;
    lastAuth = r.Hdr.Get("Authorization");
    auto body = r.body->ReadAll();
    lastBody = body.ok() ? *body : "";
    lastType = r.Hdr.Get("Content-Type");
    // The answer goes out after the request has been recorded, so the fields are filled by the
    // time the client sees the response.
    w.WriteHeader(status);
    (void)w.Write(answer);
  }
  int status = 200;
  std::string answer;
  std::string lastQuery, lastAuth, lastBody, lastType;
};

// ep is declared before srv because members are initialised in that order and the server's handler
// is built from it.
struct fixture {
  std::shared_ptr<endpoint> ep = std::make_shared<endpoint>();
  support::http::Server srv{util::EngineHandler(ep, std::make_shared<support::http::WorkerPool>(2)), util::EngineOptions()};
  std::shared_ptr<support::http::Listener> l;
  fixture() {
    // Port 0 lets the system choose a free port, so url() has to ask the listener for its address.
    l = *srv.Listen("tcp", "127.0.0.1:0");
    srv.Start(l);
  }
  util::URL url(const std::string& path) { return *util::ParseURL("http://" + l->Addr() + path); }
};

TEST(DefaultProviderTest, Redeem) {
  fixture f;
  providers::ProviderData p;
  p.ClientID = "cid";
  p.ClientSecret = "csecret";
  // The token answer may be form-encoded, as here, or JSON, as further down.
  f.ep->answer = "access_token=form-token&scope=x";
  auto s = p.Redeem(f.url("/token"), "https://app/oauth/callback", "the-code");
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->AccessToken, "form-token");
  EXPECT_EQ(f.ep->lastType, "application/x-www-form-urlencoded");
  EXPECT_EQ(f.ep->lastBody,
            "client_id=cid&client_secret=csecret&code=the-code&grant_type=authorization_code&redirect_uri=https%3A%2F%2Fapp%2Foauth%2Fcallback");

  // JSON without a token is not an error: Redeem succeeds with an empty AccessToken, so callers
  // have to look at the value. Text in neither form does give an error.
  f.ep->answer = "{}";
  s = p.Redeem(f.url("/token"), "r", "c");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->AccessToken, "");
  f.ep->answer = "{\"access_token\":\"json-token\"}";
  EXPECT_EQ(p.Redeem(f.url("/token"), "r", "c")->AccessToken, "json-token");
  f.ep->answer = "plain words";
  EXPECT_EQ(p.Redeem(f.url("/token"), "r", "c").error().Text(), "no access token found plain words");
  f.ep->status = 400;
  f.ep->answer = "nope";
  std::string want = "got 400 from \"" + f.url("/token").String() + "\" nope";
  EXPECT_EQ(p.Redeem(f.url("/token"), "r", "c").error().Text(), want);
  // The endpoint still answers 400 with "nope", so this message has to come from the check of the
  // empty code and not from a response.
  EXPECT_EQ(p.Redeem(f.url("/token"), "r", "").error().Text(), "missing code");
}

TEST(DefaultProviderTest, ValidateTokenNeverLogsTheToken) {
  fixture f;
  providers::ProviderData p;
  p.ValidateURL = f.url("/validate");
  const std::string token = "tok-0123456789";
  f.ep->status = 200;
  // Without a header the token travels in the query string, which is why the logged URL needs
  // masking.
  EXPECT_TRUE(providers::validateToken(p, token, nullptr));
  EXPECT_EQ(f.ep->lastQuery, "access_token=" + token);

  f.ep->status = 401;
  // The endpoint repeats the token, so it could reach the log through the body as well as the URL.
  // Both must show its first seven characters and then dots.
  f.ep->answer = "bad token " + token;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(providers::validateToken(p, token, nullptr));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("401 GET http://" + f.l->Addr() + "/validate?access_token=tok-012... bad token tok-012..."),
            std::string::npos) << log;
  EXPECT_NE(log.find("token validation request failed: status 401 - bad token tok-012..."), std::string::npos) << log;
  EXPECT_EQ(log.find(token), std::string::npos);

  // When a header is passed, it carries the token and the query stays empty.
  util::Header h;
  h.Set("Authorization", "Bearer " + token);
  f.ep->status = 200;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(providers::validateToken(p, token, &h));
  log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(f.ep->lastQuery, "");
  EXPECT_EQ(f.ep->lastAuth, "Bearer " + token);

  // Expects no listener on port 1, so the request fails before there is a response. The error text
  // of that path must not show the token either.
  providers::ProviderData unreachable;
  unreachable.ValidateURL = *util::ParseURL("http://127.0.0.1:1/v");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(providers::validateToken(unreachable, token, nullptr));
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("token validation request failed: "), std::string::npos);
  EXPECT_EQ(log.find(token), std::string::npos) << log;
}

}  // namespace
