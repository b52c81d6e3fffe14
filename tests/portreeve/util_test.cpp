// URL and query handling, the flag set, whole-file reads and the default
// provider's pure operations.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "portreeve/providers/provider.h"
#include "portreeve/util/file.h"
#include "portreeve/util/flagset.h"
#include "portreeve/util/http.h"
#include "portreeve/util/json.h"
#include "portreeve/util/url.h"

namespace {

using namespace portreeve;

// Checks the shared helpers through their public calls, mostly as tables of input and expected
// text. URLs are parsed and printed back, which shows that both the decoded path and its written
// form survive. The flag tests parse into a small holder whose set writes straight into its own
// fields, so each parse needs a fresh one. File reads run against a temporary directory made and
// removed within the test. The rest covers JSON depth, the provider's login URL and parameter
// masking, and header and cookie rules, all in memory.
TEST(URLTest, ParseAndPrintRoundTrip) {
  const char* texts[] = {"https:///", "http://127.0.0.1:8080", "http://u:p@h.example/a%2Fb?x=1#frag",
                         "file:///var/www#/static/", "/relative/path?q", "https://h/p%20q", "mailto:x@y"};
  for (const char* t : texts) {
    auto u = util::ParseURL(t);
    ASSERT_TRUE(u.ok()) << t << ": " << u.error().Text();
    EXPECT_EQ(u->String(), t);
  }
  auto u = util::ParseURL("http://u:p@h.example:81/a%2Fb?x=1#frag");
  EXPECT_EQ(u->Scheme, "http");
  EXPECT_EQ(u->Host, "h.example:81");
  EXPECT_EQ(u->Hostname(), "h.example");
  EXPECT_EQ(u->Port(), "81");
  // Path is decoded, so "%2F" turns into an ordinary slash here; EscapedPath keeps the written
  // form, which is what lets the URL print back unchanged.
  EXPECT_EQ(u->Path, "/a/b");
  EXPECT_EQ(u->EscapedPath(), "/a%2Fb");
  EXPECT_EQ(u->RawQuery, "x=1");
  EXPECT_EQ(u->Fragment, "frag");
  EXPECT_EQ(u->User->username, "u");
  auto f = util::ParseURL("file:///var/www#/static/");
  EXPECT_EQ(f->Path, "/var/www");
  EXPECT_EQ(f->Fragment, "/static/");
  // A missing path stays empty and is not turned into "/".
  EXPECT_EQ(util::ParseURL("http://h")->Path, "");
}

// If a path such as "//evil.example/x" were printed right after "http:", the next parser would
// read evil.example as the host. The printer therefore writes an empty host first: "http:" + "//"
// + "//evil.example/x".
TEST(URLTest, APathBeginningWithTwoSlashesIsNeverPrintedAsAHost) {
  // A raw byte makes the written path unusable, so the path is escaped anew: "//evil.example/%E9".
  for (auto parse : {util::ParseURL, util::ParseRequestURI}) {
    // Only one slash follows the scheme, so there is no host part; "%2F" then decodes to the
    // second slash of the path.
    auto u = parse("http:/%2Fevil.example/\xe9");
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(u->Path, "//evil.example/\xe9");
    EXPECT_EQ(u->String(), "http:////evil.example/%E9");
    // Parsing the printed text again must give the same path and still no host, so the form is
    // stable however often it goes round.
    auto again = parse(u->String());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->Host, "");
    EXPECT_EQ(again->Path, u->Path);
    EXPECT_EQ(again->String(), u->String());
  }
  util::URL built;
  built.Scheme = "http";
  // OmitHost asks for no "//" before the path. It is honoured for "/x", giving "http:/x", but
  // overruled when the path itself begins with two slashes.
  built.OmitHost = true;
  built.Path = "//evil.example/x";
  EXPECT_EQ(built.String(), "http:////evil.example/x");
  built.Path = "/x";
  EXPECT_EQ(built.String(), "http:/x");
}

TEST(URLTest, ParseErrors) {
  const char* bad[] = {"%zz", "http://a b/", ":nope", "http://h:port/", "a\x01"};
  for (const char* t : bad) {
    auto u = util::ParseURL(t);
    EXPECT_FALSE(u.ok()) << t;
    if (!u.ok()) {
      // rfind with position 0 can match only at the start, so this tests for a prefix.
      EXPECT_EQ(u.error().Text().rfind("parse \"", 0), 0u) << u.error().Text();
    }
  }
  EXPECT_EQ(util::ParseURL(":nope").error().Text(), "parse \":nope\": missing protocol scheme");
}

