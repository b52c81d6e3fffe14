// The platform provider against the fake platform (tests/verdane/fake_platform.py): OAuth
// discovery, code exchange, user lookup and login reviews, the platform client cache and the
// watched serving-certificate map, and the delegated checks with their caches, audit identifiers
// and start-up probes. The test re-runs itself in private network and mount namespaces so that the
// fake can serve the API on port 443 of a private loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "portreeve/api/client.h"
#include "portreeve/providers/verdane/verdane.h"
#include "support/base64.h"

namespace {

using namespace portreeve;
using namespace portreeve::providers::verdane;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A file that can't be opened reads as an empty string, with no error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces what the file held. The stream closes on return, so a reader that comes afterwards sees
// the whole text.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The fake platform process and its control routes.
class FakePlatform {
 public:
  // work is the root of everything a run writes: the ready file, the service account folder and
  // the captured logs. pki lies inside it and is filled by the fake process, not by this code.
  std::string work, pki;
  pid_t pid = -1;

  void Start() {
    char tmpl[] = "/tmp/verdane-e2e-XXXXXX";
    work = mkdtemp(tmpl);
    // main has already moved the process into its own mount namespace, so this mount is not seen
    // outside it. A failure is only printed, and the run goes on in the plain folder.
    if (mount("tmpfs", work.c_str(), "tmpfs", 0, nullptr) != 0) perror("mount");
    pki = work + "/pki";
    std::string script = std::string(std::getenv("QM_SOURCE_DIR")) + "/tests/verdane/fake_platform.py";
    std::string ready = work + "/ready";
    pid = fork();
    if (pid == 0) {
      execl("/usr/bin/python3", "python3", script.c_str(), "--dir", pki.c_str(), "--listen", "127.0.0.1:443", "--oauth-listen",
            "127.0.0.1:8444", "--ready-file", ready.c_str(), static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit leaves without running the exit handlers and stdio
      // flushes that the child inherited from the test process.
      _exit(127);
    }
    // Waits at most 600 × 50 ms = 30 s for the ready file. The certificates are read only after
    // this, since the fake is what writes them.
    for (int i = 0; i < 600 && access(ready.c_str(), F_OK) != 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    api::ClientConfig cc;
    // The control client talks to both servers, the API on port 443 and the OAuth server on 8444,
    // and their certificates come from different CAs.
    cc.rootCAsPEM = readFile(pki + "/ca.crt") + readFile(pki + "/oauth-ca.crt");
    cc.timeout = std::chrono::seconds(10);
    ctl_ = std::make_unique<api::HTTPClient>(cc);
    // the service account of the pod: the API's CA, a namespace and a token
    std::filesystem::create_directories(work + "/sa");
    writeFile(work + "/sa/ca.crt", readFile(pki + "/ca.crt"));
    // The newline at the end of this file and of the token is deliberate input: the tests expect
    // the client ID and secret without it.
    writeFile(work + "/sa/namespace", "proxy-ns\n");
    writeFile(work + "/sa/token", "sa-token-0123456789\n");
  }

  void Stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      // Reaps the child, so the fake has ended before its folder is unmounted. MNT_DETACH lets the
      // unmount go through even if something still holds a file open there.
      waitpid(pid, nullptr, 0);
    }
    umount2(work.c_str(), MNT_DETACH);
  }

  api::ClientResponse Call(const std::string& method, const std::string& url, const std::string& body = "",
                           const util::Header& h = {}) {
    api::ClientRequest r;
    r.method = method;
    // rfind with position 0 only tests for the prefix. A full https URL is used as it stands, and
    // a bare path such as "/__log" goes to the API on port 443.
    r.url = url.rfind("https://", 0) == 0 ? url : "https://127.0.0.1" + url;
    r.header = h;
    // A POST gets a body even when it is empty, as in ClearLog. Other methods get one only when
    // there is text to send.
    if (!body.empty() || method == "POST") r.body = body;
    auto resp = ctl_->Do(r);
    // A transport failure marks the test as failed but doesn't stop it; the caller then gets an
    // empty response. An HTTP error status is not checked here.
    EXPECT_TRUE(resp.ok()) << (resp.ok() ? "" : resp.error().Text());
    return resp.ok() ? resp.value() : api::ClientResponse{};
  }
  Json Control(const std::string& path, const Json& body) {
    return Json::parse(Call("POST", path, body.dump()).body);
  }
  // One fake process serves the whole run, so a policy set in one test can still be in force in
  // the next. Tests therefore put back what they changed or set what they need at the start.
  void Policy(const Json& changes) { Control("/__config", changes); }
  void ClearLog() { Call("POST", "/__log/clear"); }
  // The logged calls whose path ends with suffix.
  std::vector<Json> Calls(const std::string& suffix) {
    std::vector<Json> out;
    for (const auto& e : Json::parse(Call("GET", "/__log").body)) {
      std::string p = e["path"].get<std::string>();
      // The length test comes first because p.size() - suffix.size() would wrap around for a path
      // shorter than the suffix. A short suffix can match several routes: "reviews" finds both
      // token reviews and access reviews.
      if (p.size() >= suffix.size() && p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0) out.push_back(e);
    }
    return out;
  }
  std::string Token(const std::string& user) { return Control("/__token", {{"user", user}})["token"].get<std::string>(); }
  // Approves a login on the OAuth server as user and returns the code.
  std::string Approve(const std::string& user, const std::string& clientID, const std::string& redirect) {
    util::Values form;
    form.Set("username", user);
    form.Set("client_id", clientID);
    form.Set("redirect_uri", redirect);
    form.Set("state", "st");
    form.Set("action", "approve");
    // The code is taken from the Location header of the answer, so the client has to hand back the
    // redirect itself instead of following it.
    auto resp = Call("POST", "https://127.0.0.1:8444/oauth/authorize", form.Encode());
    auto loc = util::ParseURL(resp.header.Get("Location"));
    // A Location that can't be parsed gives an empty code, which Redeem then reports as "missing
    // code".
    return loc.ok() ? loc->Query().Get("code") : "";
  }

