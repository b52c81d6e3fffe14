// Routing table of the upstream mux, path cleaning, and the request signer's string to sign and
// HMAC (reference values computed independently, with another HMAC implementation).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "portreeve/upstream/mux.h"
#include "portreeve/upstream/signer.h"
#include "portreeve/upstream/transport.h"
#include "portreeve/util/url.h"
#include "tests/portreeve/upstream_recorder.h"

namespace portreeve::upstream {
namespace {

// Drives the upstream code through its public calls with requests built in memory, so no socket is
// opened. The mux tests register handlers that write their own name, which lets the recorded body
// show which route was chosen. The signer tests start from one fixed request and vary its body or
// the size limit, comparing the string to sign, the signature header and the errors. The last test
// sets the proxy variables in the process environment, asks for the proxy of one scheme and host
// at a time, and clears the variables at the end.
struct named : util::Handler {
  explicit named(std::string n) : name(std::move(n)) {}
  void ServeHTTP(util::ResponseWriter& w, util::Request&) override { (void)w.Write(name); }
  std::string name;
};

// Builds a request with no headers and an empty body. The target must be a valid request URI,
// because the parsed URL is taken without looking at an error. The raw text is kept in RequestURI
// beside the parsed form.
util::Request get(const std::string& target, const std::string& method = "GET") {
  util::Request r;
  r.Method = method;
  r.RequestURI = target;
  r.Url = *util::ParseRequestURI(target);
  r.body = std::make_shared<util::StringBody>("");
  return r;
}

TEST(ServeMux, LongestRouteWinsAndRedirects) {
  ServeMux mux;
  ASSERT_FALSE(mux.Handle("/", std::make_shared<named>("root")));
  ASSERT_FALSE(mux.Handle("/api/", std::make_shared<named>("api")));
  ASSERT_FALSE(mux.Handle("/api/v2/", std::make_shared<named>("v2")));
  ASSERT_FALSE(mux.Handle("/exact", std::make_shared<named>("exact")));
  // A pattern can be registered once: the second "/api/" gives an error, and the first handler
  // stays, as "/api/x" still answers "api" below.
  EXPECT_TRUE(mux.Handle("/api/", std::make_shared<named>("again")));

  struct tc {
    std::string target, method;
    int status;
    std::string body_or_location;
  };
  // A pattern ending in a slash covers everything below it, and the longest one wins: "/api/v2/y"
  // fits "/", "/api/" and "/api/v2/" and goes to the last. "/apix" lacks the slash and falls to
  // "/". "/exact" has no trailing slash, so it matches that path alone. A path that needs
  // cleaning, or only lacks the slash of a registered pattern, is answered with a 301 that keeps
  // the query as written.
  const tc cases[] = {
      {"/api/x", "GET", 200, "api"},
      {"/apix", "GET", 200, "root"},
      {"/api/v2/y", "GET", 200, "v2"},
      {"/api/v2", "GET", 301, "/api/v2/"},
      {"/api?a=1&b=%2F", "GET", 301, "/api/?a=1&b=%2F"},
      {"/exact", "GET", 200, "exact"},
      {"/exact/", "GET", 200, "root"},
      {"/exact/more", "GET", 200, "root"},
      {"/a/../api/x", "POST", 301, "/api/x"},
      {"/api//x", "GET", 301, "/api/x"},
      {"/api/x/.", "GET", 301, "/api/x"},
      {"/api%2Fx", "GET", 200, "api"},  // the decoded path routes; the raw target goes on unchanged
  };
  for (const auto& c : cases) {
    recorder w;
    auto r = get(c.target, c.method);
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.status, c.status) << c.target;
    if (c.status == 301) {
      EXPECT_EQ(w.h.Get("Location"), c.body_or_location) << c.target;
      // A redirect carries a short body for GET only; the POST row must leave the body empty.
      EXPECT_EQ(w.body.empty(), c.method != "GET") << c.target;
    } else {
      EXPECT_EQ(w.body, c.body_or_location) << c.target;
    }
  }

