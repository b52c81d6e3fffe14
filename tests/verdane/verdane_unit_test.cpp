// The platform provider's parsers and small machinery: login review texts, per-host review keys,
// delegate path records, the result cache, the audit-identifier wrapper and the retry back-off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "portreeve/kube/client.h"
#include "portreeve/kube/config.h"
#include "portreeve/providers/verdane/delegation.h"
#include "portreeve/providers/verdane/paths.h"
#include "portreeve/providers/verdane/reviews.h"
#include "portreeve/providers/verdane/verdane.h"
#include "tests/testsupport/tempdir.h"

namespace {

using namespace portreeve::providers::verdane;
using portreeve::kube::ClientRequest;
using portreeve::kube::ClientResponse;
using ::testing::ElementsAre;
using ::testing::StartsWith;

TEST(ReviewsTest, GeneralReviewTexts) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"  \n ", {}},
      {R"({"verb":"get","resource":"pods"})", {R"({"resource":"pods","scopes":[],"verb":"get"})"}},
      {R"( [{"b":1},{"a":2,"scopes":["user:info"]}] )", {R"({"b":1,"scopes":[]})", R"({"a":2,"scopes":["user:info"]})"}},
      {R"({"scopes":"x","n":1.50,"e":1E2,"big":123456789012345678901234,"neg":-7})",
       {R"({"big":123456789012345678901234,"e":1E2,"n":1.50,"neg":-7,"scopes":[]})"}},
      {R"({"scopes":[]})", {R"({"scopes":[]})"}},
      {R"({"name":"<a&b>"})", {R"({"name":"\u003ca\u0026b\u003e","scopes":[]})"}},
      {R"(["text", 3, null])", {R"("text")", "3", "null"}},
  };
  for (const auto& c : cases) {
    auto got = parseSubjectAccessReviews(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Text();
    // The comparison is on exact strings, so key order, number spelling and escaping are all part
    // of what the parser must keep stable.
    EXPECT_EQ(got.value(), c.want) << c.text;
  }
  // An unclosed list, an object that stops before its value, and a bare word all fail under the
  // same message prefix.
  for (const char* bad : {R"([{"a":1})", R"({"a":)", "nope"}) {
    auto got = parseSubjectAccessReviews(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_THAT(got.error().Text(), StartsWith("unable to decode review: ")) << bad;
  }
}

// Documents nested beyond the parse limit are refused before any value is built; the limit
// itself still parses.
TEST(ReviewsTest, DeeplyNestedDocumentsAreRefused) {
  // Opens depth lists and then closes them all: nested(2) is [[]].
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The object counterpart, so that the limit is tried on both kinds of nesting: deepObject(2) is
  // {"a":{"a":1}}.
  auto deepObject = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; i++) s += R"({"a":)";
    return s + "1" + std::string(depth, '}');
  };
  // An object given alone is read inside a list, one level more.
  const std::string atLimit = R"({"verb":"get","x":)" + nested(510) + "}";
  // The count is 1 for the implied list, 1 for the object and 510 for the value of "x", which
  // makes exactly 512.
  auto ok = parseSubjectAccessReviews(atLimit);
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(ok->size(), 1u);
  // The first text reaches 1 + 1 + 512 = 514 levels. The two with 100000 levels would exhaust the
  // stack of a parser that recursed without a bound.
  for (const std::string& deep : {R"({"verb":"get","x":)" + nested(512) + "}", nested(100000),
                                  deepObject(100000)}) {
    auto got = parseSubjectAccessReviews(deep);
    ASSERT_FALSE(got.ok()) << deep.size();
    EXPECT_EQ(got.error().Text(), "unable to decode review: the document nests deeper than 512 levels");
    // The per-host and path parsers must refuse the same depth, each with its own wrapping around
    // the deep value.
    EXPECT_FALSE(parseSubjectAccessReviewsByHost(R"({"h": )" + deep + "}").ok());
    EXPECT_THAT(parseResources(R"({"/": {"x": )" + deep + "}}").error().Text(),
                StartsWith("resources must be a JSON map of paths to authorizationv1beta1.ResourceAttributes: "));
  }
}

