// The login flow of the request handler: OAuth start with its CSRF cookie and state, the
// callback's checks in their order, manual sign-in of htpasswd users, sign-out, and the redirect
// targets a browser is sent to.
#include <gtest/gtest.h>

#include "handler_fixture.h"

namespace {

using namespace prtest;

const std::string kHtpasswd = "alice:{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ=\n";  // password "secret"
const std::vector<std::pair<std::string, std::string>> kForm = {{"Content-Type", "application/x-www-form-urlencoded"}};

// The state and CSRF cookie of a started login.
struct started {
  std::string location, state, nonce;
};

// The query carries its own leading "?", or is empty. The nonce comes from the CSRF cookie and the
// state from the redirect to the provider, so a test can compare the two.
started start(proxyFixture& f, const std::string& query, const std::string& host = "proxy.test") {
  auto w = f.serve(request("GET", "/oauth/start" + query, host));
  EXPECT_EQ(w.status, 302) << w.body;
  started s;
  s.location = w.hdr.Get("Location");
  s.nonce = w.cookieValue("_portreeve_csrf");
  auto u = util::ParseURL(s.location);
  if (u.ok()) s.state = u->Query().Get("state");
  return s;
}

TEST(LoginTest, StartSetsCSRFCookieAndState) {
  // The redirect URL has no host here, so the callback takes the one from the request; with
  // cookie-secure off its scheme is http.
  proxyFixture f({"-redirect-url=/oauth/callback", "-cookie-secure=false"});
  auto s = start(f, "?rd=%2Fdeep%2Flink%3Fa%3D1%23frag", "app.test:4180");
  EXPECT_EQ(s.nonce.size(), 32u);
  // The state is the nonce, a colon and the target after one round of percent-decoding.
  EXPECT_EQ(s.state, s.nonce + ":/deep/link?a=1#frag");
  auto u = util::ParseURL(s.location);
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Host, "login.test");
  EXPECT_EQ(u->Query().Get("redirect_uri"), "http://app.test:4180/oauth/callback");
  EXPECT_EQ(u->Query().Get("client_id"), "cid");

  // Targets a browser would read as another host become "/".
  for (const char* rd : {"//evil.org/x", "/%5Cevil.org", "/%09/evil.org", "https://evil.org/", "relative", ""}) {
    // Skips the 32 digits of the nonce and the colon, leaving the target.
    EXPECT_EQ(start(f, std::string("?rd=") + rd).state.substr(33), "/") << rd;
  }
  // A malformed query is an internal error page with the parser's text.
  auto bad = f.serve(request("GET", "/oauth/start?rd=%zz"));
  EXPECT_EQ(bad.status, 500);
  // The page escapes the quotes of the parser's message, so the test looks for &#34;.
  EXPECT_NE(bad.body.find("invalid URL escape &#34;%zz&#34;"), std::string::npos) << bad.body;
}

TEST(LoginTest, CallbackURLFromHost) {
  proxyFixture secure;  // default redirect URL "https:///"
  EXPECT_EQ(secure.p->GetRedirectURI("h.test"), "https://h.test/oauth/callback");
  proxyFixture noScheme({"-redirect-url=/x"});
  EXPECT_EQ(noScheme.p->GetRedirectURI("h.test:81"), "https://h.test:81/oauth/callback");
  proxyFixture plain({"-redirect-url=/x", "-cookie-secure=false"});
  EXPECT_EQ(plain.p->GetRedirectURI("h.test"), "http://h.test/oauth/callback");
  // A configured host wins over the request's host, but the path is replaced by the proxy prefix
  // and "/callback": "/elsewhere" does not survive.
  proxyFixture fixed({"-redirect-url=https://fixed.test/elsewhere", "-proxy-prefix=/auth"});
  EXPECT_EQ(fixed.p->GetRedirectURI("h.test"), "https://fixed.test/auth/callback");
}