TEST(URLTest, QueryEncodeSortsKeys) {
  util::Values v;
  v.Add("z", "1 2");
  v.Add("a", "x&y");
  v.Add("a", "/");
  // Keys are sorted, but the values of one key keep the order they were added in: "x&y" stays
  // ahead of "/" under "a". A space is written as "+".
  EXPECT_EQ(v.Encode(), "a=x%26y&a=%2F&z=1+2");
  // "%20" comes back out as "+", and "c" without an equals sign is kept with an empty value.
  auto q = util::ParseQuery("b=2&a=1&a=%20&c");
  EXPECT_FALSE(q.err);
  EXPECT_EQ(q.values.Encode(), "a=1&a=+&b=2&c=");
  // A semicolon does not separate pairs; it is an error, as is a broken percent escape.
  EXPECT_TRUE(util::ParseQuery("a=1;b=2").err);
  EXPECT_TRUE(util::ParseQuery("a=%zz").err);
}

// The set keeps the addresses of the fields beside it, so a Flags has to be used where it was
// built: a copy's set would go on writing to the original. Declaring a flag also stores its
// default, which is why b is true after construction.
struct Flags {
  std::string s;
  bool b = false;
  support::Duration d{};
  std::vector<std::string> list;
  util::FlagSet set{"prog"};
  Flags() {
    set.String(&s, "name", "def", "a name");
    set.Bool(&b, "on", true, "a switch");
    set.Duration(&d, "wait", std::chrono::seconds(5), "a wait");
    set.Var(std::make_shared<util::ListValue>(&list), "item", "items");
  }
};

// A path is opened first and judged afterwards, so "opened" is true even for a file that is then
// refused, and false only when the open itself fails.
TEST(ReadFileTest, OnlyRegularFilesWithinTheBound) {
  char tmpl[] = "/tmp/readfile-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::ofstream(dir + "/ten") << "0123456789";
  // A plain open of a fifo for reading waits for a writer, and none comes here, so a read that
  // blocked would hang the test.
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir + "/folder").c_str(), 0700), 0);
  struct {
    std::string name;
    // The bound is inclusive: ten bytes pass with 10 and fail with 9.
    size_t bound;
    bool opened;
    std::string text;  // the content, or the error's text
  } cases[] = {
      {"ten", 10, true, "0123456789"},
      {"ten", 9, true, dir + "/ten: larger than 9 bytes"},
      {"fifo", 1 << 20, true, "read " + dir + "/fifo: not a regular file"},
      {"folder", 1 << 20, true, "read " + dir + "/folder: not a regular file"},
      {"missing", 1 << 20, false, "open " + dir + "/missing: no such file or directory"},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected value, so a call that never sets it fails the check.
    bool opened = !c.opened;
    auto got = util::ReadFile(dir + "/" + c.name, c.bound, &opened);
    EXPECT_EQ(got.ok() ? *got : got.error().Text(), c.text) << c.name;
    EXPECT_EQ(opened, c.opened) << c.name;
  }
  // rmdir works only on an empty directory, so the entries go before the directory that holds
  // them.
  for (const char* n : {"ten", "fifo"}) unlink((dir + "/" + n).c_str());
  rmdir((dir + "/folder").c_str());
  rmdir(dir.c_str());
}

