// A Portreeve handler built from real options, with a scripted provider and a recording upstream
// in place of the mux, and in-memory requests and responses.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "portreeve/options.h"
#include "portreeve/portreeve.h"

namespace prtest {

using namespace portreeve;
using providers::SessionState;

// A test scripts the answers through the public fields, which are read on each call, so they can
// change between two requests on the same handler. The counters only grow, and show how far a
// request got.
class scriptedProvider : public providers::PlatformProvider {
 public:
  // Delegated check: none by default.
  std::function<support::Result<std::optional<SessionState>>(util::Request&)> validateRequest;
  // An empty session counts as a successful redemption; assigning an Error makes Redeem fail.
  support::Result<SessionState> redeemResult = SessionState{};
  support::Error reviewErr;
  support::Error cookieErr;
  bool sessionValid = true;
  bool groupOK = true;
  int redeemCalls = 0, validateSessionCalls = 0, validateRequestCalls = 0;
  std::string lastRedirectURI, lastReviewHost;

  void Bind(util::FlagSet&) override {}
  void SetClientCAFile(const std::string&) override {}
  std::vector<std::string> GetReviewCAs() const override { return {}; }
  void SetReviewCAs(std::vector<std::string>) override {}
  support::Result<providers::ProviderData> LoadDefaults(const std::string&, const std::string&, const std::string&,
                                                        const std::string&) override {
    return providers::ProviderData{};
  }
  support::Error Complete(const providers::ProviderData& data, const std::optional<util::URL>&) override {
    // Copies the settings into the inherited part, from which the base class methods work.
    CopySettingsFrom(data);
    return {};
  }
  support::Result<std::string> CookieForSession(const SessionState& s, const cookie::Cipher* c) override {
    if (cookieErr) return cookieErr;
    // Without a scripted error the base class encodes the session, so the tests see real cookie
    // payloads.
    return ProviderData::CookieForSession(s, c);
  }
  support::Result<SessionState> Redeem(const util::URL&, const std::string& redirectURI, const std::string&) override {
    // The call is counted before the result is returned, so a failed redemption counts too.
    redeemCalls++;
    lastRedirectURI = redirectURI;
    return redeemResult;
  }
  support::Result<std::string> GetEmailAddress(const SessionState&) override { return std::string("looked-up@example.org"); }
  support::Error ReviewUser(const std::string&, const std::string&, const std::string& host) override {
    lastReviewHost = host;
    return reviewErr;
  }
  bool ValidateGroup(const std::string&) override { return groupOK; }
  support::Result<std::optional<SessionState>> ValidateRequest(util::Request& r) override {
    // Counted whether or not a check is scripted. With none, the answer is success with no
    // session, which differs from an error.
    validateRequestCalls++;
    if (validateRequest) return validateRequest(r);
    return std::optional<SessionState>();
  }
  bool ValidateSessionState(const SessionState&) override {
    validateSessionCalls++;
    return sessionValid;
  }
};

// The upstream: remembers the last request it was handed.
class recordingUpstream : public util::Handler {
 public:
  void ServeHTTP(util::ResponseWriter& w, util::Request& r) override {
    calls++;
    // The header and path are copied because the request may be gone by the time a test looks at
    // them.
    headers = r.Hdr;
    path = r.Url.Path;
    w.WriteHeader(200);
    (void)w.Write("upstream");
  }
  int calls = 0;
  util::Header headers;
  std::string path;
};

class response : public util::ResponseWriter {
 public:
  util::Header& Hdr() override { return hdr; }
  void WriteHeader(int c) override {
    // The first status wins, and a Write without one settles it at 200, as a real HTTP response
    // would behave.
    if (status == 0) status = c;
  }
  support::Result<size_t> Write(std::string_view d) override {
    if (status == 0) status = 200;
    body += d;
    return d.size();
  }
  // The Set-Cookie line of the named cookie ("" when none).
  std::string setCookie(const std::string& name) const {
    if (auto* v = hdr.Values("Set-Cookie")) {
      for (const auto& line : *v) {
        // The "=" belongs to the match: without it, "_portreeve" would also find the
        // "_portreeve_csrf" line.
        if (line.rfind(name + "=", 0) == 0) return line;
      }
    }
    return "";
  }
  // The value of the named cookie as set.
  std::string cookieValue(const std::string& name) const {
    // From "_portreeve=abc; Path=/" this returns "abc". A cleared cookie and a missing one both
    // give "", so tests that must tell them apart use setCookie.
    std::string line = setCookie(name);
    if (line.empty()) return "";
    line = line.substr(name.size() + 1);
    return line.substr(0, line.find(';'));
  }
  util::Header hdr;
  int status = 0;
  std::string body;
};

inline util::Request request(const std::string& method, const std::string& target, const std::string& host = "proxy.test",
                             std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = "") {
  util::Request r;
  r.Method = method;
  auto u = util::ParseRequestURI(target);
  // A target that does not parse fails the test but still returns a request, with its Url left at
  // the default.
  EXPECT_TRUE(u.ok()) << target;
  if (u.ok()) r.Url = *u;
  r.RequestURI = target;
  r.Host = host;
  r.RemoteAddr = "10.0.0.7:5555";
  for (auto& [k, v] : headers) r.Hdr.Add(k, v);
  // The length must be taken before the body is moved into the reader on the next line.
  r.ContentLength = static_cast<int64_t>(body.size());
  r.body = std::make_shared<util::StringBody>(std::move(body));
  return r;
}

inline const char* kSecret = "0123456789abcdef0123456789abcdef";

// Construction follows the order the options need: parse the flags, resolve them into opts,
// validate them with the scripted provider, then build the handler. The checks use EXPECT because
// the fatal ASSERT macros return from the function and cannot be used in a constructor.
struct proxyFixture {
  Options opts;
  std::shared_ptr<scriptedProvider> provider = std::make_shared<scriptedProvider>();
  std::shared_ptr<recordingUpstream> upstream = std::make_shared<recordingUpstream>();
  std::shared_ptr<Portreeve> p;

