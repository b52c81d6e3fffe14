/*
 * Fills an Options structure from command-line flags, environment variables and TOML text, all
 * driven by one table of fields. RegisterOptionFlags binds each row to a flag, EnvOptions collects
 * file and environment values by key, and ResolveOptions then picks a source for each field. The
 * flags must be parsed and the EnvOptions loaded before ResolveOptions runs. Values keep their
 * TOML type until coerce converts them to the type of the field.
 */
#include "portreeve/options.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "portreeve/util/file.h"
#include "support/quote.h"
#include "support/text.h"

namespace portreeve {

// Takes the printed field name and the member pointer from the same token, so the name in an error
// can't drift from the member it is about.
#define PR_OPT(field, flag, key, env, def, usage) \
  OptionField { #field, flag, key, env, OptionMember(&Options::field), def, usage }

// Built once, on the first call, and shared by registration, environment loading and resolving. A
// new option needs a member in Options and one row here; those three passes then pick it up. An
// empty env column means the option is not read from the environment, as with https-address, which
// can still come from a flag or a file.
const std::vector<OptionField>& OptionTable() {
  static const std::vector<OptionField> table = {
      PR_OPT(ProxyPrefix, "proxy-prefix", "proxy-prefix", "", "/oauth", "the url root path that this proxy should be nested under (e.g. /<oauth2>/sign_in)"),
      PR_OPT(ProxyWebSockets, "proxy-websockets", "proxy_websockets", "", "true", "enables WebSocket proxying"),
      PR_OPT(HttpAddress, "http-address", "http_address", "", "127.0.0.1:4180", "[http://]<addr>:<port> or unix://<path> to listen on for HTTP clients"),
      PR_OPT(HttpsAddress, "https-address", "https_address", "", ":8443", "<addr>:<port> to listen on for HTTPS clients"),
      PR_OPT(DebugAddress, "debug-address", "debug_address", "", "", "[http://]<addr>:<port> to listen on for debug and requests"),
      PR_OPT(UpstreamFlush, "upstream-flush", "upstream_flush", "", "5ms", "force flush upstream responses after this duration (useful for streaming responses). 0 to never force flush."),
      PR_OPT(RedirectURL, "redirect-url", "redirect_url", "", "", "the OAuth Redirect URL. ie: \"https://internalapp.yourcompany.com/oauth/callback\""),
      PR_OPT(ClientID, "client-id", "client_id", "PORTREEVE_CLIENT_ID", "", "the OAuth Client ID: ie: \"123456.apps.googleusercontent.com\""),
      PR_OPT(ClientSecret, "client-secret", "client_secret", "PORTREEVE_CLIENT_SECRET", "", "the OAuth Client Secret"),
      PR_OPT(ClientSecretFile, "client-secret-file", "client_secret_file", "PORTREEVE_CLIENT_SECRET_FILE", "", "a file containing the client-secret"),
      PR_OPT(TLSCertFile, "tls-cert", "tls_cert_file", "", "", "path to certificate file"),
      PR_OPT(TLSKeyFile, "tls-key", "tls_key_file", "", "", "path to private key file"),
      PR_OPT(TLSClientCAFile, "tls-client-ca", "tls_client_ca", "", "", "path to a CA file for admitting client certificates."),
      PR_OPT(AuthenticatedEmailsFile, "authenticated-emails-file", "authenticated_emails_file", "", "", "authenticate against emails via file (one per line)"),
      PR_OPT(EmailDomains, "email-domain", "email_domains", "", "", "authenticate emails with the specified domain (may be given multiple times). Use * to authenticate any email"),
      PR_OPT(HtpasswdFile, "htpasswd-file", "htpasswd_file", "", "", "additionally authenticate against a htpasswd file. Entries must be created with \"htpasswd -s\" for SHA password hashes or \"htpasswd -B\" for bcrypt hashes"),
      PR_OPT(DisplayHtpasswdForm, "display-htpasswd-form", "display_htpasswd_form", "", "true", "display username / password login form if an htpasswd file is provided"),
      PR_OPT(CustomTemplatesDir, "custom-templates-dir", "custom_templates_dir", "", "", "path to custom html templates"),
      PR_OPT(Footer, "footer", "footer", "", "", "custom footer string. Use \"-\" to disable default footer."),
      PR_OPT(VerdaneSAR, "verdane-sar", "verdane_sar", "", "", "require this encoded subject access review to authorize (may be a JSON list)."),
      PR_OPT(VerdaneSARByHost, "verdane-sar-by-host", "verdane_sar_by_host", "", "", "require this encoded subject access review to authorize (must be a JSON array)."),
      PR_OPT(VerdaneReviewURL, "verdane-review-url", "verdane_review_url", "", "", "Permission check endpoint (defaults to the subject access review endpoint)"),
      PR_OPT(VerdaneCAs, "verdane-ca", "verdane_ca", "", "", "paths to CA roots for the Verdane API (may be given multiple times, defaults to /var/run/secrets/kubernetes.io/serviceaccount/ca.crt)."),
      PR_OPT(VerdaneServiceAccount, "verdane-service-account", "verdane_service_account", "", "", "an optional name of a service account to act as the OAuth client"),
      PR_OPT(VerdaneDelegateURLs, "verdane-delegate-urls", "verdane_delegate_urls", "", "", "If set, perform delegated authorization against the Verdane API server. Value is a JSON map of path prefixes to v1beta1.ResourceAttribute records that must be granted to the user to continue. E.g. {\"/\":{\"resource\":\"pods\",\"namespace\":\"default\",\"name\":\"test\"}} only allows users who can see the pod test in namespace default."),
      PR_OPT(CookieName, "cookie-name", "cookie_name", "PORTREEVE_COOKIE_NAME", "_portreeve", "the name of the cookie that the proxy creates"),
      PR_OPT(CookieSecret, "cookie-secret", "cookie_secret", "PORTREEVE_COOKIE_SECRET", "", "the seed string for secure cookies (optionally base64 encoded)"),
      PR_OPT(CookieSecretFile, "cookie-secret-file", "cookie_secret_file", "PORTREEVE_COOKIE_SECRET_FILE", "", "a file containing a cookie-secret"),
      PR_OPT(CookieDomain, "cookie-domain", "cookie_domain", "PORTREEVE_COOKIE_DOMAIN", "", "an optional cookie domain to force cookies to (ie: .yourcompany.com)*"),
      PR_OPT(CookieExpire, "cookie-expire", "cookie_expire", "PORTREEVE_COOKIE_EXPIRE", "168h", "expire timeframe for cookie"),
      PR_OPT(CookieRefresh, "cookie-refresh", "cookie_refresh", "PORTREEVE_COOKIE_REFRESH", "0", "refresh the cookie after this duration; 0 to disable"),
      PR_OPT(CookieSecure, "cookie-secure", "cookie_secure", "", "true", "set secure (HTTPS) cookie flag"),
      PR_OPT(CookieHttpOnly, "cookie-httponly", "cookie_httponly", "", "true", "set HttpOnly cookie flag"),
      PR_OPT(CookieSameSite, "cookie-samesite", "cookie_samesite", "PORTREEVE_COOKIE_SAMESITE", "", "set SameSite cookie attribute (ie: \"lax\", \"strict\", \"none\", or \"\"). "),
      PR_OPT(Upstreams, "upstream", "upstreams", "", "", "the http url(s) of the upstream endpoint or file:// paths for static files. Routing is based on the path"),
      PR_OPT(BypassAuthExceptRegex, "bypass-auth-except-for", "bypass_auth_except_for", "", "", "provide authentication ONLY for request paths under proxy-prefix and those that match the given regex (may be given multiple times). Cannot be set with -skip-auth-regex/-bypass-auth-for"),
      PR_OPT(BypassAuthRegex, "bypass-auth-for", "bypass_auth_for", "", "", "alias for skip-auth-regex"),
      PR_OPT(SkipAuthRegex, "skip-auth-regex", "skip_auth_regex", "", "", "bypass authentication for request paths that match (may be given multiple times). Cannot be set with -bypass-auth-except-for. Alias for -bypass-auth-for"),
      PR_OPT(PassBasicAuth, "pass-basic-auth", "pass_basic_auth", "", "true", "pass HTTP Basic Auth, X-Forwarded-User and X-Forwarded-Email information to upstream"),
      PR_OPT(BasicAuthPassword, "basic-auth-password", "basic_auth_password", "", "", "the password to set when passing the HTTP Basic Auth header"),
      PR_OPT(PassAccessToken, "pass-access-token", "pass_access_token", "", "false", "pass OAuth access_token to upstream via X-Forwarded-Access-Token header"),
      PR_OPT(PassUserBearerToken, "pass-user-bearer-token", "pass_user_bearer_token", "", "false", "pass OAuth access token received from the client to upstream via X-Forwarded-Access-Token header"),
      PR_OPT(PassHostHeader, "pass-host-header", "pass_host_header", "", "true", "pass the request Host Header to upstream"),
      PR_OPT(SkipProviderButton, "skip-provider-button", "skip_provider_button", "", "false", "will skip sign-in-page to directly reach the next step: oauth/start"),
      PR_OPT(PassUserHeaders, "pass-user-headers", "pass_user_headers", "", "true", "pass X-Forwarded-User and X-Forwarded-Email information to upstream"),
      PR_OPT(SSLInsecureSkipVerify, "ssl-insecure-skip-verify", "ssl_insecure_skip_verify", "", "false", "skip validation of certificates presented when using HTTPS"),
      PR_OPT(SetXAuthRequest, "set-xauthrequest", "set_xauthrequest", "", "false", "set X-Auth-Request-User and X-Auth-Request-Email response headers (useful in Nginx auth_request mode)"),
      PR_OPT(SkipAuthPreflight, "skip-auth-preflight", "skip_auth_preflight", "", "false", "will skip authentication for OPTIONS requests"),
      PR_OPT(Provider, "provider", "provider", "", "verdane", "OAuth provider"),
      PR_OPT(LoginURL, "login-url", "login_url", "", "", "Authentication endpoint"),
      PR_OPT(RedeemURL, "redeem-url", "redeem_url", "", "", "Token redemption endpoint"),
      PR_OPT(ProfileURL, "profile-url", "profile_url", "", "", "Profile access endpoint"),
      PR_OPT(ValidateURL, "validate-url", "validate_url", "", "", "Access token validation endpoint"),
      PR_OPT(Scope, "scope", "scope", "", "", "OAuth scope specification"),
      PR_OPT(ApprovalPrompt, "approval-prompt", "approval_prompt", "", "force", "OAuth approval_prompt"),
      PR_OPT(RequestLogging, "request-logging", "request_logging", "", "false", "Log requests to stdout"),
      PR_OPT(SignatureKey, "signature-key", "signature_key", "PORTREEVE_SIGNATURE_KEY", "", "GAP-Signature request signature key (algorithm:secretkey)"),
      PR_OPT(UpstreamCAs, "upstream-ca", "upstream_ca", "", "", "paths to CA roots for the Upstream (target) Server (may be given multiple times, defaults to system trust store)."),
      PR_OPT(LogoutRedirectURL, "logout-url", "logout_url", "", "", "absolute URL to redirect web browsers to after logging out of the web UI"),
      PR_OPT(Timeout, "upstream-timeout", "upstream_timeout", "", "30s", "maximum amount of time the server will wait for a response from the upstream"),
  };
  return table;
}

#undef PR_OPT

// Casts the index of the variant's active alternative, so the OptionKind enumerators must stay in
// the same order as the alternatives of OptionMember. Reordering one without the other would
// mislabel fields with no compile error.
OptionKind KindOf(const OptionField& f) { return static_cast<OptionKind>(f.member.index()); }

// Binds each table row to a flag that writes straight into target, with the flag type chosen at
// compile time from the type of the member. The flag set holds pointers into target, so target
// must stay alive and in place for as long as the flags are parsed.
void RegisterOptionFlags(util::FlagSet& flags, Options& target) {
  for (const auto& f : OptionTable()) {
    std::visit(
        [&](auto m) {
          using T = std::remove_reference_t<decltype(target.*m)>;
          if constexpr (std::is_same_v<T, std::string>) {
            flags.String(&(target.*m), f.flag, f.def, f.usage);
          } else if constexpr (std::is_same_v<T, bool>) {
            // Only the exact text "true" turns a default on; any other text in the table, the
            // empty one included, means false.
            flags.Bool(&(target.*m), f.flag, std::string_view(f.def) == "true", f.usage);
          } else if constexpr (std::is_same_v<T, support::Duration>) {
            // The parse result is dereferenced unchecked, so a duration default in the table must
            // be valid, such as "5ms" or "168h". An empty default is read as "0".
            flags.Duration(&(target.*m), f.flag, *support::ParseDuration(f.def[0] ? f.def : "0"), f.usage);
          } else {
            (target.*m).clear();
            // List options start out empty, and the table's default column is not read for them.
            flags.Var(std::make_shared<util::ListValue>(&(target.*m)), f.flag, f.usage);
          }
        },
        f.member);
  }
}

namespace {

// A float as its shortest text that reads back the same.
std::string floatText(double d) {
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (std::isnan(d)) return "NaN";
  return fmt::format("{}", d);
}

// Copies a TOML node into an EnvValue that no longer depends on the parsed document. The text is
// filled in for every type, not just for strings, because coerce assigns it directly to string
// options and ResolveOptions prints it in errors. The typed members are set only for the matching
// type.
EnvValue fromNode(const toml::node& n) {
  EnvValue v;
  if (auto s = n.as_string()) {
    v.type = EnvValue::Type::String;
    v.text = s->get();
  } else if (auto b = n.as_boolean()) {
    v.type = EnvValue::Type::Bool;
    v.b = b->get();
    v.text = v.b ? "true" : "false";
  } else if (auto i = n.as_integer()) {
    v.type = EnvValue::Type::Integer;
    v.i = i->get();
    v.text = std::to_string(v.i);
  } else if (auto f = n.as_floating_point()) {
    v.type = EnvValue::Type::Float;
    v.f = f->get();
    v.text = floatText(v.f);
  } else if (auto a = n.as_array()) {
    v.type = EnvValue::Type::Array;
    v.text = "[";
    for (const auto& e : *a) {
      // Recurses, so nested arrays and tables keep their structure in items while their text is
      // joined into the parent's: ["a", 1] becomes "[a 1]".
      v.items.push_back(fromNode(e));
      if (v.text.size() > 1) v.text += " ";
      v.text += v.items.back().text;
    }
    v.text += "]";
  } else if (auto t = n.as_table()) {
    v.type = EnvValue::Type::Table;
    std::ostringstream os;
    os << *t;
    // A table has no structured form here; only its printed text is kept.
    v.text = "map[" + os.str() + "]";
  } else {
    // The three date and time kinds are left, and each keeps the text that toml++ prints for it.
    std::ostringstream os;
    if (auto d = n.as_date()) {
      v.type = EnvValue::Type::Date;
      os << *d;
    } else if (auto tm = n.as_time()) {
      v.type = EnvValue::Type::Time;
      os << *tm;
    } else if (auto dt = n.as_date_time()) {
      v.type = EnvValue::Type::DateTime;
      os << *dt;
    }
    v.text = os.str();
  }
  return v;
}

// The type name error texts print for a value read from TOML.
std::string typeName(const EnvValue& v) {
  switch (v.type) {
    case EnvValue::Type::String: return "string";
    case EnvValue::Type::Bool: return "bool";
    case EnvValue::Type::Integer: return "int64";
    case EnvValue::Type::Float: return "float64";
    case EnvValue::Type::Array: return "[]interface {}";
    case EnvValue::Type::Table: return "map[string]interface {}";
    case EnvValue::Type::Date: return "toml.LocalDate";
    case EnvValue::Type::Time: return "toml.LocalTime";
    case EnvValue::Type::DateTime: return "time.Time";
  }
  return "unknown";
}

// Joins with single spaces inside brackets, so the entries "a" and "b" give "[a b]" and an empty
// list gives "[]".
std::string listText(const std::vector<std::string>& l) {
  std::string out = "[";
  for (size_t i = 0; i < l.size(); i++) out += (i ? " " : "") + l[i];
  return out + "]";
}

// The %+v text of a field's current value.
std::string currentText(const Options& o, const OptionMember& m) {
  return std::visit(
      [&](auto p) -> std::string {
        using T = std::remove_cvref_t<decltype(o.*p)>;
        if constexpr (std::is_same_v<T, std::string>) return o.*p;
        else if constexpr (std::is_same_v<T, bool>) return (o.*p) ? "true" : "false";
        else if constexpr (std::is_same_v<T, support::Duration>) return support::FormatDuration(o.*p);
        else return listText(o.*p);
      },
      m);
}

// Converts one loaded value to the type of the member and stores it in o. Each refusal returns
// before the field is written, so a failed call leaves the old value in place. The branches are
// chosen at compile time from the member's type, and within them the type of the loaded value
// decides at run time.
support::Error coerce(Options& o, const OptionMember& m, const EnvValue& v) {
  using T = EnvValue::Type;
  return std::visit(
      [&](auto p) -> support::Error {
        using F = std::remove_reference_t<decltype(o.*p)>;
        if constexpr (std::is_same_v<F, std::string>) {
          // Any type is accepted for a string option through its text, so an unquoted 8080 in the
          // file is stored as "8080".
          o.*p = v.text;
          return {};
        } else if constexpr (std::is_same_v<F, bool>) {
          // Environment values are loaded as String, so this branch handles them as well as quoted
          // words in a file. Only the listed spellings count: "True" is accepted, while "yes" and
          // "tRUE" are errors.
          if (v.type == T::String) {
            const std::string& s = v.text;
            if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
              o.*p = true;
            } else if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
              o.*p = false;
            } else {
              return support::Error::New(fmt::format("strconv.ParseBool: parsing {}: invalid syntax", support::Quote(s)));
            }
            return {};
          }
          if (v.type == T::Bool) {
            o.*p = v.b;
            return {};
          }
          if (v.type == T::Integer) {
            // Any integer other than zero counts as true, so 2 and -1 also turn the option on.
            o.*p = v.i != 0;
            return {};
          }
          return support::Error::New("invalid bool value type " + typeName(v));
        } else if constexpr (std::is_same_v<F, support::Duration>) {
          // Text goes through ParseDuration, as in "1h30m". That includes every duration from the
          // environment, so digits set there are not taken as the millisecond count handled below.
          if (v.type == T::String) {
            auto d = support::ParseDuration(v.text);
            if (!d.ok()) return d.error();
            o.*p = *d;
            return {};
          }
          if (v.type == T::Integer) {
            // A count of milliseconds; one that does not fit the nanosecond clock is refused.
            constexpr int64_t kMaxMillis = std::numeric_limits<int64_t>::max() / 1'000'000;
            // The limit is 9223372036854775807 / 1000000 = 9223372036854 milliseconds. A value of
            // 9223372036854 is accepted and 9223372036855 is refused, since converting it to
            // nanoseconds would overflow 64 bits. The same bound applies to negative counts. An
            // ordinary value such as 5000 becomes five seconds.
            if (v.i > kMaxMillis || v.i < -kMaxMillis)
              return support::Error::New("duration of " + std::to_string(v.i) + " milliseconds out of range");
            o.*p = std::chrono::milliseconds(v.i);
            return {};
          }
          return support::Error::New("invalid time.Duration value type " + typeName(v));
        } else {
          std::vector<std::string> out;
          if (v.type == T::String) {
            // One string may carry several entries: "a.example,b.example" gives two. This is how a
            // list is passed in an environment variable.
            out = support::Split(v.text, ',');
          } else if (v.type == T::Array) {
            for (const auto& e : v.items) {
              // Elements are not converted: ["a", 1] is refused with "invalid list element type
              // int64".
              if (e.type != T::String) return support::Error::New("invalid list element type " + typeName(e));
              out.push_back(e.text);
            }
          }
          // The new list replaces the earlier content of the field; nothing is appended to it.
          o.*p = std::move(out);
          return {};
        }
      },
      m);
}

}  // namespace