 private:
  std::unique_ptr<api::HTTPClient> ctl_;
};

// Points at the object in main, which is set and started before the tests run. The helpers below
// depend on it, so none of them may run earlier.
FakePlatform* fake;

// Collects what the code under test writes on standard error.
class StderrCapture {
 public:
  // Redirects descriptor 2 itself, so output is caught whichever way it is written. The flush
  // comes first so that text buffered earlier still goes to the old target. Construct this before
  // the code whose messages are wanted.
  StderrCapture() {
    fflush(stderr);
    path_ = fake->work + "/stderr-" + std::to_string(counter_++);
    saved_ = dup(2);
    int fd = open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrCapture() { restore(); }
  // Ends the capture before reading, so anything written after the first call goes to the real
  // standard error and is missing from later results.
  std::string Text() {
    restore();
    return readFile(path_);
  }

 private:
  void restore() {
    // Both Text and the destructor come here. The guard makes the second call do nothing, so the
    // saved descriptor is not closed twice.
    if (saved_ < 0) return;
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  // Gives each capture its own file, so that a later one doesn't truncate the text of an earlier
  // one.
  static inline int counter_ = 0;
  std::string path_;
  int saved_ = -1;
};

// What a test varies about a provider. The review and URL fields hold JSON text, and an empty
// string leaves that feature or CA unconfigured.
struct ProviderSettings {
  std::string serviceAccount = "proxy";
  std::string reviews, hostReviews, delegateURLs;
  std::string clientCA;
  std::string requestHeaderCA;
  std::vector<std::string> allowedNames;
  support::Duration denyTTL = std::chrono::seconds(5);
};

// Builds a provider in the order it needs: options first, then LoadDefaults, then Complete with
// its result. Only a LoadDefaults failure returns null, which is why the tests assert the pointer;
// later failures are recorded and the provider is still returned.
std::shared_ptr<VerdaneProvider> newProvider(const ProviderSettings& s = {}) {
  auto p = std::make_shared<VerdaneProvider>();
  p->ServiceAccountDir = fake->work + "/sa";
  p->KubeClientOptions.RemoteKubeConfigFile = fake->pki + "/kubeconfig";
  p->AuthenticationOptions.RemoteKubeConfigFile = fake->pki + "/kubeconfig";
  p->AuthorizationOptions.RemoteKubeConfigFile = fake->pki + "/kubeconfig-cert";
  p->AuthorizationOptions.DenyCacheTTL = s.denyTTL;
  p->SetClientCAFile(s.clientCA);
  p->AuthenticationOptions.RequestHeader.ClientCAFile = s.requestHeaderCA;
  p->AuthenticationOptions.RequestHeader.UsernameHeaders = {"X-Remote-User"};
  p->AuthenticationOptions.RequestHeader.GroupHeaders = {"X-Remote-Group"};
  p->AuthenticationOptions.RequestHeader.AllowedNames = s.allowedNames;
  auto d = p->LoadDefaults(s.serviceAccount, s.reviews, s.hostReviews, s.delegateURLs);
  EXPECT_TRUE(d.ok()) << d.error().Text();
  if (!d.ok()) return nullptr;
  auto err = p->Complete(d.value(), std::nullopt);
  EXPECT_FALSE(err) << err.Text();
  // The OAuth server's CA reaches the provider through a watched configuration map, which arrives
  // in the background. Without this wait of up to 100 × 50 ms = 5 s, a test could try to redeem a
  // code before that CA is trusted.
  for (int i = 0; i < 100 && !p->configMapSynced(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(p->configMapSynced());
  return p;
}

const std::string kRedirect = "https://proxy.test/oauth/callback";

TEST(OAuthTest, DefaultsDiscoveryRedeemAndUser) {
  fake->Policy({{"discovery", Json::object()}, {"clients", Json::object()}});
  // Stands before newProvider because the "Defaulting ..." messages checked at the end are written
  // while the provider is set up.
  StderrCapture log;
  auto p = newProvider();
  ASSERT_TRUE(p);
  // Put together from the namespace file ("proxy-ns") and the service account name in the settings
  // ("proxy"). The secret is the content of the token file.
  EXPECT_EQ(p->ClientID, "system:serviceaccount:proxy-ns:proxy");
  EXPECT_EQ(p->ClientSecret, "sa-token-0123456789");
  EXPECT_EQ(p->Scope, "user:info user:check-access");
  EXPECT_EQ(p->ValidateURL->String(), "https://127.0.0.1/apis/user.verdane.io/v1/users/~");
  EXPECT_EQ(p->ReviewURL->String(), "https://127.0.0.1/apis/authorization.verdane.io/v1/subjectaccessreviews");

  // The fake has to know the client before a code can be exchanged. The pair is registered only
  // now because the provider has just worked it out from its files.
  fake->Policy({{"clients", {{p->ClientID, p->ClientSecret}}}});
  // Drops the calls made during set-up, so the count of two below covers just GetLoginURL and
  // GetRedeemURL.
  fake->ClearLog();
  auto login = p->GetLoginURL();
  ASSERT_TRUE(login.ok()) << login.error().Text();
  EXPECT_EQ(login->String(), "https://127.0.0.1:8444/oauth/authorize");
  auto redeemURL = p->GetRedeemURL();
  ASSERT_TRUE(redeemURL.ok()) << redeemURL.error().Text();
  EXPECT_EQ(redeemURL->String(), "https://127.0.0.1:8444/oauth/token");
  EXPECT_EQ(fake->Calls("/.well-known/oauth-authorization-server").size(), 2u) << "every step discovers again";

  // the token endpoint is served with the OAuth CA, which only the configuration map supplies
  auto session = p->Redeem(*redeemURL, kRedirect, fake->Approve("bob", p->ClientID, kRedirect));
  ASSERT_TRUE(session.ok()) << session.error().Text();
  EXPECT_THAT(session->AccessToken, StartsWith("vt-"));
  auto email = p->GetEmailAddress(*session);
  ASSERT_TRUE(email.ok()) << email.error().Text();
  EXPECT_EQ(email.value(), "bob@cluster.local");
  auto user = fake->Calls("/users/~").back();
  EXPECT_EQ(user["headers"]["Authorization"], "Bearer " + session->AccessToken);

  // A user name that already contains "@" is used as the address unchanged, while "bob" above had
  // "@cluster.local" added.
  auto withAt = p->Redeem(*redeemURL, kRedirect, fake->Approve("carol@example.com", p->ClientID, kRedirect));
  ASSERT_TRUE(withAt.ok());
  EXPECT_EQ(p->GetEmailAddress(*withAt).value(), "carol@example.com");

  EXPECT_EQ(p->Redeem(*redeemURL, kRedirect, "").error().Text(), "missing code");
  auto reused = p->Redeem(*redeemURL, kRedirect, "vc-unknown");
  ASSERT_FALSE(reused.ok());
  EXPECT_THAT(reused.error().Text(), StartsWith("got 400 from \"https://127.0.0.1:8444/oauth/token\""));
  EXPECT_THAT(p->GetEmailAddress(providers::SessionState{"vt-nope"}).error().Text(),
              StartsWith("unable to retrieve email address for user from token: got 401 "));

  // Every call whose log matters must be made before this line, since it ends the capture. The
  // failed exchanges and lookups above are therefore also covered by the search for leaked tokens.
  std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("Defaulting client-id to system:serviceaccount:proxy-ns:proxy"));
  EXPECT_THAT(text, HasSubstr("Defaulting client-secret to service account token " + fake->work + "/sa/token"));
  EXPECT_THAT(text, HasSubstr("Performing OAuth discovery against https://127.0.0.1/.well-known/oauth-authorization-server"));
  for (const auto& secret : {session->AccessToken, withAt->AccessToken, std::string("sa-token-0123456789")}) {
    EXPECT_THAT(text, Not(HasSubstr(secret))) << "a token in the log";
  }
  fake->Policy({{"clients", Json::object()}});
}

TEST(OAuthTest, DiscoveryDocumentsThatAreRefused) {
  auto p = newProvider();
  ASSERT_TRUE(p);
  const std::string from = "https://127.0.0.1/.well-known/oauth-authorization-server";
  // Each case replaces fields of the discovery document, and login picks which getter has to fail.
  // An empty string is still a string, so its message ends in "<nil>", while null and 7 already
  // fail the type assertion. "%zz" is refused because a percent sign needs two hex digits after
  // it.
  struct Case {
    Json overrides;
    bool login;
    std::string want;
  } cases[] = {
      {{{"token_endpoint", ""}}, false, "No 'token_endpoint' provided by " + from + ": <nil>"},
      {{{"token_endpoint", nullptr}}, false, "No 'token_endpoint' provided by " + from + ": type assertion to string failed"},
      {{{"authorization_endpoint", 7}}, true,
       "No 'authorization_endpoint' provided by " + from + ": type assertion to string failed"},
      {{{"authorization_endpoint", "%zz"}}, true,
       "Unable to parse 'authorization_endpoint' from " + from + ": parse \"%zz\": invalid URL escape \"%zz\""},
      {{{"token_endpoint", "http://127.0.0.1:8444/oauth/token"}}, false,
       "Refusing the 'token_endpoint' http://127.0.0.1:8444/oauth/token provided by " + from + ": it is not https"},
  };
  for (const auto& c : cases) {
    // One provider can serve all cases because every getter call fetches the discovery document
    // afresh.
    fake->Policy({{"discovery", c.overrides}});
    auto got = c.login ? p->GetLoginURL() : p->GetRedeemURL();
    ASSERT_FALSE(got.ok()) << c.overrides.dump();
    EXPECT_EQ(got.error().Text(), c.want);
  }
  // The last case left a token endpoint without TLS in place. The GetRedeemURL check below needs
  // the normal document back.
  fake->Policy({{"discovery", Json::object()}});

  // a configured login URL needs no discovery; the token endpoint is still discovered
  p->ConfigLoginURL = util::ParseURL("https://login.example/authorize").value();
  fake->ClearLog();
  EXPECT_EQ(p->GetLoginURL()->String(), "https://login.example/authorize");
  EXPECT_EQ(fake->Calls("/.well-known/oauth-authorization-server").size(), 0u);
  EXPECT_EQ(p->GetRedeemURL()->String(), "https://127.0.0.1:8444/oauth/token");
  EXPECT_EQ(fake->Calls("/.well-known/oauth-authorization-server").size(), 1u);
}

TEST(OAuthTest, LoginReviewsPerHostThenGeneral) {
  // A rule applies when all its fields match: mallory is denied everything, alice only secrets.
  // For weird, the answer's verdict is not a boolean, which has to come out as an error and not as
  // a permission.
  fake->Policy({{"deny", {{{"user", "mallory"}}, {{"user", "alice"}, {"resource", "secrets"}}}},
                {"nonBool", {{{"user", "weird"}}}}});
  ProviderSettings s;
  s.reviews = R"([{"verb":"get","resource":"pods"},{"verb":"watch","resource":"pods","scopes":["user:check-access"]}])";
  // Upper case, a trailing dot and the port 443 make no difference to a host key, so the first
  // entry covers "proxy.test" and "PROXY.TEST" alike. Port 8443 is a host of its own.
  s.hostReviews = R"({"Proxy.Test.:443": {"verb":"get","resource":"secrets"}, "proxy.test:8443": {"verb":"list","resource":"pods"}})";
  auto p = newProvider(s);
  ASSERT_TRUE(p);
  // The host's review goes first, then the general ones in order, and the first refusal ends the
  // list. For alice on proxy.test, the host's "get secrets" is denied, so only one "get" is sent.
  // On proxy.test:8443 her "list" passes and the general "get" and "watch" follow. A host without
  // an entry, such as other.test, gets just the general two.
  struct Case {
    std::string user, host;
    std::string want;  // "" allowed, "denied", or the error text
    std::vector<std::string> verbs;  // of the reviews sent, in order
  } cases[] = {
      {"alice", "proxy.test", "denied", {"get"}},
      {"alice", "PROXY.TEST", "denied", {"get"}},
      {"alice", "proxy.test.:443", "denied", {"get"}},
      {"alice", "proxy.test:8443", "", {"list", "get", "watch"}},
      {"alice", "other.test", "", {"get", "watch"}},
      {"bob", "proxy.test", "", {"get", "get", "watch"}},
      {"mallory", "other.test", "denied", {"get"}},
      {"weird", "other.test", "type assertion to bool failed", {"get"}},
  };
  for (const auto& c : cases) {
    std::string token = fake->Token(c.user);
    // Cleared for each case, so that the verbs collected below belong to this user and host alone.
    fake->ClearLog();
    StderrCapture log;
    auto err = p->ReviewUser(c.user + "@cluster.local", token, c.host);
    std::string text = log.Text();
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.user << " " << c.host << ": " << err.Text();
    } else if (c.want == "denied") {
      EXPECT_TRUE(err.Is(providers::ErrPermissionDenied())) << c.user << " " << c.host << ": " << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.want);
    }
    std::vector<std::string> verbs;
    for (const auto& call : fake->Calls("/apis/authorization.verdane.io/v1/subjectaccessreviews")) {
      EXPECT_EQ(call["headers"]["Authorization"], "Bearer " + token);
      EXPECT_EQ(call["headers"]["Content-Type"], "application/json");
      auto body = Json::parse(call["body"].get<std::string>());
      // The first general review and both host reviews name no scopes, yet the request must still
      // carry an array and not leave the field out or send null.
      EXPECT_TRUE(body["scopes"].is_array());
      verbs.push_back(body["verb"]);
    }
    EXPECT_EQ(verbs, c.verbs) << c.user << " " << c.host;
    if (c.want == "denied") {
      EXPECT_THAT(text, HasSubstr("Permission denied for " + c.user + "@cluster.local for check {"));
    }
    EXPECT_THAT(text, Not(HasSubstr(token))) << "a token in the log";
  }

  auto none = newProvider();
  fake->ClearLog();
  // With no reviews configured, nobody is asked about: even mallory's token passes, and no review
  // call is sent.
  EXPECT_FALSE(none->ReviewUser("x@cluster.local", fake->Token("mallory"), "proxy.test"));
  EXPECT_TRUE(fake->Calls("/subjectaccessreviews").empty());
  fake->Policy({{"deny", {{{"user", "system:anonymous"}}}}, {"nonBool", Json::array()}});
}

TEST(OAuthTest, PlatformClientsFollowTheCAFilesAndTheConfigMap) {
  auto p = newProvider();
  ASSERT_TRUE(p);
  // Runs a whole login: discovery at the API, approval, then the code exchange at the OAuth
  // server. An Error is true when it holds a failure, so ASSERT_FALSE(login()) means that the
  // login worked.
  auto login = [&] {
    auto redeemURL = p->GetRedeemURL();
    if (!redeemURL.ok()) return redeemURL.error();
    auto s = p->Redeem(*redeemURL, kRedirect, fake->Approve("dora", p->ClientID, kRedirect));
    return s.ok() ? support::Error() : s.error();
  };
  ASSERT_FALSE(login());
  ASSERT_FALSE(login());
  EXPECT_EQ(p->clientCacheSize(), 1u) << "unchanged CAs open no new client";

  // the same bundle under a new resource version: the next login uses a new client
  std::string oauthCA = readFile(fake->pki + "/oauth-ca.crt");
  fake->Control("/__configmap", {{"data", {{"ca-bundle.crt", oauthCA}}}});
  // The change arrives through the watch at some later moment. Logging in repeatedly is what makes
  // the provider notice it, since a new client is opened only when one is needed.
  for (int i = 0; i < 100 && p->clientCacheSize() < 2; i++) {
    ASSERT_FALSE(login());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(p->clientCacheSize(), 2u);

  // a bundle without certificates: the client trusts no OAuth server any more
  StderrCapture log;
  fake->Control("/__configmap", {{"data", {{"ca-bundle.crt", "not a certificate"}}}});
  support::Error err;
  // Until the watch delivers the bad bundle, logins still succeed with the old CA, so the loop
  // runs until the first failure.
  for (int i = 0; i < 100 && !err; i++) {
    err = login();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(err) << "the OAuth server must not be trusted without its CA";
  EXPECT_THAT(log.Text(), HasSubstr("failed to add the oauth-server certificate to the Verdane client CA bundle"));
  // Clients for earlier CA states stay in the cache: the first one, the one for the new resource
  // version and the one for the bad bundle make three.
  EXPECT_EQ(p->clientCacheSize(), 3u);

  // a CA file with a new modification time makes another client
  fake->Control("/__configmap", {{"data", {{"ca-bundle.crt", oauthCA}}}});
  for (int i = 0; i < 100 && login(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Read only after a login has worked again, so that the client for the restored bundle is
  // already counted and the next step must add exactly one.
  size_t before = p->clientCacheSize();
  // UTIME_OMIT leaves the access time alone and only the modification time is set. The content
  // stays the same, so a new client proves that the time itself counts.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  utimensat(AT_FDCWD, (fake->work + "/sa/ca.crt").c_str(), times, 0);
  ASSERT_FALSE(login());
  EXPECT_EQ(p->clientCacheSize(), before + 1);

  // verdane-ca replaces the service account's CA and the system roots
  p->SetReviewCAs({fake->pki + "/oauth-ca.crt"});
  EXPECT_FALSE(p->GetRedeemURL().ok()) << "the API's CA is no longer trusted";
  p->SetReviewCAs({fake->pki + "/ca.crt"});
  EXPECT_FALSE(login());
  p->SetReviewCAs({fake->work + "/missing.crt"});
  EXPECT_THAT(p->GetRedeemURL().error().Text(), StartsWith("couldn't stat '" + fake->work + "/missing.crt'"));
}

// Returns the binary form of the first certificate in a PEM file, which is how TLSState holds a
// peer certificate.
std::string derOf(const std::string& pemPath) {
  std::string pem = readFile(pemPath);
  // The BIO reads straight from pem without copying it, so pem has to live until the BIO is freed.
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  unsigned char* out = nullptr;
  // With out null, i2d_X509 allocates the buffer itself and returns its length. The buffer then
  // belongs to this function and goes back through OPENSSL_free.
  int n = i2d_X509(x, &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  X509_free(x);
  return der;
}

// Builds a request as the proxy would see it, with no network involved. The client certificate is
// placed in the TLS state without a handshake, so checking it against a CA is left to the
// provider. An empty auth leaves the header out altogether.
util::Request requestFor(const std::string& path, const std::string& auth = "", bool withClientCert = false) {
  util::Request r;
  r.Method = "GET";
  r.Url = util::ParseRequestURI(path).value();
  if (!auth.empty()) r.Hdr.Set("Authorization", auth);
  if (withClientCert) r.TLS = util::TLSState{{derOf(fake->pki + "/client.crt")}, "TLSv1.3", ""};
  return r;
}

// Maps path prefixes to the resource a user must be allowed to proxy. The match is on plain text:
// "/openx" falls under "/open" too, while "/elsewhere" matches nothing and gets no session.
const char* kDelegateURLs = R"({"/api": {"resource":"pods","namespace":"default"}, "/open": {"resource":"public"}})";

TEST(DelegationTest, TokensCertificatesAndAnonymous) {
  // Anonymous users are denied pods only, so "/api" is closed to them and "/open" stays open.
  // mallory is denied everything, although her token is valid.
  fake->Policy({{"deny", {{{"user", "system:anonymous"}, {"resource", "pods"}}, {{"user", "mallory"}}}}});
  ProviderSettings s;
  s.delegateURLs = kDelegateURLs;
  s.clientCA = fake->pki + "/ca.crt";
  auto p = newProvider(s);
  ASSERT_TRUE(p);
  std::string alice = fake->Token("alice"), mallory = fake->Token("mallory");
  // Start-up probes also send reviews. Clearing them here lets the counts below stand for the
  // requests alone.
  fake->ClearLog();
  StderrCapture log;

  auto r = requestFor("/api/v1/x", "Bearer " + alice);
  auto got = p->ValidateRequest(r);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_TRUE(got.value());
  EXPECT_EQ(got.value()->User, "alice");
  EXPECT_EQ(got.value()->Email, "alice@cluster.local");
  EXPECT_EQ(got.value()->AccessToken, alice);
  EXPECT_FALSE(r.Hdr.Has("Authorization")) << "an accepted token stays with the proxy";
  // The path differs but maps to the same pods entry, so neither the token review nor the access
  // review is sent again.
  auto again = requestFor("/api/other", "Bearer " + alice);
  ASSERT_TRUE(p->ValidateRequest(again).value());
  EXPECT_EQ(fake->Calls("/tokenreviews").size(), 1u) << "the second request within the TTL is answered from the cache";
  EXPECT_EQ(fake->Calls("/apis/authorization.k8s.io/v1/subjectaccessreviews").size(), 1u);
  auto review = Json::parse(fake->Calls("/apis/authorization.k8s.io/v1/subjectaccessreviews")[0]["body"].get<std::string>());
  EXPECT_EQ(review["spec"]["user"], "alice");
  EXPECT_EQ(review["spec"]["resourceAttributes"]["verb"], "proxy");
  EXPECT_EQ(review["spec"]["resourceAttributes"]["resource"], "pods");
  EXPECT_EQ(review["spec"]["resourceAttributes"]["namespace"], "default");

  // An error and a missing session are different outcomes. A token that the platform rejects is an
  // error, while a known user without permission, like mallory, gives a good result with no
  // session in it. A missing or bare "Bearer", or a Basic header, counts as no credential and
  // makes the request anonymous.
  struct Case {
    std::string path, auth;
    bool cert;
    std::string wantUser;  // "" no session
    bool wantError;
  } cases[] = {
      {"/api/x", "Bearer not-a-token", false, "", true},
      {"/api/x", "Bearer " + mallory, false, "", false},
      {"/api/x", "", false, "", false},                         // anonymous, not allowed pods
      {"/open/x", "", false, "system:anonymous", false},        // anonymous, allowed
      {"/open/x", "Bearer", false, "system:anonymous", false},  // the word alone is no credential
      {"/openx", "Basic YTpi", false, "system:anonymous", false},
      {"/api/x", "", true, "portreeve-client", false},
      {"/elsewhere", "Bearer " + alice, false, "", false},
  };
  for (const auto& c : cases) {
    auto req = requestFor(c.path, c.auth, c.cert);
    auto res = p->ValidateRequest(req);
    EXPECT_EQ(!res.ok(), c.wantError) << c.path << " " << c.auth << (res.ok() ? "" : res.error().Text());
    if (!res.ok()) continue;
    EXPECT_EQ(res.value() ? res.value()->User : "", c.wantUser) << c.path << " " << c.auth;
    if (res.value()) {
      // The sessions in this table come from a certificate or from anonymous access, so there is
      // no token to pass on.
      EXPECT_EQ(res.value()->AccessToken, "") << c.path << " " << c.auth;
    }
  }
  for (const auto& call : fake->Calls("reviews")) {
    std::string id;
    for (const auto& [k, v] : call["headers"].items()) {
      // The names are brought to one spelling first, so the check doesn't depend on the case in
      // which the header was sent.
      if (util::CanonicalHeaderKey(k) == "Audit-Id") id = v.get<std::string>();
    }
    EXPECT_EQ(id.size(), 36u) << call["path"];
    // In the text form of a UUID the version digit follows 8 + 1 + 4 + 1 = 14 characters, so index
    // 14 holds '4' for a random one.
    EXPECT_EQ(id[14], '4') << id;
  }
  std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("no resource mapped path"));
  EXPECT_THAT(text, Not(HasSubstr(alice)));
  EXPECT_THAT(text, Not(HasSubstr(mallory)));

  // a WebSocket client may carry its token as a subprotocol; it is taken out of the list
  auto ws = requestFor("/api/x");
  ws.Hdr.Set("Connection", "Upgrade");
  ws.Hdr.Set("Upgrade", "websocket");
  // The subprotocol carries the token as base64url without padding, so the "=" signs at the end
  // are removed next.
  std::string enc = support::Base64URLEncode(alice);
  while (!enc.empty() && enc.back() == '=') enc.pop_back();
  ws.Hdr.Set("Sec-WebSocket-Protocol", "base64url.bearer.authorization.k8s.io." + enc + ", chat");
  auto wsRes = p->ValidateRequest(ws);
  ASSERT_TRUE(wsRes.ok() && wsRes.value()) << (wsRes.ok() ? "no session" : wsRes.error().Text());
  EXPECT_EQ(wsRes.value()->User, "alice");
  EXPECT_EQ(ws.Hdr.Get("Sec-WebSocket-Protocol"), "chat");
  // With the token taken out no subprotocol would be left to agree on with the client, so a list
  // holding only the token is refused.
  auto wsAlone = requestFor("/api/x");
  wsAlone.Hdr.Set("Connection", "Upgrade");
  wsAlone.Hdr.Set("Upgrade", "websocket");
  wsAlone.Hdr.Set("Sec-WebSocket-Protocol", "base64url.bearer.authorization.k8s.io." + enc);
  EXPECT_EQ(p->ValidateRequest(wsAlone).error().Text(), "missing additional subprotocol");

  // without tls-client-ca a client certificate is no credential
  ProviderSettings noCA = s;
  noCA.clientCA.clear();
  auto q = newProvider(noCA);
  auto certOnly = requestFor("/api/x", "", true);
  // The certificate is ignored rather than refused, so the request counts as anonymous, and the
  // policy denies that user pods.
  auto res = q->ValidateRequest(certOnly);
  ASSERT_TRUE(res.ok());
  EXPECT_FALSE(res.value()) << "the anonymous user may not proxy pods";
  // Leaves anonymous users denied for the tests that follow; FrontProxyHeaders expects no session
  // for a request without a certificate.
  fake->Policy({{"deny", {{{"user", "system:anonymous"}}}}});
}

TEST(DelegationTest, FailedReviewCallsAreNotCached) {
  ProviderSettings s;
  s.delegateURLs = kDelegateURLs;
  auto p = newProvider(s);
  ASSERT_TRUE(p);
  std::string token = fake->Token("erin");
  fake->ClearLog();
  // Set after newProvider, so the start-up probes don't use up any of the five failures.
  fake->Policy({{"faults", {{{"path", "/apis/authentication.k8s.io/"}, {"status", 503}, {"count", 5}}}}});
  auto r = requestFor("/api/x", "Bearer " + token);
  auto res = p->ValidateRequest(r);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(fake->Calls("/tokenreviews").size(), 5u) << "a failing review call is retried";
  // The first request used up all five faults. The same token now succeeds, which it could not do
  // if the earlier failure had been remembered as an answer.
  auto r2 = requestFor("/api/x", "Bearer " + token);
  auto ok = p->ValidateRequest(r2);
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  ASSERT_TRUE(ok.value());
  EXPECT_EQ(ok.value()->User, "erin");
  fake->Policy({{"faults", Json::array()}});
}

TEST(DelegationTest, FrontProxyHeaders) {
  ProviderSettings s;
  s.delegateURLs = kDelegateURLs;
  // Only the front proxy's CA is set and no CA for client certificates, so the certificate vouches
  // for the headers and is not itself a user's credential.
  s.requestHeaderCA = fake->pki + "/ca.crt";
  s.allowedNames = {"portreeve-client"};
  auto p = newProvider(s);
  ASSERT_TRUE(p);
  auto r = requestFor("/api/x", "", true);
  r.Hdr.Set("X-Remote-User", "frank");
  r.Hdr.Add("X-Remote-Group", "ops");
  auto res = p->ValidateRequest(r);
  ASSERT_TRUE(res.ok() && res.value()) << (res.ok() ? "no session" : res.error().Text());
  EXPECT_EQ(res.value()->User, "frank");
  // The identity headers are removed once read, so they don't travel on with the request.
  EXPECT_FALSE(r.Hdr.Has("X-Remote-User"));
  // The last access review is the one for this request. Its groups must be exactly those from the
  // header, with nothing added.
  auto review = Json::parse(fake->Calls("/apis/authorization.k8s.io/v1/subjectaccessreviews").back()["body"].get<std::string>());
  EXPECT_EQ(review["spec"]["groups"], Json::array({"ops"}));

  auto spoofed = requestFor("/api/x");
  spoofed.Hdr.Set("X-Remote-User", "frank");
  auto none = p->ValidateRequest(spoofed);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value()) << "user headers without the front proxy's certificate count for nothing";

  // The CA is unchanged and the certificate still verifies, so the common name alone decides. A
  // wrong name is an error here and doesn't fall back to anonymous access.
  s.allowedNames = {"another-proxy"};
  auto q = newProvider(s);
  auto wrongName = requestFor("/api/x", "", true);
  wrongName.Hdr.Set("X-Remote-User", "frank");
  auto refused = q->ValidateRequest(wrongName);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "x509: subject with cn=portreeve-client is not in the allowed list");
}

TEST(DelegationTest, StartupProbesRetryEveryTwoSeconds) {
  // The faults have to be in place before newProvider, since the probes run while the provider
  // starts. Two failures and one success make three token reviews.
  fake->Policy({{"faults", {{{"path", "/apis/authentication.k8s.io/"}, {"status", 503}, {"count", 2}}}}});
  fake->ClearLog();
  ProviderSettings s;
  s.delegateURLs = kDelegateURLs;
  StderrCapture log;
  auto began = std::chrono::steady_clock::now();
  auto p = newProvider(s);
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(p);
  auto tokens = fake->Calls("/tokenreviews");
  ASSERT_EQ(tokens.size(), 3u);
  for (const auto& t : tokens) EXPECT_EQ(Json::parse(t["body"].get<std::string>())["spec"]["token"], "TEST");
  // Three attempts have two pauses of two seconds between them, so the first and last lie about 4
  // s apart by the fake's own clock. The half second allows for the calls themselves.
  EXPECT_NEAR(tokens[2]["time"].get<double>() - tokens[0]["time"].get<double>(), 4.0, 0.5);
  // Start-up waits for the probes: newProvider returns only after both pauses have passed.
  EXPECT_GE(took, std::chrono::seconds(4));
  auto sars = fake->Calls("/apis/authorization.k8s.io/v1/subjectaccessreviews");
  // The fault covers the authentication path alone, so the access review probe succeeds the first
  // time and is sent once.
  ASSERT_EQ(sars.size(), 1u);
  auto spec = Json::parse(sars[0]["body"].get<std::string>())["spec"];
  EXPECT_EQ(spec["user"], "TEST");
  EXPECT_EQ(spec["resourceAttributes"]["verb"], "TEST");
  EXPECT_EQ(spec["resourceAttributes"]["resource"], "TEST");
  std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("Delegation of authentication and authorization to Verdane is enabled for bearer tokens and client certificates."));
  EXPECT_THAT(text, HasSubstr("unable to retrieve authentication information for tokens: "));
  fake->Policy({{"faults", Json::array()}});
}

}  // namespace

int main(int argc, char** argv) {
  // The first run replaces itself with unshare, which starts the same program again in new mount
  // and network namespaces. PV_NS is inherited and tells the second run not to do it again.
  if (!std::getenv("PV_NS")) {
    setenv("PV_NS", "1", 1);
    std::vector<char*> args{const_cast<char*>("unshare"), const_cast<char*>("-m"), const_cast<char*>("-n"),
                            const_cast<char*>("--")};
    // The original arguments, program name included, follow "--", so test filters and other flags
    // reach the second run.
    for (int i = 0; i < argc; i++) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("unshare", args.data());
    // execvp returns only when it fails, for example when unshare is not installed.
    perror("unshare");
    return 1;
  }
  if (std::system("ip link set lo up") != 0) return 1;
  // Points the provider at the fake as its platform API, so it has to be set before the first
  // provider is created.
  setenv("KUBERNETES_SERVICE_HOST", "127.0.0.1", 1);
  ::testing::InitGoogleTest(&argc, argv);
  FakePlatform f;
  fake = &f;
  f.Start();
  // The result is kept so that the fake is stopped and its folder unmounted even when tests fail.
  int rc = RUN_ALL_TESTS();
  f.Stop();
  return rc;
}