  // args are flags on top of a valid base configuration; accept decides e-mail addresses.
  explicit proxyFixture(std::vector<std::string> args = {},
                        EmailValidator accept = [](const std::string&) { return true; }) {
    util::FlagSet flags("portreeve");
    Options flagValues;
    RegisterOptionFlags(flags, flagValues);
    std::vector<std::string> all = {"-upstream=http://127.0.0.1:9", std::string("-cookie-secret=") + kSecret,
                                    "-client-id=cid", "-client-secret=cs", "-login-url=https://login.test/authorize",
                                    "-redeem-url=https://login.test/token"};
    all.insert(all.end(), args.begin(), args.end());
    EXPECT_FALSE(flags.Parse(all));
    EnvOptions env;
    EXPECT_FALSE(ResolveOptions(opts, flagValues, flags, env));
    auto err = Validate(opts, provider);
    EXPECT_FALSE(err) << err.Text();
    p = NewPortreeve(opts, std::move(accept));
    // Replaces the mux that NewPortreeve built, so the upstream address in the flags is never
    // contacted through it. This has to come after the handler exists.
    p->serveMux = upstream;
  }

  // ASSERT returns only from this helper: after a bad file the test goes on, without the htpasswd
  // users.
  void useHtpasswd(const std::string& content, bool form = true) {
    auto h = NewHtpasswd(content);
    ASSERT_TRUE(h.ok()) << h.error().Text();
    p->HtpasswdFile = *h;
    p->DisplayHtpasswdForm = form;
  }

  // The request is taken by value, so the handler may change it without touching the caller's
  // copy.
  response serve(util::Request r) {
    response w;
    p->ServeHTTP(w, r);
    return w;
  }

  // A session cookie for payload as the proxy signs it for host, signed at the given time.
  std::string cookieFor(const std::string& payload, const std::string& host = "proxy.test",
                        cookie::Clock::time_point at = cookie::Clock::now()) {
    // The signing key is the secret followed by the host, so host must equal the Host of the
    // request the cookie is sent with, port included.
    return p->CookieName + "=" + cookie::SignedValue(std::string(kSecret) + host, p->CookieName, payload, at);
  }
};

}  // namespace prtest