// Adds the top-level keys of a TOML text to what is already loaded. A key that exists is
// overwritten and the others stay, so the source loaded last wins. The whole text is parsed before
// the first key is stored, so a syntax error leaves the loaded values as they were. Exceptions
// from the parser become returned errors here.
support::Error EnvOptions::LoadText(std::string_view text, const std::string& sourceName) {
  try {
    toml::table t = toml::parse(text, sourceName);
    for (const auto& [k, v] : t) m_[std::string(k.str())] = fromNode(v);
  } catch (const toml::parse_error& e) {
    const auto& src = e.source();
    return support::Error::New(fmt::format("{}: line {}, column {}: {}", sourceName, src.begin.line, src.begin.column,
                                           e.description()));
  } catch (const std::exception& e) {
    return support::Error::New(e.what());
  }
  return {};
}

support::Error EnvOptions::LoadFile(const std::string& path) {
  auto text = util::ReadFile(path);
  if (!text.ok()) return text.error();
  // The path doubles as the source name, so parse errors point to the file.
  return LoadText(*text, path);
}

// Replaces the whole entry, so no number, flag or item list is left over from an earlier value of
// another type under the same key.
void EnvOptions::SetText(const std::string& key, const std::string& value) {
  EnvValue v;
  v.type = EnvValue::Type::String;
  v.text = value;
  m_[key] = v;
}