TEST(JSONDepthTest, OutsideDocumentsNestAtMostTheLimit) {
  // Wraps the inner text in that many arrays: depth 2 gives "[[]]".
  auto nested = [](size_t depth, std::string_view inner = "") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
  };
  EXPECT_TRUE(util::ParseJSON(nested(util::kMaxJSONDepth)).ok());
  EXPECT_TRUE(util::ParseJSON(nested(util::kMaxJSONDepth, R"("[[[[{{{{")")).ok());  // brackets in a string
  // One level past the limit shows where the edge lies; 100000 shows that very deep input ends in
  // the same error.
  for (size_t depth : {util::kMaxJSONDepth + 1, size_t(100000)}) {
    auto got = util::ParseJSON(nested(depth));
    ASSERT_FALSE(got.ok()) << depth;
    EXPECT_EQ(got.error().Text(), "the document nests deeper than 512 levels");
  }
}

TEST(FlagSetTest, GoFlagSyntax) {
  Flags f;
  // One dash or two mean the same, and a value follows "=" or comes as the next argument. Parsing
  // stops at "rest", the first argument that is no flag, so the later "-name y" is left over and s
  // stays "x". A repeated list flag appends, and "a,b" is not split.
  ASSERT_FALSE(f.set.Parse({"--name=x", "-on=false", "-wait", "1m", "-item", "a,b", "--item=c", "rest", "-name", "y"}));
  EXPECT_EQ(f.s, "x");
  EXPECT_FALSE(f.b);
  EXPECT_EQ(f.d, std::chrono::minutes(1));
  EXPECT_EQ(f.list, (std::vector<std::string>{"a,b", "c"}));
  EXPECT_EQ(f.set.Args(), (std::vector<std::string>{"rest", "-name", "y"}));
  EXPECT_TRUE(f.set.IsSet("on"));

  Flags g;
  ASSERT_FALSE(g.set.Parse({"-on", "false"}));  // a switch never takes the next argument
  EXPECT_TRUE(g.b);
  EXPECT_EQ(g.set.Args(), (std::vector<std::string>{"false"}));
  EXPECT_FALSE(g.set.IsSet("name"));

  Flags h;
  // "--" ends the flags and is itself dropped, so "-on=false" is not applied and b keeps its
  // default.
  ASSERT_FALSE(h.set.Parse({"-name=def", "--", "-on=false"}));
  EXPECT_TRUE(h.set.IsSet("name"));  // set even with its default value
  EXPECT_TRUE(h.b);
}

TEST(FlagSetTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"-nosuch"}, "flag provided but not defined: -nosuch"},
      {{"-name"}, "flag needs an argument: -name"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-on=maybe"}, "invalid boolean value \"maybe\" for -on: parse error"},
      {{"-wait=soon"}, "invalid value \"soon\" for flag -wait: parse error"},
  };
  for (const auto& c : cases) {
    Flags f;
    auto err = f.set.Parse(c.args);
    EXPECT_EQ(err.Text(), c.err);
  }
  Flags f;
  // "-help" was never declared, yet it yields its own error value, not the one for an unknown
  // flag.
  EXPECT_TRUE(f.set.Parse({"-help"}).Is(util::FlagSet::ErrHelp()));
  EXPECT_NE(f.set.Usage().find("  -name string\n    \ta name (default \"def\")\n"), std::string::npos) << f.set.Usage();
}

TEST(ProviderDataTest, LoginRedirectURL) {
  providers::ProviderData p;
  p.ClientID = "cid";
  p.Scope = "user:info";
  p.ApprovalPrompt = "force";
  auto login = util::ParseURL("https://oauth.example/authorize?scope=extra&client_id=old");
  std::string got = p.GetLoginRedirectURL(*login, "https://app/oauth/callback", "nonce:/x");
  // client_id is replaced ("old" becomes "cid"), while scope is added to: "extra" stays and
  // "user:info" follows it. The parameters come out sorted by key, so the whole text can be
  // compared.
  EXPECT_EQ(got,
            "https://oauth.example/authorize?approval_prompt=force&client_id=cid&redirect_uri=https%3A%2F%2Fapp%2Foauth%2Fcallback"
            "&response_type=code&scope=extra&scope=user%3Ainfo&state=nonce%3A%2Fx");
  EXPECT_EQ(p.GetLoginURL().error().Text(), "no login endpoint was configured");
  EXPECT_EQ(p.GetRedeemURL().error().Text(), "no redeem endpoint was configured");
  p.ConfigLoginURL = util::URL();
  EXPECT_FALSE(p.GetLoginURL().ok());  // an empty URL counts as none
  EXPECT_FALSE(providers::validateToken(p, "", nullptr));
}

// Only the named parameter is cut, to its first three characters plus "...": "1234567" becomes
// "123...". Without that parameter the URL comes back as it was.
TEST(ProviderDataTest, StripParam) {
  EXPECT_EQ(providers::stripParam("access_token", "https://h/v?access_token=1234567&b=2"),
            "https://h/v?access_token=123...&b=2");
  EXPECT_EQ(providers::stripParam("access_token", "https://h/v?b=2"), "https://h/v?b=2");
  EXPECT_EQ(providers::stripParam("access_token", "https://h/v"), "https://h/v");
}

TEST(HeaderTest, CookiesAndCanonicalKeys) {
  util::Header h;
  h.Add("x-forwarded-user", "a");
  EXPECT_EQ(h.Get("X-FORWARDED-USER"), "a");
  EXPECT_EQ(h.Map().begin()->first, "X-Forwarded-User");
  h.Add("Cookie", "a=1; _p=\"q\"; bad name=2;b=");
  auto cs = util::ReadCookies(h);
  // Four pairs go in and three come out: "bad name" has a blank in its name and is dropped, while
  // "b=" with an empty value counts. The quotes around q are not part of the value.
  ASSERT_EQ(cs.size(), 3u);
  EXPECT_EQ(cs[1].Value, "q");
  util::Cookie c;
  c.Name = "_p";
  c.Value = "v|1|s=";
  c.Path = "/";
  c.Domain = "h.example";
  c.HttpOnly = c.Secure = true;
  c.SameSiteMode = util::SameSite::Lax;
  // The epoch itself is a real expiry date and must be printed, not treated as unset.
  c.Expires = std::chrono::system_clock::time_point(std::chrono::seconds(0));
  EXPECT_EQ(c.String(), "_p=v|1|s=; Path=/; Domain=h.example; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; Secure; SameSite=Lax");
  EXPECT_TRUE(util::ValidCookieName("_portreeve"));
  EXPECT_FALSE(util::ValidCookieName("a b"));
  EXPECT_FALSE(util::ValidCookieName("a;"));
  EXPECT_FALSE(util::ValidCookieName(""));
}

TEST(HeaderTest, EverySpellingOfAKeyFindsTheSameField) {
  // Each row: a spelling used to set the field, another to find it, and the key it is kept under.
  const struct {
    const char* set;
    const char* find;
    const char* key;
  } rows[] = {
      {"Content-Type", "content-type", "Content-Type"},
      {"content-type", "Content-Type", "Content-Type"},
      {"CONTENT-TYPE", "cOnTeNt-TyPe", "Content-Type"},
      {"x-a-b", "X-A-B", "X-A-B"},
      {"Www-Authenticate", "WWW-Authenticate", "Www-Authenticate"},
      {"X Y", "X Y", "X Y"},      // not a token: kept as given
      {"x y", "x y", "x y"},
      {"Ab\xe9", "Ab\xe9", "Ab\xe9"},
  };
  // Set uses one spelling and Add the other; if they counted as different keys, the map would hold
  // two fields instead of one with both values. The later Set replaces both, and Del under the
  // second spelling removes what the first one finds.
  for (const auto& r : rows) {
    util::Header h;
    h.Set(r.set, "1");
    h.Add(r.find, "2");
    EXPECT_EQ(h.Map().size(), 1u) << r.set;
    EXPECT_EQ(h.Map().begin()->first, r.key) << r.set;
    ASSERT_NE(h.Values(r.set), nullptr) << r.set;
    EXPECT_EQ(*h.Values(r.set), (std::vector<std::string>{"1", "2"})) << r.set;
    h.Set(r.find, "3");
    EXPECT_EQ(h.Get(r.set), "3") << r.set;
    EXPECT_TRUE(h.Has(r.find)) << r.set;
    h.Del(r.find);
    EXPECT_FALSE(h.Has(r.set)) << r.set;
  }
  // A key with a blank is not a token, so its letter case is left alone and "x y" is a different
  // field.
  util::Header h;
  h.Set("X Y", "kept");
  EXPECT_FALSE(h.Has("x y"));
}

// The first "_p" has a backslash in its value and is passed over without spoiling the cookies
// around it. The search goes on into the second Cookie line, where "q" comes before "second" and
// wins.
TEST(HeaderTest, GetCookieFindsTheFirstWellFormedCookieOfThatName) {
  util::Request r;
  r.Hdr.Add("Cookie", "a=1; _p=bad\\value; b=2");
  r.Hdr.Add("cookie", "_p=\"q\"; _p=second");
  auto c = r.GetCookie("_p");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Name, "_p");
  EXPECT_EQ(c->Value, "q");
  EXPECT_EQ(r.GetCookie("b")->Value, "2");
  EXPECT_FALSE(r.GetCookie("c").has_value());
  EXPECT_FALSE(r.GetCookie("").has_value());
}

}  // namespace