  // Without a "/" pattern there is nothing to fall back on, so an unmatched path ends in a 404.
  ServeMux only;
  ASSERT_FALSE(only.Handle("/app/", std::make_shared<named>("app")));
  recorder w;
  auto r = get("/other");
  only.ServeHTTP(w, r);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
}

// The declared length of 11 equals the size of "hello world", which signing depends on. Cookie is
// added twice to show how repeated values are joined, and X-Not-Covered must leave no trace in the
// string to sign.
util::Request signedRequest() {
  auto r = get("/p%20q/a%2Fb?x=%2F&y=1", "POST");
  r.Hdr.Add("Content-Length", "11");
  r.Hdr.Add("Content-Type", "text/plain");
  r.Hdr.Add("X-Forwarded-User", "alice");
  r.Hdr.Add("Cookie", "a=1");
  r.Hdr.Add("Cookie", "b=2");
  r.Hdr.Add("Sarrow-Auth", "bob");
  r.Hdr.Add("X-Not-Covered", "whatever");
  r.ContentLength = 11;
  r.body = std::make_shared<util::StringBody>("hello world");
  return r;
}

TEST(RequestSigner, StringToSignAndSignature) {
  auto s = RequestSigner::New("sha256", "secret", "Sarrow-Signature", SignatureHeaders);
  ASSERT_TRUE(s.ok());
  auto r = signedRequest();
  // Each covered header takes one line in a fixed order, and an absent one leaves an empty line,
  // so values cannot shift into a neighbour's place. The two cookies become "a=1,b=2". The path
  // appears decoded ("/p q/a/b") while the query stays raw ("x=%2F").
  EXPECT_EQ(s->StringToSign(r), "POST\n11\n\ntext/plain\n\n\nalice\n\n\na=1,b=2\nbob\n/p q/a/b?x=%2F&y=1\n");
  ASSERT_FALSE(s->SignRequest(r, 1 << 20));
  EXPECT_EQ(r.Hdr.Get("Sarrow-Signature"), "sha256 eTW10nawDX+CE71s8dy7GfvIrK/khuSqP4LV5SHuR1Y=");
  // The body was replaced by a copy that still reads whole.
  auto again = r.body->ReadAll();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, "hello world");
  // Signing again replaces the earlier value instead of adding one.
  r.body = std::make_shared<util::StringBody>("hello world");
  ASSERT_FALSE(s->SignRequest(r, 1 << 20));
  EXPECT_EQ(r.Hdr.Values("Sarrow-Signature")->size(), 1u);

  auto md5 = RequestSigner::New("md5", "secret", "Sarrow-Signature", SignatureHeaders);
  ASSERT_TRUE(md5.ok());
  // No covered header is present and the body is empty, yet a signature is still made.
  auto bare = get("/");
  ASSERT_FALSE(md5->SignRequest(bare, 1 << 20));
  EXPECT_EQ(bare.Hdr.Get("Sarrow-Signature"), "md5 bnx2rUTMBPd9xQyj4/p1fA==");

  // Algorithm names are matched exactly: "SHA256" is refused although "sha256" works.
  for (const char* bad : {"md4", "ripemd160", "SHA256", ""}) {
    EXPECT_FALSE(RequestSigner::New(bad, "k", "Sarrow-Signature", SignatureHeaders).ok()) << bad;
  }
}

// Gives 4 bytes on the first read, provided the buffer holds them, and an error on each later one,
// so the failure comes after some data has already arrived.
struct failingBody : util::Body {
  int calls = 0;
  support::Result<size_t> Read(char* buf, size_t n) override {
    if (calls++ == 0 && n >= 4) {
      std::copy_n("part", 4, buf);
      return size_t(4);
    }
    return support::Error::New("unexpected EOF");
  }
};