// Reviews are stored under the normalised host, so keys that differ only in spelling share one
// entry.
TEST(ReviewsTest, HostReviewTextsAndHostSpelling) {
  auto got = parseSubjectAccessReviewsByHost(
      R"({"Example.COM.:443": {"verb":"a"}, "example.com": [{"verb":"b"}], "x.test:8443": {"verb":"c"}, "[::1]:80": []})");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // "Example.COM.:443" and "example.com" both reduce to example.com. Their reviews are joined into
  // one list instead of one key replacing the other, and a single object is accepted where a list
  // could stand.
  EXPECT_THAT(got->at("example.com"), ElementsAre(R"({"scopes":[],"verb":"a"})", R"({"scopes":[],"verb":"b"})"));
  EXPECT_THAT(got->at("x.test:8443"), ElementsAre(R"({"scopes":[],"verb":"c"})"));
  // A host given an empty list still gets an entry; at() depends on the key being there.
  EXPECT_TRUE(got->at("[::1]").empty());
  EXPECT_TRUE(parseSubjectAccessReviewsByHost("").value().empty());
  // Well-formed JSON that is not an object yields an empty map, while the truncated text on the
  // next line is an error.
  EXPECT_TRUE(parseSubjectAccessReviewsByHost("[1]").value().empty());
  EXPECT_THAT(parseSubjectAccessReviewsByHost("{").error().Text(), StartsWith("unable to decode review: "));

  // Normalising lower-cases the name, drops one trailing dot and drops port 80, port 443 or an
  // empty port. Any other port stays, so "Example.com.:8443" becomes "example.com:8443". The dot
  // has to be found even when a port follows it, and the colons inside an IPv6 literal's brackets
  // must not be taken for a port separator.
  const std::pair<const char*, const char*> spellings[] = {
      {"example.com", "example.com"},       {"EXAMPLE.com", "example.com"},     {"example.com.", "example.com"},
      {"example.com:443", "example.com"},   {"example.com.:80", "example.com"}, {"example.com:8443", "example.com:8443"},
      {"Example.com.:8443", "example.com:8443"}, {"[::1]:443", "[::1]"},     {"[::1]:8443", "[::1]:8443"},
      {"example.com:", "example.com"},      {"", ""},
  };
  for (const auto& [in, want] : spellings) EXPECT_EQ(normaliseHost(in), want) << in;
}