TEST(LoginTest, CallbackOutcomes) {
  SessionState redeemed;
  redeemed.AccessToken = "at";
  redeemed.Email = "dana@example.org";
  redeemed.User = "dana";
  struct Case {
    std::string name;
    std::function<void(scriptedProvider&)> script;
    std::string query;   // after "code=c&state=" + nonce, unless it starts with "!"
    bool withCookie;
    int status;
    std::string message;  // error page message, or the redirect target for 302
    // The expected Redeem calls show the order of the checks. A provider error or a missing code
    // ends the callback before the code is redeemed, while the state, the CSRF cookie, the review
    // and the group are examined afterwards.
    int redeems;
  };
  const support::Error other = support::Error::New("token endpoint down");
  // Targets that would leave the host do not fail the login; they are replaced by "/". A missing
  // or different CSRF value gives 403, and a state without a colon gives 500 because it cannot be
  // split at all.
  const std::vector<Case> cases = {
      {"success", nullptr, ":/app/x?y=1", true, 302, "/app/x?y=1", 1},
      {"target with colon", nullptr, ":/a:b:c", true, 302, "/a:b:c", 1},
      {"absolute target", nullptr, ":https://evil.org/", true, 302, "/", 1},
      {"protocol-relative target", nullptr, ":%2F%2Fevil.org", true, 302, "/", 1},
      {"backslash target", nullptr, ":%2F%5Cevil.org", true, 302, "/", 1},
      {"server error", nullptr, "!error=access_denied&code=c", true, 403, "access_denied", 0},
      {"no cookie", nullptr, ":/", false, 403, "http: named cookie not present", 1},
      {"csrf mismatch", nullptr, "!code=c&state=0000:/", true, 403, "csrf failed", 1},
      {"no colon", nullptr, "!code=c&state=abc", true, 500, "Invalid State", 1},
      {"missing code", nullptr, "!state=x:/", true, 500, "Internal Error", 0},
      {"review refused", [](scriptedProvider& p) { p.reviewErr = providers::ErrPermissionDenied(); }, ":/", true, 403,
       "Invalid Account", 1},
      {"review failed", [&](scriptedProvider& p) { p.reviewErr = other; }, ":/", true, 500, "Internal Error", 1},
      {"redeem failed", [&](scriptedProvider& p) { p.redeemResult = other; }, ":/", true, 500, "Internal Error", 1},
      {"group refused", [](scriptedProvider& p) { p.groupOK = false; }, ":/", true, 403, "Invalid Account", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own fixture, so call counts and scripted errors do not carry over.
    proxyFixture f;
    f.provider->redeemResult = redeemed;
    if (c.script) c.script(*f.provider);
    auto s = start(f, "");
    // With nonce N, the query ":/a:b:c" becomes "code=c&state=N:/a:b:c". The state is split at the
    // first colon, so later ones stay in the target. A leading "!" is removed, and the rest is
    // sent as it stands.
    std::string query = c.query[0] == '!' ? c.query.substr(1) : "code=c&state=" + s.nonce + c.query;
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.withCookie) headers.push_back({"Cookie", "_portreeve_csrf=" + s.nonce});
    auto w = f.serve(request("GET", "/oauth/callback?" + query, "proxy.test", headers));
    EXPECT_EQ(w.status, c.status) << w.body.substr(0, 300);
    EXPECT_EQ(f.provider->redeemCalls, c.redeems);
    if (c.status == 302) {
      EXPECT_EQ(w.hdr.Get("Location"), c.message);
      EXPECT_NE(w.setCookie("_portreeve").find("_portreeve="), std::string::npos);
      // An empty value before the semicolon is how a cleared cookie looks, so the nonce is removed
      // once the login succeeds.
      EXPECT_NE(w.setCookie("_portreeve_csrf").find("_portreeve_csrf=;"), std::string::npos);
      EXPECT_EQ(f.provider->lastRedirectURI, "https://proxy.test/oauth/callback");
      EXPECT_EQ(f.provider->lastReviewHost, "proxy.test");
    } else {
      EXPECT_NE(w.body.find("<p>" + c.message + "</p>"), std::string::npos) << w.body.substr(w.body.size() - 400);
      // No failure touches the session cookie.
      EXPECT_EQ(w.setCookie("_portreeve"), "");
    }
  }
}

TEST(LoginTest, CallbackRefusesAddressTheValidatorRefuses) {
  // The looked-up address passes this validator, while an empty one would not, so the 302 proves
  // that the lookup came before the check.
  proxyFixture f({}, [](const std::string& e) { return e.find("@example.org") != std::string::npos; });
  SessionState noEmail;
  noEmail.AccessToken = "at";
  f.provider->redeemResult = noEmail;  // the provider then looks the address up: looked-up@example.org
  auto s = start(f, "");
  auto w = f.serve(request("GET", "/oauth/callback?code=c&state=" + s.nonce + ":/", "proxy.test",
                           {{"Cookie", "_portreeve_csrf=" + s.nonce}}));
  EXPECT_EQ(w.status, 302);
  // The second callback repeats the same state and cookie, so the new validator alone accounts for
  // the change from 302 to 403.
  f.p->Validator = [](const std::string&) { return false; };
  w = f.serve(request("GET", "/oauth/callback?code=c&state=" + s.nonce + ":/", "proxy.test",
                      {{"Cookie", "_portreeve_csrf=" + s.nonce}}));
  EXPECT_EQ(w.status, 403);
  EXPECT_NE(w.body.find("Invalid Account"), std::string::npos);
}

