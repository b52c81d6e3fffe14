// Option resolution (command line over environment over file over default, with the value
// conversions of the file) and option validation (messages, their order, derived fields).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "portreeve/handler.h"
#include "portreeve/options.h"
#include "portreeve/providers/verdane/verdane.h"

namespace {

using namespace portreeve;

// Keeps both outputs of ResolveOptions: the value cases read opts, while the failure cases read
// err alone.
struct Resolved {
  Options opts;
  support::Error err;
};

// Runs the whole chain for one test: arguments into flagValues, TOML text and then environment
// into one EnvOptions, and ResolveOptions to merge them. The checks inside are EXPECT, since a
// gtest ASSERT returns without a value and so does not compile in a function that returns a
// struct. Arguments or TOML that do not parse therefore fail the test here but do not stop it.
Resolved resolve(const std::vector<std::string>& args, const std::string& toml,
                 const std::vector<std::pair<std::string, std::string>>& env = {}) {
  util::FlagSet flags("portreeve");
  // Flags write into this separate object, not into the result. ResolveOptions also gets the
  // FlagSet, because a flag given with its default value has to be told apart from one not given.
  Options flagValues;
  RegisterOptionFlags(flags, flagValues);
  EXPECT_FALSE(flags.Parse(args));
  EnvOptions e;
  EXPECT_FALSE(e.LoadText(toml, "test.toml"));
  // The variables exist in the process just long enough for LoadEnvForStruct to read them.
  // Removing them afterwards keeps one call's environment out of the next call and out of later
  // tests.
  for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
  e.LoadEnvForStruct();
  for (const auto& [k, v] : env) unsetenv(k.c_str());
  Resolved r;
  r.err = ResolveOptions(r.opts, flagValues, flags, e);
  return r;
}

// No argument, an empty file and no added variable, so what remains is the defaults. The real
// process environment is still read, so a PORTREEVE_ variable exported by the calling shell can
// change the outcome.
TEST(OptionsTest, Defaults) {
  auto r = resolve({}, "");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.opts.ProxyPrefix, "/oauth");
  EXPECT_TRUE(r.opts.ProxyWebSockets);
  EXPECT_EQ(r.opts.HttpAddress, "127.0.0.1:4180");
  EXPECT_EQ(r.opts.HttpsAddress, ":8443");
  EXPECT_EQ(r.opts.UpstreamFlush, std::chrono::milliseconds(5));
  EXPECT_EQ(r.opts.CookieName, "_portreeve");
  EXPECT_EQ(r.opts.CookieExpire, std::chrono::hours(168));
  EXPECT_EQ(r.opts.Timeout, std::chrono::seconds(30));
  EXPECT_EQ(r.opts.Provider, "verdane");
  EXPECT_EQ(r.opts.ApprovalPrompt, "force");
  EXPECT_TRUE(r.opts.CookieSecure && r.opts.CookieHttpOnly && r.opts.PassBasicAuth && r.opts.PassHostHeader);
  EXPECT_TRUE(r.opts.Upstreams.empty());
  // Pins the number of options: adding or removing one fails here until the count is changed along
  // with it.
  EXPECT_EQ(OptionTable().size(), 60u);
}

TEST(OptionsTest, Precedence) {
  // Both spellings of a key are used on purpose: cookie_expire with an underscore and proxy-prefix
  // with a hyphen reach their fields alike.
  const std::string file = "cookie_expire = \"2h\"\ncookie_secure = false\nproxy-prefix = \"/p\"\n";
  auto fileOnly = resolve({}, file);
  EXPECT_EQ(fileOnly.opts.CookieExpire, std::chrono::hours(2));
  EXPECT_FALSE(fileOnly.opts.CookieSecure);
  EXPECT_EQ(fileOnly.opts.ProxyPrefix, "/p");
  auto envWins = resolve({}, file, {{"PORTREEVE_COOKIE_EXPIRE", "1h"}});
  EXPECT_EQ(envWins.opts.CookieExpire, std::chrono::hours(1));
  // With all three sources set, the file says 2h, the environment 1h and the flag 30m, and the
  // flag's 30 minutes win.
  auto flagWins = resolve({"-cookie-expire=30m", "-cookie-secure=true"}, file, {{"PORTREEVE_COOKIE_EXPIRE", "1h"}});
  EXPECT_EQ(flagWins.opts.CookieExpire, std::chrono::minutes(30));
  EXPECT_TRUE(flagWins.opts.CookieSecure);  // given with its default value, it still hides the file
  // An environment variable that is set but empty counts as not given, so the file's 2h stays.
  auto emptyEnv = resolve({}, file, {{"PORTREEVE_COOKIE_EXPIRE", ""}});
  EXPECT_EQ(emptyEnv.opts.CookieExpire, std::chrono::hours(2));
}