// The same four paths are given in two different orders, and matching must come out the same for
// both.
TEST(PathsTest, LongestPrefixFirstWhateverTheOrder) {
  auto a = parseResources(R"({"/": {"resource":"nodes"}, "/api": {"resource":"pods","namespace":"default","name":"test"}, "/b": {}, "/a": {}})");
  auto b = parseResources(R"({"/a": {}, "/b": {}, "/api": {"resource":"pods","namespace":"default","name":"test"}, "/": {"resource":"nodes"}})");
  ASSERT_TRUE(a.ok() && b.ok());
  std::vector<std::string> order;
  for (const auto& r : a->Records()) order.push_back(r.path);
  // Longer paths come first, and paths of equal length go by name: /a precedes /b although the
  // text lists /b first. "/" comes last because it matches every absolute path and would hide the
  // others.
  EXPECT_THAT(order, ElementsAre("/api", "/a", "/b", "/"));
  struct Case {
    const char* path;
    const char* resource;
  } cases[] = {{"/api/x", "pods"}, {"/apix", "pods"}, {"/other", "nodes"}, {"/a/b", ""}};
  for (const auto* rs : {&a.value(), &b.value()}) {
    for (const auto& c : cases) {
      auto [rec, ok] = rs->Match(c.path);
      ASSERT_TRUE(ok) << c.path;
      EXPECT_EQ(rec.Resource, c.resource) << c.path;
      // None of these entries names a verb, so each shows the default. Even the empty record is
      // marked as a resource request.
      EXPECT_EQ(rec.Verb, "proxy");
      EXPECT_TRUE(rec.ResourceRequest);
    }
  }
  auto api = a->Match("/api/v1").first;
  EXPECT_EQ(api.Namespace, "default");
  EXPECT_EQ(api.Name, "test");

  auto ab = parseResources(R"({"/a": {"verb":"get","group":"g","version":"v1","subresource":"log"}, "/b": {}})");
  ASSERT_TRUE(ab.ok());
  // Without a "/" entry there is no catch-all, and the second half of the pair reports that
  // nothing matched.
  EXPECT_FALSE(ab->Match("/c").second);
  auto rec = ab->Match("/a").first;
  EXPECT_EQ(rec.Verb, "get");
  EXPECT_EQ(rec.APIGroup, "g");
  EXPECT_EQ(rec.APIVersion, "v1");
  EXPECT_EQ(rec.Subresource, "log");
  EXPECT_EQ(parseResources("{}")->Len(), 0u);
  // A list instead of a map, truncated text and a verb of the wrong type are all reported under
  // the same prefix.
  for (const char* bad : {"[]", "{", R"({"/": {"verb": 3}})"}) {
    EXPECT_THAT(parseResources(bad).error().Text(),
                StartsWith("resources must be a JSON map of paths to authorizationv1beta1.ResourceAttributes: "))
        << bad;
  }
}

// With room for two entries, the read of token-a makes token-b the least recently used, so adding
// token-c pushes out token-b.
TEST(ResultCacheTest, BoundedExpiringAndKeyedByHash) {
  ResultCache<int> c(2);
  c.Put("token-a", 1, std::chrono::minutes(1));
  c.Put("token-b", 2, std::chrono::minutes(1));
  EXPECT_EQ(c.Get("token-a"), 1);  // a is now the most recent
  c.Put("token-c", 3, std::chrono::minutes(1));
  EXPECT_EQ(c.Size(), 2u);
  EXPECT_EQ(c.Get("token-b"), std::nullopt);
  EXPECT_EQ(c.Get("token-a"), 1);
  EXPECT_EQ(c.Get("token-c"), 3);
  c.Put("short", 4, std::chrono::milliseconds(20));
  // A lifetime of zero means the value is never served.
  c.Put("never", 5, std::chrono::nanoseconds(0));
  EXPECT_EQ(c.Get("never"), std::nullopt);
  // Waits well past the 20 ms lifetime. "short" was newer than token-c when "never" was put, so
  // its absence below comes from expiry and not from the size limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(c.Get("short"), std::nullopt);
}

// 8-4-4-4-12 lower-case hex digits, version 4, RFC 4122 variant.
bool isUUIDv4(const std::string& s) {
  // The length check comes first because the last line reads positions 14 and 19 directly.
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); i++) {
    // Groups of 8, 4, 4, 4 and 12 digits put the dashes at 8, 8+1+4 = 13, 18 and 23.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Rejects both a missing dash and one in the wrong place.
    if (dash != (s[i] == '-')) return false;
    // The cast matters because the character functions are undefined for negative char values.
    if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    if (!dash && std::isupper(static_cast<unsigned char>(s[i]))) return false;
  }
  // Position 14 opens the third group and holds the version. Position 19 opens the fourth, where
  // the variant's top bits 10 allow only 8, 9, a or b.
  return s[14] == '4' && std::string("89ab").find(s[19]) != std::string::npos;
}