TEST(LoginTest, ManualSignInAndSignOut) {
  proxyFixture f({"-logout-url=https://portal.test/bye"});
  f.useHtpasswd(kHtpasswd);
  // The form content type is sent along because the credentials are read from an encoded body.
  auto post = [&](const std::string& body) { return f.serve(request("POST", "/oauth/sign_in", "proxy.test", kForm, body)); };

  auto wrong = post("username=alice&password=nope&rd=/next");
  // A wrong password shows the sign-in page again with status 200 and not an error status.
  EXPECT_EQ(wrong.status, 200);
  EXPECT_NE(wrong.body.find("name=\"username\""), std::string::npos);
  EXPECT_NE(wrong.setCookie("_portreeve").find("_portreeve=;"), std::string::npos);  // only cleared

  auto ok = post("username=alice&password=secret&rd=%2Fnext%3Fq%3D1");
  EXPECT_EQ(ok.status, 302);
  EXPECT_EQ(ok.hdr.Get("Location"), "/next?q=1");
  std::string value = ok.cookieValue("_portreeve");
  // The cookie is checked with the same key the proxy uses, secret plus host. Its payload is the
  // bare user name, the one-field form of a session.
  auto v = cookie::Validate({"_portreeve", value}, std::string(kSecret) + "proxy.test", std::chrono::hours(1));
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.payload, "alice");

  // The form's target goes through the same rule as the login's: another host becomes "/".
  EXPECT_EQ(post("username=alice&password=secret&rd=//evil.org").hdr.Get("Location"), "/");
  // A GET with the credentials in the query is not a sign-in.
  EXPECT_EQ(f.serve(request("GET", "/oauth/sign_in?username=alice&password=secret")).status, 200);

  auto out = f.serve(request("GET", "/oauth/sign_out"));
  EXPECT_EQ(out.status, 302);
  // The sign-out target comes from the configuration, so it may point to another host, unlike the
  // targets taken from requests.
  EXPECT_EQ(out.hdr.Get("Location"), "https://portal.test/bye");
  EXPECT_NE(out.setCookie("_portreeve").find("_portreeve=;"), std::string::npos);
}

// Without a session, a request for any page goes straight to the provider instead of to a sign-in
// page, and the state keeps the requested path with its query.
TEST(LoginTest, SkipProviderButtonStartsTheLogin) {
  proxyFixture f({"-skip-provider-button"});
  auto w = f.serve(request("GET", "/deep/link?x=1"));
  EXPECT_EQ(w.status, 302);
  auto u = util::ParseURL(w.hdr.Get("Location"));
  ASSERT_TRUE(u.ok());
  std::string state = u->Query().Get("state");
  // The first 32 characters are the nonce, which must match the CSRF cookie set by the same
  // response.
  EXPECT_EQ(state.substr(32), ":/deep/link?x=1");
  EXPECT_EQ(w.cookieValue("_portreeve_csrf"), state.substr(0, 32));
}

TEST(LoginTest, SignInPageTarget) {
  proxyFixture f;
  auto rd = [&](const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto w = f.serve(request("GET", target, "proxy.test", headers));
    std::string marker = "name=\"rd\" value=\"";
    size_t at = w.body.find(marker);
    if (at == std::string::npos) return std::string("<none>");
    at += marker.size();
    return w.body.substr(at, w.body.find('"', at) - at);
  };
  // The sign-in page does not name itself as the target, since the user would land on it again
  // after signing in.
  EXPECT_EQ(rd("/oauth/sign_in"), "/");
  EXPECT_EQ(rd("/app/page?x=1&y=2"), "/app/page?x=1&amp;y=2");
  // The header takes precedence over the requested path, but it passes the same check, so the next
  // line falls back to "/".
  EXPECT_EQ(rd("/app", {{"X-Auth-Request-Redirect", "/from/header"}}), "/from/header");
  EXPECT_EQ(rd("/app", {{"X-Auth-Request-Redirect", "//evil.org"}}), "/");
  // This value starts with a single slash and is accepted as a path; the escaping is what keeps it
  // inside the attribute.
  EXPECT_EQ(rd("/app", {{"X-Auth-Request-Redirect", "/\"><script>x</script>"}}), "/&#34;&gt;&lt;script&gt;x&lt;/script&gt;");
}

}  // namespace