// The header may be set only once the whole body has been read and its length agrees with the
// declared one; otherwise a signature would cover a body that differs from the one announced.
TEST(RequestSigner, UnreadableOrShortBodyLeavesRequestUnsigned) {
  auto s = RequestSigner::New("sha1", "k", "Sarrow-Signature", SignatureHeaders);
  ASSERT_TRUE(s.ok());
  auto r = signedRequest();
  r.body = std::make_shared<failingBody>();
  EXPECT_TRUE(s->SignRequest(r, 1 << 20));
  EXPECT_FALSE(r.Hdr.Has("Sarrow-Signature"));

  auto shortBody = signedRequest();
  shortBody.body = std::make_shared<util::StringBody>("hello");  // 5 of the 11 declared bytes
  EXPECT_TRUE(s->SignRequest(shortBody, 1 << 20));
  EXPECT_FALSE(shortBody.Hdr.Has("Sarrow-Signature"));

  auto big = signedRequest();
  // The limit of 4 is below the 11 bytes of the body. The error has its own type, so a caller can
  // tell this case from a failed read.
  auto err = s->SignRequest(big, 4);
  ASSERT_TRUE(err);
  EXPECT_NE(err.As<BodyTooLarge>(), nullptr);
}

}  // namespace
}  // namespace portreeve::upstream

namespace portreeve::upstream {
namespace {

TEST(ProxyFromEnvironment, Table) {
  struct tc {
    const char *httpProxy, *httpsProxy, *noProxy, *scheme, *host;
    const char* want;  // proxy URL text, "" for none, "!" for an error
  };
  const tc cases[] = {
      {"http://p.test:3128", "", "", "http", "app.test:8080", "http://p.test:3128"},
      {"p.test:3128", "", "", "http", "app.test", "http://p.test:3128"},
      {"http://u:pw@p.test", "", "", "http", "app.test", "http://u:pw@p.test"},
      {"http://p.test:3128", "", "", "https", "app.test", ""},
      {"", "https://sp.test", "", "https", "app.test:8443", "https://sp.test"},
      {"http://p.test:3128", "", "", "http", "127.0.0.1:8080", ""},
      {"http://p.test:3128", "", "", "http", "[::1]:8080", ""},
      {"http://p.test:3128", "", "", "http", "localhost:8080", ""},
      {"http://p.test:3128", "", "*", "http", "app.test", ""},
      {"http://p.test:3128", "", "other.test, .corp.test", "http", "a.corp.test", ""},
      {"http://p.test:3128", "", "corp.test", "http", "corp.test", ""},
      {"http://p.test:3128", "", "corp.test", "http", "a.corp.test", ""},
      {"http://p.test:3128", "", "corp.test", "http", "xcorp.test", "http://p.test:3128"},
      {"http://p.test:3128", "", "app.test:9000", "http", "app.test:8080", "http://p.test:3128"},
      {"http://p.test:3128", "", "app.test:8080", "http", "app.test:8080", ""},
      {"http://p.test:3128", "", "10.0.0.0/8", "http", "10.1.2.3:80", ""},
      {"http://p.test:3128", "", "10.0.0.0/8", "http", "11.1.2.3:80", "http://p.test:3128"},
      {"socks5://p.test:1080", "", "", "http", "app.test", "!"},
  };
  for (const auto& c : cases) {
    // All three variables are overwritten for every row, so nothing carries over from the row
    // before; an empty value counts as unset.
    setenv("HTTP_PROXY", c.httpProxy, 1);
    setenv("HTTPS_PROXY", c.httpsProxy, 1);
    setenv("NO_PROXY", c.noProxy, 1);
    auto got = ProxyFromEnvironment(c.scheme, c.host);
    // Folds the three outcomes into one text: an error, no proxy, or the proxy's URL.
    std::string text = !got.ok() ? "!" : (*got ? (*got)->String() : "");
    EXPECT_EQ(text, c.want) << c.httpProxy << " " << c.noProxy << " " << c.scheme << "://" << c.host;
  }
  // Under CGI the request's Proxy header could have set HTTP_PROXY: it is not used.
  setenv("HTTP_PROXY", "http://p.test:3128", 1);
  setenv("REQUEST_METHOD", "GET", 1);
  auto cgi = ProxyFromEnvironment("http", "app.test");
  EXPECT_TRUE(cgi.ok() && !*cgi);
  // The environment belongs to the whole process, so tests that run later would otherwise see
  // these values.
  for (const char* k : {"HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "REQUEST_METHOD"}) unsetenv(k);
}

}  // namespace
}  // namespace portreeve::upstream