// Stands in for the network beneath the wrapper: it keeps a copy of each request as it arrives, so
// the tests can inspect the headers that were really sent.
class recordingTripper : public portreeve::kube::RoundTripper {
 public:
  support::Result<ClientResponse> RoundTrip(const ClientRequest& req, std::optional<std::chrono::milliseconds>) override {
    // Recorded before the failure check, so failed requests are kept too.
    seen.push_back(req);
    if (fail) return support::Error::New("boom");
    return ClientResponse{200, {}, "{}"};
  }
  std::vector<ClientRequest> seen;
  bool fail = false;
};

TEST(AuditIDTest, AddsOrRepeatsTheIdentifierAndWrapsErrors) {
  // The test keeps its own pointer to the inner tripper, to read what it saw and to switch it to
  // failing later.
  auto inner = std::make_shared<recordingTripper>();
  auto t = portreeve::kube::auditIDRountripper(inner);
  ClientRequest plain;
  ASSERT_TRUE(t->Do(plain).ok());
  const auto* ids = inner->seen.back().header.Values("Audit-ID");
  ASSERT_TRUE(ids && ids->size() == 1);
  EXPECT_TRUE(isUUIDv4(ids->front())) << ids->front();
  ASSERT_TRUE(t->Do(plain).ok());
  EXPECT_NE(inner->seen.back().header.Get("Audit-ID"), ids->front());
  ClientRequest given;
  given.header.Set("Audit-ID", "abc");
  ASSERT_TRUE(t->Do(given).ok());
  // An identifier set by the caller is reused, not replaced, and the wrapper adds it once more, so
  // the value goes out twice.
  EXPECT_THAT(*inner->seen.back().header.Values("Audit-ID"), ElementsAre("abc", "abc"));
  inner->fail = true;
  auto err = t->Do(given);
  ASSERT_FALSE(err.ok());
  // The wrapped error carries the identifier in quotes, followed by the inner error's text.
  EXPECT_EQ(err.error().Text(), R"(audit-ID "abc" request failed: boom)");
}

TEST(BackoffTest, RetriesOnlyWhatMayPass) {
  // The last value is the limit on calls: in the final case six failures are ready, but only five
  // are used.
  Backoff fast{std::chrono::milliseconds(1), 1.5, 0.2, 5};
  // The status code travels as the error's payload. The status cases share the text "status", so
  // the code is all that can tell a retryable answer from a final one.
  auto statusErr = [](int code) { return support::Error::WithPayload("status", portreeve::kube::StatusError{code, ""}); };
  struct Case {
    // 503, 429 and 500 are tried again, as is an error without a status, while 403 ends the loop
    // after one call. With {503, 429} the third call succeeds, hence three calls.
    std::vector<support::Error> answers;  // then success
    int wantCalls;
    bool wantOK;
  } cases[] = {
      {{}, 1, true},
      {{support::Error::New("connection refused")}, 2, true},
      {{statusErr(503), statusErr(429)}, 3, true},
      {{statusErr(403)}, 1, false},
      {std::vector<support::Error>(6, statusErr(500)), 5, false},
  };
  for (const auto& c : cases) {
    int calls = 0;
    auto got = withBackoff(fast, [&]() -> support::Result<Json> {
      // Hands out the prepared errors in order and counts the call in the same step; once they run
      // out, each call succeeds.
      if (calls < static_cast<int>(c.answers.size())) return c.answers[calls++];
      calls++;
      return Json::object();
    });
    EXPECT_EQ(calls, c.wantCalls);
    EXPECT_EQ(got.ok(), c.wantOK);
  }
}

// A scratch folder removed with the test.
struct tempDir : tests::TempDir {
  std::string write(const std::string& name, const std::string& text) const {
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the path is returned. Writing to the same name again replaces the content.
    std::ofstream(dir() / name) << text;
    return (dir() / name).string();
  }
};