TEST(OptionsTest, FileConversions) {
  struct Case {
    std::string toml;
    std::function<void(const Options&)> check;
  };
  // A bare integer for a duration is milliseconds, so 3600 means 3.6 seconds and not an hour.
  // Booleans take numbers, where 2 is true, and short words such as "T". A string for a list is
  // split at commas, while an array keeps its elements as they are, the empty one included, which
  // gives 3. A plain number for a list leaves it empty without an error, a number for a string
  // becomes its text, and an unknown key is ignored.
  const Case cases[] = {
      {"cookie_expire = 3600", [](const Options& o) { EXPECT_EQ(o.CookieExpire, std::chrono::milliseconds(3600)); }},
      {"pass_basic_auth = 0", [](const Options& o) { EXPECT_FALSE(o.PassBasicAuth); }},
      {"pass_access_token = 2", [](const Options& o) { EXPECT_TRUE(o.PassAccessToken); }},
      {"pass_access_token = \"T\"", [](const Options& o) { EXPECT_TRUE(o.PassAccessToken); }},
      {"upstreams = \"http://a/,http://b/\"", [](const Options& o) { EXPECT_EQ(o.Upstreams.size(), 2u); }},
      {"upstreams = [\"http://a/\", \"http://b/\", \"\"]", [](const Options& o) { EXPECT_EQ(o.Upstreams.size(), 3u); }},
      {"upstreams = 7", [](const Options& o) { EXPECT_TRUE(o.Upstreams.empty()); }},
      {"footer = 12", [](const Options& o) { EXPECT_EQ(o.Footer, "12"); }},
      {"unknown_key = 1", [](const Options& o) { EXPECT_EQ(o.Footer, ""); }},
  };
  for (const auto& c : cases) {
    auto r = resolve({}, c.toml);
    ASSERT_FALSE(r.err) << c.toml << ": " << r.err.Text();
    c.check(r.opts);
  }
  // A comma does not split a value on the command line: this gives one upstream, where the same
  // text in the file gives two.
  auto one = resolve({"-upstream", "http://a/,http://b/"}, "");
  EXPECT_EQ(one.opts.Upstreams.size(), 1u);

  // The parentheses hold the zero value of the type and not the default: PassBasicAuth defaults to
  // true but shows false, and CookieExpire defaults to 168h but shows 0s. The large integer is
  // past what a signed 64-bit count of nanoseconds can hold, about 9223372036854 milliseconds, and
  // is refused instead of wrapping round.
  const std::pair<std::string, std::string> failures[] = {
      {"pass_basic_auth = \"yes\"",
       "Resolve failed to coerce value yes (false) for field PassBasicAuth - strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {"pass_basic_auth = 1.5", "Resolve failed to coerce value 1.5 (false) for field PassBasicAuth - invalid bool value type float64"},
      {"cookie_expire = 1.5", "Resolve failed to coerce value 1.5 (0s) for field CookieExpire - invalid time.Duration value type float64"},
      {"cookie_expire = \"soon\"", "Resolve failed to coerce value soon (0s) for field CookieExpire - time: invalid duration \"soon\""},
      {"cookie_expire = 666666666666619",
       "Resolve failed to coerce value 666666666666619 (0s) for field CookieExpire - duration of 666666666666619 milliseconds out of range"},
      {"upstreams = [\"a\", 1]", "Resolve failed to coerce value [a 1] ([]) for field Upstreams - invalid list element type int64"},
  };
  for (const auto& [toml, want] : failures) {
    auto r = resolve({}, toml);
    EXPECT_EQ(r.err.Text(), want);
  }
  // Broken syntax is reported by LoadText, before resolution begins. The test calls it directly
  // because resolve() expects loading to succeed.
  EnvOptions bad;
  EXPECT_TRUE(bad.LoadText("x = = 1", "bad.toml"));
}

// The smallest configuration that validates. Its cookie secret has 16 characters but decodes as
// base64 to 12 bytes. That passes only while neither cookie refresh nor access token passing is
// on, so a test that turns one on must also choose its secret.
Options validBase() {
  auto r = resolve({"-upstream=http://127.0.0.1:8080", "-cookie-secret=0123456789abcdef", "-client-id=a",
                    "-client-secret=b"},
                   "");
  return r.opts;
}

// Returns the message text, "" when the options are valid. Validate also writes derived fields
// into o, so callers look at the same object afterwards. QM_SOURCE_DIR must be set in the
// environment, and newPlatformProvider must return a VerdaneProvider for the cast to give a usable
// pointer.
std::string validate(Options& o) {
  auto provider = newPlatformProvider();
  // validation builds the platform provider's cluster client; this cluster never answers
  std::dynamic_pointer_cast<providers::verdane::VerdaneProvider>(provider)->KubeClientOptions.RemoteKubeConfigFile =
      std::string(std::getenv("QM_SOURCE_DIR")) + "/tests/verdane/unreachable.kubeconfig";
  auto err = Validate(o, provider);
  return err.Text();
}

TEST(ValidateTest, ValidConfigurationDerivesFields) {
  Options o = validBase();
  o.SkipAuthRegex = {"^/public"};
  // Nothing follows the colon: the form is still accepted and gives the hash sha256 with an empty
  // key.
  o.SignatureKey = "sha256:";
  ASSERT_EQ(validate(o), "");
  ASSERT_EQ(o.proxyURLs.size(), 1u);
  // The upstream was given without a path and gets "/".
  EXPECT_EQ(o.proxyURLs[0].Path, "/");
  // Without a redirect-url the result has the scheme https, an empty host and the path "/".
  EXPECT_EQ(o.redirectURL->String(), "https:///");
  EXPECT_EQ(o.EmailDomains, std::vector<std::string>{"*"});
  EXPECT_EQ(o.Scope, "user:info user:check-access");
  ASSERT_TRUE(o.signatureData);
  EXPECT_EQ(o.signatureData->hash, "sha256");
  EXPECT_EQ(o.signatureData->key, "");
  EXPECT_EQ(o.CompiledSkipRegex.size(), 1u);
  EXPECT_TRUE(o.provider);
}

// Without a domain list the validator normally fills in "*". With an e-mails file it must leave
// the list empty, or the wildcard would admit everybody and the file would decide nothing.
TEST(ValidateTest, EmailsFileAloneDecides) {
  Options o = validBase();
  o.AuthenticatedEmailsFile = "/some/file";
  ASSERT_EQ(validate(o), "");
  EXPECT_TRUE(o.EmailDomains.empty());
}

TEST(ValidateTest, MessagesInOrder) {
  auto r = resolve({"-redirect-url=%zz", "-client-id=a", "-client-secret=b"}, "");
  // Compared whole, which fixes the heading line and the two-space indent as well. In "%zz" the z
  // is not a hex digit, so the escape cannot be parsed.
  EXPECT_EQ(validate(r.opts),
            "Invalid configuration:\n  missing setting: upstream\n  missing setting: cookie-secret\n"
            "  error parsing redirect-url=\"%zz\" parse \"%zz\": invalid URL escape \"%zz\"");

  // The settings below break many rules at once, to show that validation collects its messages and
  // does not stop at the first. The unreadable secret file gives two of them, since the secret
  // then stays empty.
  Options o = validBase();
  o.CookieSecretFile = "/nonexistent/secret";
  o.CookieSecret = "";
  o.BypassAuthExceptRegex = {"("};
  o.SkipAuthRegex = {"^/a"};
  // Equal values are refused: refresh has to be strictly shorter than expiry. A refresh above zero
  // also brings in the check of the secret's length.
  o.CookieRefresh = o.CookieExpire;
  o.TLSClientCAFile = "/ca.pem";
  o.CookieSameSite = "Lax";
  o.SignatureKey = "sha256:a:b";
  o.CookieName = "bad name";
  o.LoginURL = "%zz";
  std::string got = validate(o);
  const char* want[] = {"cannot read cookie-secret-file:",
                        "missing setting: cookie-secret",
                        "error: cannot set -skip-auth-regex and -bypass-auth-except-for together",
                        "error compiling regex=\"(\"",
                        "cookie_secret must be 16, 24, or 32 bytes",
                        "cookie_refresh (168h0m0s) must be less than cookie_expire (168h0m0s)",
                        "tls-client-ca requires tls-key-file or tls-cert-file",
                        "cookie_samesite (\"Lax\") must be one of ['', 'lax', 'strict', 'none']",
                        "invalid signature hash:key spec",
                        "invalid cookie name: \"bad name\"",
                        "error parsing login-url=\"%zz\""};
  // Each search starts just past the previous hit, so a message that comes too early is not found.
  // Other messages may stand in between. The leading newline and indent tie a match to the start
  // of a line.
  size_t pos = 0;
  for (const char* w : want) {
    size_t at = got.find(std::string("\n  ") + w, pos);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << w << "\n" << got;
    pos = at + 1;
  }
}

TEST(ValidateTest, SecretBytesAndKeyLength) {
  // 22 characters of 6 bits are 132 bits, which is 16 whole bytes with 4 bits left over.
  EXPECT_EQ(secretBytes("AAAAAAAAAAAAAAAAAAAAAA").size(), 16u);   // 22 URL-safe characters
  EXPECT_EQ(secretBytes("abcdefghijklmnop").size(), 12u);         // decodes to 12 bytes
  EXPECT_EQ(secretBytes("abcdefghijklmnop\n"), "abcdefghijklmnop\n");  // padded text does not decode
  // "+" and "/" do not belong to the URL-safe alphabet, so these 44 characters come back as they
  // are and are not decoded to 32 bytes.
  std::string std44 = "q+/0123456789abcdefghijklmnopqrstuvwxyzABCD=";
  EXPECT_EQ(secretBytes(std44), std44);
  EXPECT_EQ(secretBytes("AAAAAAAAAAAAAAAAAAAAAAA").size(), 20u);  // 17 bytes padded to 20

  Options o = validBase();
  o.CookieSecret = "abcdefghijklmnop";
  // Turning on refresh is what makes the key length matter here: 16 characters decode to 12 bytes,
  // which is none of 16, 24 or 32.
  o.CookieRefresh = std::chrono::hours(1);
  EXPECT_NE(validate(o).find("but is 12 bytes. note: cookie secret was base64 decoded"), std::string::npos);
  std::string file = ::testing::TempDir() + "/secret17";
  // The newline is written on purpose: it is kept as part of the secret, so 16 letters make 17
  // bytes.
  std::ofstream(file) << "abcdefghijklmnop\n";
  Options p = validBase();
  p.CookieSecretFile = file;
  // Passing the access token requires a valid key length just as refresh does. The 17 reported
  // below also shows that the file's content was used instead of the secret set by validBase.
  p.PassAccessToken = true;
  std::string got = validate(p);
  // The size test comes first so that the subtraction cannot wrap round on a short message. The
  // text must end at "bytes.", because the note about decoding belongs only to secrets that were
  // decoded.
  EXPECT_TRUE(got.size() > 16 && got.substr(got.size() - 16) == "but is 17 bytes.") << got;
  EXPECT_EQ(got.find("note:"), std::string::npos);
}

TEST(ValidateTest, SignatureAndCookieNames) {
  const std::pair<std::string, std::string> keys[] = {
      {"s3cr3tk3y", "invalid signature hash:key spec"},
      {"md4:s3cr3tk3y", "unsupported signature hash algorithm: md4"},
      {"sha512:s3cr3tk3y", ""},
  };
  // A value without a colon is taken as malformed, and its message must not repeat it, since the
  // whole value may be the key. An unknown algorithm is named in the message, but the part after
  // the colon is not.
  for (const auto& [key, msg] : keys) {
    Options o = validBase();
    o.SignatureKey = key;
    std::string got = validate(o);
    if (msg.empty()) {
      EXPECT_EQ(got, "") << key;
    } else {
      EXPECT_NE(got.find(msg), std::string::npos) << key << ": " << got;
      EXPECT_EQ(got.find("s3cr3tk3y"), std::string::npos);  // never shows the key
    }
  }
  for (const char* name : {"a;b", "a,b", "", "a b"}) {
    Options o = validBase();
    o.CookieName = name;
    EXPECT_NE(validate(o).find("invalid cookie name"), std::string::npos) << name;
  }
}

TEST(ValidateTest, BypassListsAndPrefixExpression) {
  Options o = validBase();
  o.BypassAuthRegex = {"^/b"};
  o.SkipAuthRegex = {"^/s", "("};
  // "(" does not compile, so an empty result shows that SkipAuthRegex was never compiled once
  // BypassAuthRegex is set.
  ASSERT_EQ(validate(o), "");  // only the replacing list is compiled
  ASSERT_EQ(o.CompiledSkipRegex.size(), 1u);
  EXPECT_EQ(o.CompiledSkipRegex[0]->pattern(), "^/b");

  Options e = validBase();
  e.BypassAuthExceptRegex = {"^/private"};
  ASSERT_EQ(validate(e), "");
  // The list holds the configured expression and then one built from the proxy prefix, which keeps
  // the login paths away from the upstream.
  ASSERT_EQ(e.CompiledAuthRegex.size(), 2u);
  EXPECT_EQ(e.CompiledAuthRegex[1]->pattern(), "/oauth*");
  // In "/oauth*" the star applies to the "h" alone, so zero or more of them match and "/oaut" is
  // enough. PartialMatch also finds it in the middle of a path.
  EXPECT_TRUE(re2::RE2::PartialMatch("/oaut", *e.CompiledAuthRegex[1]));
}

}  // namespace