// Copies the environment variables named in the table into the map, where they overwrite entries
// with the same key. It has to run after the file is loaded if the environment is to win over the
// file. Rows without a variable name are skipped.
void EnvOptions::LoadEnvForStruct() {
  for (const auto& f : OptionTable()) {
    if (!f.env[0]) continue;
    const char* v = std::getenv(f.env);
    // A variable that is set but empty counts as unset, so it can't blank out a value from the
    // file.
    if (v && *v) {
      std::string key = f.key[0] ? f.key : f.flag;
      for (auto& c : key) {
        if (c == '-' && !f.key[0]) c = '_';
      }
      SetText(key, v);
    }
  }
}

// Returns a pointer to the stored entry, not a copy, or null when the key was never loaded. A
// later load or SetText for the same key changes the entry it refers to.
const EnvValue* EnvOptions::Find(const std::string& key) const {
  auto it = m_.find(key);
  return it == m_.end() ? nullptr : &it->second;
}

// Settles each field by a fixed precedence: a flag given on the command line, then a loaded file
// or environment value, then the flag's default. For cookie_expire, "24h" in the file gives 24
// hours, adding -cookie-expire=1h gives one hour, and with neither it is 168h. flagValues must be
// the structure that RegisterOptionFlags bound to these same flags, after parsing. The first value
// that can't be converted ends the call, with earlier rows of the table already written to out.
support::Error ResolveOptions(Options& out, const Options& flagValues, const util::FlagSet& flags, const EnvOptions& env) {
  for (const auto& f : OptionTable()) {
    // IsSet separates a flag that was given from one that merely holds its default. Without that
    // test, defaults would hide every value from the file and the environment.
    const EnvValue* v = flags.IsSet(f.flag) ? nullptr : env.Find(f.key);
    if (!v) {
      // The flag's value: parsed from the command line, or its default.
      std::visit([&](auto m) { out.*m = flagValues.*m; }, f.member);
      continue;
    }
    if (auto err = coerce(out, f.member, *v)) {
      // Names the rejected text, the field's present content and the member name, followed by the
      // reason coerce gave.
      return support::Error::New(fmt::format("Resolve failed to coerce value {} ({}) for field {} - {}", v->text,
                                             currentText(out, f.member), f.field, err.Text()));
    }
  }
  return {};
}

}  // namespace portreeve