// Only the entries reached from current-context may shape the result. Context b is listed second
// and leads to cluster two and user u2, so neither one.test nor u1's token may appear.
TEST(KubeConfigTest, CurrentContextWithFilesOrInlineData) {
  tempDir d;
  d.write("ca.pem", "CA PEM");
  d.write("cert.pem", "CERT PEM");
  d.write("key.pem", "KEY PEM");
  auto c = portreeve::kube::LoadKubeConfigFile(d.write("files", R"(
current-context: b
contexts:
- {name: a, context: {cluster: one, user: u1}}
- {name: b, context: {cluster: two, user: u2}}
clusters:
- {name: one, cluster: {server: "https://one.test"}}
- {name: two, cluster: {server: "https://[::1]:6443", certificate-authority: ca.pem}}
users:
- {name: u1, user: {token: nope}}
- {name: u2, user: {client-certificate: cert.pem, client-key: key.pem, tokenFile: tok}}
)"));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c->Host, "https://[::1]:6443");
  // Relative file names are resolved against the folder of the config file, not the working
  // directory, and the certificate files are read at load time.
  EXPECT_EQ(c->CAData, "CA PEM");
  EXPECT_EQ(c->CertData, "CERT PEM");
  EXPECT_EQ(c->KeyData, "KEY PEM");
  EXPECT_EQ(c->BearerToken, "");
  // The token file is kept as a path and not read: "tok" was never written, yet loading succeeds.
  EXPECT_EQ(c->BearerTokenFile, (d.dir() / "tok").string());
  auto inline_ = portreeve::kube::LoadKubeConfigFile(d.write("inline", R"(
current-context: x
contexts: [{name: x, context: {cluster: c, user: u}}]
clusters: [{name: c, cluster: {server: "https://c.test", certificate-authority-data: "Q0EgREFUQQ=="}}]
users: [{name: u, user: {token: t0k}}]
)"));
  ASSERT_TRUE(inline_.ok()) << inline_.error().Text();
  // The inline form is base64 and is decoded on loading.
  EXPECT_EQ(inline_->CAData, "CA DATA");
  EXPECT_EQ(inline_->BearerToken, "t0k");

  // Most of these texts get one step further than the one before, so each failure comes from a
  // different check. The wanted strings are fragments, since the full message may hold more, such
  // as the path. cert.pem does exist, so that case fails only for want of a key.
  const std::pair<std::string, std::string> bad[] = {
      {"{", "error loading config file"},
      {"clusters: []", "no current context"},
      {"current-context: x", "context \"x\" not found"},
      {"current-context: x\ncontexts: [{name: x, context: {cluster: c}}]", "cluster \"c\" not found"},
      {"current-context: x\ncontexts: [{name: x, context: {cluster: c}}]\nclusters: [{name: c, cluster: {}}]",
       "no server found"},
      {"current-context: x\ncontexts: [{name: x, context: {cluster: c, user: u}}]\n"
       "clusters: [{name: c, cluster: {server: s, certificate-authority-data: \"%%%\"}}]",
       "certificate-authority-data"},
      {"current-context: x\ncontexts: [{name: x, context: {cluster: c, user: u}}]\n"
       "clusters: [{name: c, cluster: {server: s}}]\nusers: [{name: u, user: {client-certificate: cert.pem}}]",
       "client certificate and key must be given together"},
      {"current-context: x\ncontexts: [{name: x, context: {cluster: c}}]\n"
       "clusters: [{name: c, cluster: {server: s, certificate-authority: missing.pem}}]",
       "missing.pem"},
  };
  for (const auto& [text, want] : bad) {
    auto got = portreeve::kube::LoadKubeConfigFile(d.write("bad", text));
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_THAT(got.error().Text(), ::testing::HasSubstr(want)) << text;
  }
  EXPECT_THAT(portreeve::kube::LoadKubeConfigFile((d.dir() / "none").string()).error().Text(), ::testing::HasSubstr("none"));
}

// The provider is pointed at a scratch folder in place of the real service account folder, so the
// files it finds are under the test's control.
TEST(ProviderDefaultsTest, ServiceAccountFilesAndAPIHost) {
  tempDir d;
  VerdaneProvider p;
  p.ServiceAccountDir = d.dir().string();
  // The variable is set inside a cluster, and a value inherited from there would change the
  // default host checked below.
  unsetenv("KUBERNETES_SERVICE_HOST");
  auto none = p.LoadDefaults("proxy", "", "", "");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->ClientID, "") << "no namespace file: no default client id";
  EXPECT_EQ(none->ClientSecret, "");
  EXPECT_EQ(none->Scope, "user:info user:check-access");
  // Without the variable, the API host falls back to the cluster's internal DNS name.
  EXPECT_EQ(none->ValidateURL->String(), "https://kubernetes.default.svc/apis/user.verdane.io/v1/users/~");

  // The white space around both values must be trimmed before they go into the client id and
  // secret.
  d.write("namespace", " team-a \n");
  d.write("token", "\tsecret-token\n");
  setenv("KUBERNETES_SERVICE_HOST", "fd00::1", 1);
  auto both = p.LoadDefaults("proxy", "", "", "");
  // The environment belongs to the whole process, so it is cleared before the assertions, one of
  // which could leave the test early.
  unsetenv("KUBERNETES_SERVICE_HOST");
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->ClientID, "system:serviceaccount:team-a:proxy");
  EXPECT_EQ(both->ClientSecret, "secret-token");
  // A bare IPv6 address needs brackets to be valid as a URL host.
  EXPECT_EQ(both->ValidateURL->String(), "https://[fd00::1]/apis/user.verdane.io/v1/users/~");
  // The namespace file is still there, but a client id needs both the namespace and the account
  // name.
  EXPECT_EQ(p.LoadDefaults("", "", "", "")->ClientID, "") << "no service account named";

  // The fourth argument is the resources text and the second and third are review texts; parse
  // errors from each come back unchanged at the start.
  EXPECT_THAT(p.LoadDefaults("", "", "", "[").error().Text(),
              StartsWith("resources must be a JSON map of paths to authorizationv1beta1.ResourceAttributes: "));
  EXPECT_THAT(p.LoadDefaults("", "{", "", "").error().Text(), StartsWith("unable to decode review: "));
  EXPECT_THAT(p.LoadDefaults("", "", "{", "").error().Text(), StartsWith("unable to decode review: "));
  // the provider's own flags, with their defaults
  portreeve::util::FlagSet fs("portreeve");
  // Binding ties the flags to the provider's own fields, which is why parsing below shows up in
  // p.AuthenticationOptions.
  p.Bind(fs);
  const std::pair<const char*, const char*> flags[] = {
      {"kubeconfig", ""}, {"authentication-kubeconfig", ""}, {"authentication-token-webhook-cache-ttl", "2m0s"},
      {"requestheader-username-headers", ""}, {"requestheader-group-headers", ""},
      {"requestheader-extra-headers-prefix", ""}, {"requestheader-client-ca-file", ""},
      {"requestheader-allowed-names", ""}, {"authorization-kubeconfig", ""},
      {"authorization-webhook-cache-authorized-ttl", "2m0s"}, {"authorization-webhook-cache-unauthorized-ttl", "5s"},
  };
  for (const auto& [name, def] : flags) {
    const auto* f = fs.Lookup(name);
    ASSERT_NE(f, nullptr) << name;
    // Defaults are compared as text, so durations appear in the form 2m0s.
    EXPECT_EQ(f->defValue, def) << name;
  }
  // A false result means the parse succeeded. Repeating the flag appends a value, and a comma does
  // not split one, so two uses give two entries.
  ASSERT_FALSE(fs.Parse({"-requestheader-username-headers=X-A", "-requestheader-username-headers=X-B,X-C"}));
  EXPECT_THAT(p.AuthenticationOptions.RequestHeader.UsernameHeaders, ElementsAre("X-A", "X-B,X-C"));
  EXPECT_EQ(fs.Lookup("requestheader-username-headers")->value->String(), "X-A X-B,X-C");
}

}  // namespace
