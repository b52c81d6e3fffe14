// Routing by exact path and the authentication decision of the request handler: fixed pages,
// skip and protected-path expressions, session cookies (age, refresh, validation, e-mail
// refusal), htpasswd Basic credentials, the delegated check, and the identity headers an
// upstream receives.
#include <gtest/gtest.h>

#include "handler_fixture.h"
#include "support/base64.h"

namespace {

using namespace prtest;

// The {SHA} form of an htpasswd line: the base64 text of the password's SHA-1 digest.
const std::string kHtpasswd = "alice:{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ=\n";  // password "secret"

// Builds both what a client sends and what the upstream should receive, so the argument is
// "user:password" with the colon even when the password is empty.
std::string basic(const std::string& userPass) { return "Basic " + support::Base64Encode(userPass); }

TEST(RoutingTest, PathsTakeTheirRows) {
  // Without expressions every path is protected: the fixed pages still answer first, and only
  // exact paths reach the login endpoints.
  proxyFixture f;
  struct Case {
    std::string path;
    int status;
    std::string bodyHas;
  };
  // The second and third sign-in rows differ by one slash. A trailing slash is no exact match, so
  // the request is treated like /anything: 403 with the login page, since there is no session.
  const std::vector<Case> cases = {
      {"/robots.txt", 200, "User-agent: *\nDisallow: /"},
      {"/oauth/healthz", 200, "OK"},
      {"/oauth/auth", 401, "unauthorized request"},
      {"/oauth/sign_in", 200, "<title>Log In</title>"},
      {"/oauth/sign_in/", 403, "<title>Log In</title>"},  // not the sign-in page: the proxy road
      {"/oauth/healthz/", 403, "<title>Log In</title>"},
      {"/anything", 403, "<title>Log In</title>"},
  };
  for (const auto& c : cases) {
    auto w = f.serve(request("GET", c.path));
    EXPECT_EQ(w.status, c.status) << c.path;
    EXPECT_NE(w.body.find(c.bodyHas), std::string::npos) << c.path << "\n" << w.body.substr(0, 200);
  }
  // The table only searches within the body; here it is compared whole, so nothing may follow the
  // text.
  EXPECT_EQ(f.serve(request("GET", "/robots.txt")).body, "User-agent: *\nDisallow: /");
  // None of the requests above may have been forwarded, the 403 ones included.
  EXPECT_EQ(f.upstream->calls, 0);
  // Without a target in the request, signing out leads to "/".
  auto out = f.serve(request("GET", "/oauth/sign_out"));
  EXPECT_EQ(out.status, 302);
  EXPECT_EQ(out.hdr.Get("Location"), "/");
}

TEST(RoutingTest, SkipAndProtectedExpressions) {
  {
    // The fixed pages answer even when a skip expression matches them; skipped paths reach the
    // upstream without authentication and never the login endpoints.
    proxyFixture f({"-skip-auth-regex=^/public/", "-skip-auth-regex=healthz"});
    EXPECT_EQ(f.serve(request("GET", "/oauth/healthz")).body, "OK");
    EXPECT_EQ(f.serve(request("GET", "/public/x")).status, 200);
    // The counter tells who answered: one call, from /public/x, although the second expression
    // matches the health path too.
    EXPECT_EQ(f.upstream->calls, 1);
    EXPECT_EQ(f.serve(request("GET", "/private")).status, 403);
    EXPECT_EQ(f.upstream->calls, 1);
  }
  {
    proxyFixture f({"-bypass-auth-except-for=^/admin"});
    // The reverse of skipping: paths are open unless an expression matches them.
    EXPECT_EQ(f.serve(request("GET", "/open/page")).status, 200);  // neither expression matches
    EXPECT_EQ(f.serve(request("GET", "/admin/x")).status, 403);
    auto signIn = f.serve(request("GET", "/oauth/sign_in"));  // the prefix expression matches it
    EXPECT_NE(signIn.body.find("<title>Log In</title>"), std::string::npos);
    EXPECT_EQ(f.upstream->calls, 1);
  }
  {
    // The switch frees the method and not the path: OPTIONS passes while GET on the same path
    // still needs a login.
    proxyFixture f({"-skip-auth-preflight"});
    EXPECT_EQ(f.serve(request("OPTIONS", "/api")).status, 200);
    EXPECT_EQ(f.serve(request("GET", "/api")).status, 403);
  }
}

TEST(RoutingTest, ClientIdentityHeadersNeverReachTheUpstream) {
  // The underscore spellings matter because many servers turn "-" and "_" into the same variable
  // name, so an upstream could read X_Forwarded_User as the real header.
  const std::vector<std::pair<std::string, std::string>> spoofed = {
      {"X-Forwarded-User", "mallory"},   {"X-Forwarded-Email", "mallory@evil"}, {"X-Forwarded-Access-Token", "tok"},
      {"Sarrow-Auth", "mallory"},        {"X_Forwarded_User", "mallory"},       {"x_forwarded_email", "mallory@evil"},
      {"X_FORWARDED_ACCESS_TOKEN", "t"}, {"Sarrow_Auth", "mallory"},
  };
  // Looks through the whole header map instead of asking for names, so a value that survived under
  // another spelling is found too. Names that contain an underscore must be gone altogether.
  auto noSpoof = [&](const util::Header& h) {
    for (const auto& [key, values] : h.Map()) {
      for (const auto& v : values) EXPECT_EQ(v.find("mallory"), std::string::npos) << key << ": " << v;
      EXPECT_NE(key, "X-Forwarded-Access-Token");
      EXPECT_EQ(key.find('_'), std::string::npos) << key;
    }
  };
  {
    // A skipped path has no session, so nothing overwrites the forged headers here: they have to
    // be removed.
    proxyFixture f({"-skip-auth-regex=^/public"});
    f.serve(request("GET", "/public", "proxy.test", spoofed));
    ASSERT_EQ(f.upstream->calls, 1);
    noSpoof(f.upstream->headers);
  }
  {
    proxyFixture f;
    f.useHtpasswd(kHtpasswd);
    // The same forged headers with a valid login. Removal must not take away the headers the proxy
    // then sets itself.
    auto headers = spoofed;
    headers.push_back({"Authorization", basic("alice:secret")});
    f.serve(request("GET", "/app", "proxy.test", headers));
    ASSERT_EQ(f.upstream->calls, 1);
    noSpoof(f.upstream->headers);
    EXPECT_EQ(f.upstream->headers.Get("X-Forwarded-User"), "alice");
    EXPECT_EQ(f.upstream->headers.Get("Authorization"), basic("alice:"));  // the proxy's, empty password
  }
}

TEST(RoutingTest, IdentityHeadersBySwitches) {
  const std::string payload = "alice@example.org";
  struct Case {
    std::vector<std::string> args;
    std::string authorization, user, email;
    bool xauth;
  };
  // The user is the part of the e-mail before "@". By default the client's Authorization is
  // replaced by Basic with an empty password, or with "pw" when that is configured. With
  // pass-basic-auth off, the client's own Bearer value goes through, and the user and e-mail
  // headers disappear only when their own switch is off too.
  const std::vector<Case> cases = {
      {{}, basic("alice:"), "alice", "alice@example.org", false},
      {{"-basic-auth-password=pw", "-set-xauthrequest"}, basic("alice:pw"), "alice", "alice@example.org", true},
      {{"-pass-basic-auth=false"}, "Bearer client", "alice", "alice@example.org", false},
      {{"-pass-basic-auth=false", "-pass-user-headers=false"}, "Bearer client", "", "", false},
  };
  for (const auto& c : cases) {
    proxyFixture f(c.args);
    auto w = f.serve(request("GET", "/app", "proxy.test", {{"Cookie", f.cookieFor(payload)}, {"Authorization", "Bearer client"}}));
    ASSERT_EQ(w.status, 200) << w.body;
    const auto& h = f.upstream->headers;
    EXPECT_EQ(h.Get("Authorization"), c.authorization);
    EXPECT_EQ(h.Get("X-Forwarded-User"), c.user);
    EXPECT_EQ(h.Get("X-Forwarded-Email"), c.email);
    // Read from the response to the client, not from the upstream request, and the same in all
    // four rows.
    EXPECT_EQ(w.hdr.Get("Sarrow-Auth"), "alice@example.org");
    EXPECT_EQ(w.hdr.Get("X-Auth-Request-User"), c.xauth ? "alice" : "");
    EXPECT_EQ(w.hdr.Get("X-Auth-Request-Email"), c.xauth ? "alice@example.org" : "");
  }
}

TEST(RoutingTest, SessionCookieChecks) {
  proxyFixture f;
  // The default host equals the one cookieFor signs for, because the host is part of the signing
  // key.
  auto get = [&](const std::string& cookie, const std::string& host = "proxy.test") {
    return f.serve(request("GET", "/app", host, {{"Cookie", cookie}}));
  };
  EXPECT_EQ(get(f.cookieFor("bob")).status, 200);
  // Another host (a port included) and a tampered value fail the signature.
  EXPECT_EQ(get(f.cookieFor("bob"), "proxy.test:8080").status, 403);
  std::string tampered = f.cookieFor("bob");
  // The name is followed by "=", so size + 1 is the first character of the value and size + 2 the
  // second. Flipping its lowest bit is enough to break the signature.
  tampered[f.p->CookieName.size() + 2] ^= 1;
  EXPECT_EQ(get(tampered).status, 403);
  // Older than cookie-expire.
  auto old = get(f.cookieFor("bob", "proxy.test", cookie::Clock::now() - std::chrono::hours(169)));
  EXPECT_EQ(old.status, 403);
  EXPECT_NE(old.setCookie("_portreeve").find("_portreeve=;"), std::string::npos);  // the sign-in page clears it
  // One call: of the four requests, only the first was let through.
  EXPECT_EQ(f.upstream->calls, 1);
}

TEST(RoutingTest, RefreshAndValidation) {
  // Older than the refresh age of one hour but far younger than the default expiry, so the cookie
  // is valid and due for refresh.
  const auto twoHoursAgo = cookie::Clock::now() - std::chrono::hours(2);
  {
    // Due for refresh, without an access token: re-issued with a new signing time, no validation.
    proxyFixture f({"-cookie-refresh=1h"});
    auto w = f.serve(request("GET", "/app", "proxy.test", {{"Cookie", f.cookieFor("bob", "proxy.test", twoHoursAgo)}}));
    EXPECT_EQ(w.status, 200);
    std::string value = w.cookieValue("_portreeve");
    ASSERT_FALSE(value.empty());
    // The limit of one hour proves the new signing time: a cookie that kept the old time of two
    // hours ago would fail. The key is the secret followed by the host.
    auto v = cookie::Validate({"_portreeve", value}, std::string(kSecret) + "proxy.test", std::chrono::hours(1));
    EXPECT_TRUE(v.ok);
    EXPECT_EQ(v.payload, "bob");
    EXPECT_EQ(f.provider->validateSessionCalls, 0);
    // Younger than the refresh age: nothing is set.
    auto fresh = f.serve(request("GET", "/app", "proxy.test", {{"Cookie", f.cookieFor("bob")}}));
    EXPECT_EQ(fresh.setCookie("_portreeve"), "");
  }
  {
    // With an access token the provider validates it; a refused token removes the session.
    proxyFixture f({"-cookie-refresh=1h", "-pass-access-token"});
    SessionState s;
    s.Email = "bob@example.org";
    s.User = "bob";
    s.AccessToken = "token-1";
    // The session is encoded with the handler's own cipher, so that the handler can read the
    // access token back from the cookie.
    auto payload = s.EncodeSessionState(f.p->CookieCipher.get());
    ASSERT_TRUE(payload.ok());
    // The four requests below send this same cookie. It stays two hours old, so each one is due
    // for refresh again, whatever was re-issued before.
    std::string c = f.cookieFor(*payload, "proxy.test", twoHoursAgo);
    auto w = f.serve(request("GET", "/app", "proxy.test", {{"Cookie", c}}));
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(f.provider->validateSessionCalls, 1);
    EXPECT_EQ(f.upstream->headers.Get("X-Forwarded-Access-Token"), "token-1");
    // The cookie itself is still good; it is the provider's refusal of the token that ends the
    // session.
    f.provider->sessionValid = false;
    auto refused = f.serve(request("GET", "/app", "proxy.test", {{"Cookie", c}}));
    EXPECT_EQ(refused.status, 403);
    EXPECT_NE(refused.setCookie("_portreeve").find("_portreeve=;"), std::string::npos);
    // Saving the refreshed session fails: 500, the error page on the proxy road, 401 on "/auth".
    f.provider->sessionValid = true;
    f.provider->cookieErr = support::Error::New("encode failed");
    auto failed = f.serve(request("GET", "/app", "proxy.test", {{"Cookie", c}}));
    EXPECT_EQ(failed.status, 500);
    EXPECT_NE(failed.body.find("500 Internal Error"), std::string::npos);
    // The same failure that gave 500 on the proxy road counts as not authenticated here, since
    // this endpoint answers whether a request may pass.
    EXPECT_EQ(f.serve(request("GET", "/oauth/auth", "proxy.test", {{"Cookie", c}})).status, 401);
  }
}

TEST(RoutingTest, RefusedEmailClearsTheSession) {
  // The second argument decides which e-mails are accepted: all but one. The cookie is correctly
  // signed, so the refusal comes from the address alone.
  proxyFixture f({}, [](const std::string& e) { return e != "gone@example.org"; });
  f.useHtpasswd(kHtpasswd);
  auto w = f.serve(request("GET", "/app", "proxy.test", {{"Cookie", f.cookieFor("gone@example.org")}}));
  EXPECT_EQ(w.status, 403);
  EXPECT_NE(w.setCookie("_portreeve").find("_portreeve=;"), std::string::npos);
  // Basic credentials still succeed on the same request.
  auto basicToo = f.serve(request("GET", "/app", "proxy.test",
                                  {{"Cookie", f.cookieFor("gone@example.org")}, {"Authorization", basic("alice:secret")}}));
  // Dropping the session does not end the decision: the Basic credentials are tried next, and the
  // upstream sees alice.
  EXPECT_EQ(basicToo.status, 200);
  EXPECT_EQ(f.upstream->headers.Get("X-Forwarded-User"), "alice");
}

TEST(RoutingTest, BasicCredentialsThenDelegatedCheck) {
  proxyFixture f;
  f.useHtpasswd(kHtpasswd);
  struct Case {
    std::string authorization;
    int status;
  };
  // One good login, then a wrong password, an unknown user, text that is not base64, a pair
  // without a colon and another scheme. Malformed headers end like wrong passwords, with 403 and
  // not with an error status.
  const std::vector<Case> cases = {
      {basic("alice:secret"), 200}, {basic("alice:wrong"), 403}, {basic("nobody:secret"), 403},
      {"Basic !!!not-base64", 403}, {basic("no-colon"), 403},    {"Bearer abc", 403},
  };
  for (const auto& c : cases) {
    // The counter grows over the whole test, so each case compares it with its value before the
    // request. A good password must end the decision without asking the provider.
    int before = f.provider->validateRequestCalls;
    auto w = f.serve(request("GET", "/app", "proxy.test", {{"Authorization", c.authorization}}));
    EXPECT_EQ(w.status, c.status) << c.authorization;
    // Every failure goes on to the delegated check.
    EXPECT_EQ(f.provider->validateRequestCalls - before, c.status == 200 ? 0 : 1) << c.authorization;
  }
}

TEST(RoutingTest, DelegatedSessionPassesBearerTokenOnlyWhenAsked) {
  for (bool pass : {false, true}) {
    // Each round turns on one of the two switches. A token from the delegated check follows
    // pass-user-bearer-token; with pass-access-token alone it is held back.
    proxyFixture f(pass ? std::vector<std::string>{"-pass-user-bearer-token", "-pass-access-token=false"}
                        : std::vector<std::string>{"-pass-access-token"});
    // Stands in for the delegated check: it accepts one token and returns an error for others.
    // That error becomes a plain 403 for the client.
    f.provider->validateRequest = [](util::Request& r) -> support::Result<std::optional<SessionState>> {
      if (r.Hdr.Get("Authorization") != "Bearer cluster-token") return support::Error::New("no token");
      SessionState s;
      s.User = "system:serviceaccount:ns:robot";
      s.AccessToken = "cluster-token";
      return std::optional<SessionState>(s);
    };
    auto w = f.serve(request("GET", "/app", "proxy.test", {{"Authorization", "Bearer cluster-token"}}));
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(f.upstream->headers.Get("X-Forwarded-User"), "system:serviceaccount:ns:robot");
    EXPECT_EQ(f.upstream->headers.Get("X-Forwarded-Access-Token"), pass ? "cluster-token" : "");
    EXPECT_EQ(f.serve(request("GET", "/app", "proxy.test", {{"Authorization", "Bearer other"}})).status, 403);
  }
}

TEST(RoutingTest, AuthOnlyEndpoint) {
  proxyFixture f({"-set-xauthrequest"});
  auto none = f.serve(request("GET", "/oauth/auth"));
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, "unauthorized request\n");
  auto ok = f.serve(request("GET", "/oauth/auth", "proxy.test", {{"Cookie", f.cookieFor("carol@example.org")}}));
  // Success is 202 with an empty body. The identity travels in the response headers, for a front
  // server that asks before it forwards the request itself.
  EXPECT_EQ(ok.status, 202);
  EXPECT_EQ(ok.body, "");
  EXPECT_EQ(ok.hdr.Get("X-Auth-Request-User"), "carol");
  EXPECT_EQ(ok.hdr.Get("X-Auth-Request-Email"), "carol@example.org");
  EXPECT_EQ(f.upstream->calls, 0);
}

