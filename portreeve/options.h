// The proxy's settings record, the table that ties each field to its flag, configuration key and
// environment variable, and resolution from the three sources (command line, then environment,
// then the TOML file, then the flag default). The table is the single description used for flag
// registration, resolution, the environment and the usage text.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <re2/re2.h>

#include "portreeve/providers/provider.h"
#include "portreeve/util/flagset.h"
#include "portreeve/util/url.h"
#include "support/duration.h"
#include "support/error.h"

namespace portreeve {

// Hash algorithm and key of the request signature.
struct SignatureData {
  std::string hash;  // "md5", "sha1", "sha224", "sha256", "sha384", "sha512"
  std::string key;
};

struct Options {
  std::string ProxyPrefix;
  bool ProxyWebSockets = false;
  std::string HttpAddress;
  std::string HttpsAddress;
  std::string DebugAddress;
  support::Duration UpstreamFlush{};
  std::string RedirectURL;
  std::string ClientID;
  std::string ClientSecret;
  std::string ClientSecretFile;
  std::string TLSCertFile;
  std::string TLSKeyFile;
  std::string TLSClientCAFile;
  std::string AuthenticatedEmailsFile;
  std::vector<std::string> EmailDomains;
  std::string HtpasswdFile;
  bool DisplayHtpasswdForm = false;
  std::string CustomTemplatesDir;
  std::string Footer;
  std::string VerdaneSAR;
  std::string VerdaneSARByHost;
  std::string VerdaneReviewURL;
  std::vector<std::string> VerdaneCAs;
  std::string VerdaneServiceAccount;
  std::string VerdaneDelegateURLs;
  std::string CookieName;
  std::string CookieSecret;
  std::string CookieSecretFile;
  std::string CookieDomain;
  support::Duration CookieExpire{};
  support::Duration CookieRefresh{};
  bool CookieSecure = false;
  bool CookieHttpOnly = false;
  std::string CookieSameSite;
  std::vector<std::string> Upstreams;
  std::vector<std::string> BypassAuthExceptRegex;
  std::vector<std::string> BypassAuthRegex;
  std::vector<std::string> SkipAuthRegex;
  bool PassBasicAuth = false;
  std::string BasicAuthPassword;
  bool PassAccessToken = false;
  bool PassUserBearerToken = false;
  bool PassHostHeader = false;
  bool SkipProviderButton = false;
  bool PassUserHeaders = false;
  bool SSLInsecureSkipVerify = false;
  bool SetXAuthRequest = false;
  bool SkipAuthPreflight = false;
  std::string Provider;
  std::string LoginURL;
  std::string RedeemURL;
  std::string ProfileURL;
  std::string ValidateURL;
  std::string Scope;
  std::string ApprovalPrompt;
  bool RequestLogging = false;
  std::string SignatureKey;
  std::vector<std::string> UpstreamCAs;
  std::string LogoutRedirectURL;
  support::Duration Timeout{};

  // Derived by Validate; no source fills them.
  std::optional<util::URL> redirectURL;
  std::vector<util::URL> proxyURLs;
  std::vector<std::shared_ptr<const re2::RE2>> CompiledAuthRegex;
  std::vector<std::shared_ptr<const re2::RE2>> CompiledSkipRegex;
  std::shared_ptr<providers::PlatformProvider> provider;
  std::optional<SignatureData> signatureData;
};

enum class OptionKind { Text, Switch, Duration, List };

using OptionMember = std::variant<std::string Options::*, bool Options::*, support::Duration Options::*,
                                  std::vector<std::string> Options::*>;

struct OptionField {
  const char* field;   // "CookieExpire"
  const char* flag;    // "cookie-expire"
  const char* key;     // "cookie_expire"
  const char* env;     // "PORTREEVE_COOKIE_EXPIRE" or ""
  OptionMember member;
  const char* def;     // default in flag syntax ("168h", "true", "")
  const char* usage;
};

// The fields in record order.
const std::vector<OptionField>& OptionTable();
OptionKind KindOf(const OptionField& f);

// Registers one flag per table row on flags, writing into target (whose fields get the defaults).
void RegisterOptionFlags(util::FlagSet& flags, Options& target);

// One configuration value as the TOML reader gives it (the environment gives only texts).
struct EnvValue {
  enum class Type { String, Bool, Integer, Float, Array, Table, Date, Time, DateTime };
  Type type = Type::String;
  std::string text;  // the string itself, or the printed form of other types
  bool b = false;
  int64_t i = 0;
  double f = 0;
  std::vector<EnvValue> items;  // array elements
};

// The configuration file's top-level keys, then the environment values on top.
class EnvOptions {
 public:
  // Reads a TOML file into the map.
  support::Error LoadFile(const std::string& path);
  // Same for TOML text (tests).
  support::Error LoadText(std::string_view text, const std::string& sourceName);
  // For every table row with an environment variable that is set and not empty, stores its text
  // under the row's key, replacing a file value.
  void LoadEnvForStruct();
  void SetText(const std::string& key, const std::string& value);
  const EnvValue* Find(const std::string& key) const;

 private:
  std::map<std::string, EnvValue> m_;
};

// Resolves every field of out: the flag's value when it stood on the command line, else the
// map's value for the key, else the flag default (already in flagValues). A value that cannot
// be converted gives the error text "Resolve failed to coerce value ... for field ... - cause".
support::Error ResolveOptions(Options& out, const Options& flagValues, const util::FlagSet& flags, const EnvOptions& env);

// The cookie key bytes of a cookie secret (base64-decoded when it decodes as URL-safe base64).
std::string secretBytes(const std::string& secret);

// Checks every setting and fills the derived fields. The error's text is the provider's own
// defaults error, or "Invalid configuration:" with one indented line per problem.
support::Error Validate(Options& o, const std::shared_ptr<providers::PlatformProvider>& provider);

}  // namespace portreeve