TEST(RoutingTest, HostHeaderAndCookieDomain) {
  proxyFixture f;
  f.useHtpasswd(kHtpasswd);
  // Signs in with a good password, so a 302 sets a session cookie and the status depends on the
  // Host alone.
  auto signIn = [&](const std::string& host) {
    return f.serve(request("POST", "/oauth/sign_in", host, {{"Content-Type", "application/x-www-form-urlencoded"}},
                           "username=alice&password=secret&rd=/next"));
  };
  struct Case {
    std::string host;
    int status;
    std::string domain;  // "" for no Domain attribute
  };
  // The port is cut off for the Domain attribute. An IPv6 address is a usable host but gets no
  // Domain. The last four are refused, because the host is written into Set-Cookie: with
  // "a.example.org; Path=/x" the client would be adding an attribute of its own.
  const std::vector<Case> cases = {
      {"app.example.org:8443", 302, "app.example.org"},
      {"127.0.0.1:4180", 302, "127.0.0.1"},
      {"[::1]:4180", 302, ""},
      {"localhost", 302, "localhost"},
      {"a.example.org; Path=/x", 400, ""},
      {"evil.org\tx", 400, ""},
      {"host:port", 400, ""},
      {"[::1", 400, ""},
  };
  for (const auto& c : cases) {
    auto w = signIn(c.host);
    EXPECT_EQ(w.status, c.status) << c.host;
    if (c.status != 302) {
      // Values gives a null pointer when the header is absent, so this checks that a refused host
      // sets no cookie at all.
      EXPECT_EQ(w.hdr.Values("Set-Cookie"), nullptr) << c.host;
      continue;
    }
    std::string line = w.setCookie("_portreeve");
    if (c.domain.empty()) {
      EXPECT_EQ(line.find("Domain="), std::string::npos) << line;
    } else {
      // The semicolon after the domain is part of the search, so a value with the port still
      // attached would not match.
      EXPECT_NE(line.find("; Domain=" + c.domain + ";"), std::string::npos) << line;
    }
  }
  // A configured domain wins over the Host.
  proxyFixture g({"-cookie-domain=example.org", "-cookie-samesite=lax", "-cookie-secure=false"});
  // Signing out also writes the cookie, in order to clear it, and that line must have the same
  // domain for the browser to remove the right one.
  auto w = g.serve(request("GET", "/oauth/sign_out", "other.test"));
  std::string line = w.setCookie("_portreeve");
  EXPECT_NE(line.find("; Domain=example.org;"), std::string::npos) << line;
  EXPECT_NE(line.find("SameSite=Lax"), std::string::npos) << line;
  EXPECT_EQ(line.find("Secure"), std::string::npos) << line;
  EXPECT_NE(line.find("HttpOnly"), std::string::npos) << line;
}

TEST(RedirectTargetTest, LocalOnly) {
  // A target must start with "/" and go on with something other than a second slash. Double
  // slashes further on, as in a query, do no harm, and "%2F" stays part of the path.
  for (const char* ok : {"/", "/app", "/a/b?c=//d", "/%2F%2Fevil", "/app#frag"}) EXPECT_TRUE(isLocalRedirect(ok)) << ok;
  // Browsers read "\" as "/" and drop tabs and line breaks inside a URL. "/\t/evil.org" would
  // therefore become "//evil.org", which names another host, so control characters are refused and
  // not skipped.
  for (const char* bad : {"", "app", "//evil.org", "/\\evil.org", "/\t/evil.org", "/\n/evil.org", "/\x01x",
                          "https://evil.org", "\\\\evil.org", "/\r\\evil.org"}) {
    EXPECT_FALSE(isLocalRedirect(bad)) << support::Error::New(bad).Text();
  }
}

}  // namespace
