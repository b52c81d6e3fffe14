// Option validation: defaults from the platform provider, secret files, every check in a fixed
// order with all problems reported together, and the derived fields the request path reads.

#include <fmt/format.h>

#include "portreeve/api/client.h"
#include "portreeve/options.h"
#include "support/base64.h"
#include "portreeve/util/file.h"
#include "support/quote.h"
#include "support/text.h"

namespace portreeve {
namespace {

using Messages = std::vector<std::string>;

// A failure adds a message and gives nullopt, so the caller can go on and collect further
// problems. The kind is the option's name without its ending: "login" is reported as login-url.
std::optional<util::URL> parseURL(const std::string& text, const std::string& kind, Messages& msgs) {
  auto u = util::ParseURL(text);
  if (!u.ok()) {
    msgs.push_back(fmt::format("error parsing {}-url={} {}", kind, support::Quote(text), u.error().Text()));
    return std::nullopt;
  }
  return *u;
}

// RE2 would log a bad expression by itself; that is turned off because the error text goes into
// msgs. A failed compile gives null, which callers must test before storing the result.
std::shared_ptr<const re2::RE2> compile(const std::string& expr, Messages& msgs) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(expr, opts);
  if (!re->ok()) {
    msgs.push_back(fmt::format("error compiling regex={} error parsing regexp: {}", support::Quote(expr), re->error()));
    return nullptr;
  }
  return re;
}

const char* const kSignatureHashes[] = {"md5", "sha1", "sha224", "sha256", "sha384", "sha512"};

// The spec must split into exactly two parts, so "sha256:abc" passes while "sha256:a:b" is refused
// for its second colon. The hash name is compared as written, so "SHA256" is unsupported. An empty
// spec is no error and leaves signatureData as it was.
void parseSignatureKey(Options& o, Messages& msgs) {
  if (o.SignatureKey.empty()) return;
  std::vector<std::string> parts = support::Split(o.SignatureKey, ':');
  if (parts.size() != 2) {
    msgs.push_back("invalid signature hash:key spec");
    return;
  }
  for (const char* h : kSignatureHashes) {
    if (parts[0] == h) {
      o.signatureData = SignatureData{parts[0], parts[1]};
      return;
    }
  }
  msgs.push_back("unsupported signature hash algorithm: " + parts[0]);
}

void validateCookieName(const Options& o, Messages& msgs) {
  if (!util::ValidCookieName(o.CookieName)) msgs.push_back("invalid cookie name: " + support::Quote(o.CookieName));
}

// Parses the configured endpoints and hands them to the provider. Complete runs only when all five
// URLs parsed, so the provider does not work from a partly filled ProviderData.
Messages validateProvider(Options& o, providers::PlatformProvider& p) {
  Messages msgs;
  providers::ProviderData data;
  data.Scope = o.Scope;
  data.ClientID = o.ClientID;
  data.ClientSecret = o.ClientSecret;
  data.ApprovalPrompt = o.ApprovalPrompt;
  size_t before = msgs.size();
  data.ConfigLoginURL = parseURL(o.LoginURL, "login", msgs);
  data.ConfigRedeemURL = parseURL(o.RedeemURL, "redeem", msgs);
  data.ProfileURL = parseURL(o.ProfileURL, "profile", msgs);
  data.ValidateURL = parseURL(o.ValidateURL, "validate", msgs);
  if (msgs.size() != before) return msgs;
  auto review = parseURL(o.VerdaneReviewURL, "verdane-review", msgs);
  if (!review) return msgs;
  // No message has been collected when this point is reached, so returning a new one-entry list
  // loses nothing.
  if (auto err = p.Complete(data, review)) return {fmt::format("unable to load Verdane configuration: {}", err.Text())};
  return msgs;
}

}  // namespace

// Gives the bytes that the cookie secret stands for. The text is padded to a multiple of four and
// decoded as URL-safe base64: 22 characters gain "==" and decode to 16 bytes, 43 gain "=" and
// decode to 32. Text that does not decode is returned unchanged and counts as raw bytes.
std::string secretBytes(const std::string& secret) {
  auto pad = [](std::string s) {
    switch (s.size() % 4) {
      case 1: s += "==="; break;
      case 2: s += "=="; break;
      case 3: s += "="; break;
      default: break;
    }
    return s;
  };
  auto decoded = support::Base64URLDecode(pad(secret));
  if (!decoded.ok()) return secret;
  return pad(*decoded);
}

// Works on o in place, and the values filled in stay there even when an error is returned;
// o.provider is set only after all checks pass. Failing to load the defaults returns at once,
// while later problems gather in msgs.
support::Error Validate(Options& o, const std::shared_ptr<providers::PlatformProvider>& provider) {
  auto defaults = provider->LoadDefaults(o.VerdaneServiceAccount, o.VerdaneSAR, o.VerdaneSARByHost, o.VerdaneDelegateURLs);
  if (!defaults.ok()) return defaults.error();
  // Provider defaults fill empty settings only, so a value given by the user wins.
  if (o.ClientID.empty()) o.ClientID = defaults->ClientID;
  if (o.ClientSecret.empty()) o.ClientSecret = defaults->ClientSecret;
  if (o.Scope.empty()) o.Scope = defaults->Scope;
  if (o.ValidateURL.empty() && defaults->ValidateURL) o.ValidateURL = defaults->ValidateURL->String();
  // With only an e-mails file, the file decides: defaulting the domains to "*" would admit
  // everyone and make the file meaningless.
  if (o.EmailDomains.empty() && o.AuthenticatedEmailsFile.empty()) o.EmailDomains = {"*"};
  if (o.RedirectURL.empty()) o.RedirectURL = "https:///";

  Messages msgs;
  // Secret files are read after the defaults and replace whatever the option holds. They must come
  // before the missing-setting checks, or a secret given only by file would be reported as
  // missing.
  if (!o.CookieSecretFile.empty()) {
    auto s = util::ReadFile(o.CookieSecretFile);
    if (s.ok()) {
      o.CookieSecret = *s;
    } else {
      msgs.push_back("cannot read cookie-secret-file: " + s.error().Text());
    }
  }
  if (!o.ClientSecretFile.empty()) {
    auto s = util::ReadFile(o.ClientSecretFile);
    if (s.ok()) {
      o.ClientSecret = *s;
    } else {
      msgs.push_back("cannot read client-secret-file: " + s.error().Text());
    }
  }
  if (o.Upstreams.empty()) msgs.push_back("missing setting: upstream");
  if (o.CookieSecret.empty()) msgs.push_back("missing setting: cookie-secret");
  if (o.ClientID.empty()) msgs.push_back("missing setting: client-id");
  if (o.ClientSecret.empty()) msgs.push_back("missing setting: client-secret");
  if (o.AuthenticatedEmailsFile.empty() && o.EmailDomains.empty() && o.HtpasswdFile.empty()) {
    msgs.push_back(
        "missing setting for email validation: email-domain or authenticated-emails-file required.\n      use "
        "email-domain=* to authorize all email addresses");
  }

  o.redirectURL = parseURL(o.RedirectURL, "redirect", msgs);

  // Derived lists are cleared first, so validating the same options again does not double their
  // entries. A bad upstream is skipped after its message, which lets one run report all of them.
  o.proxyURLs.clear();
  for (const auto& u : o.Upstreams) {
    auto parsed = util::ParseURL(u);
    if (!parsed.ok()) {
      msgs.push_back(fmt::format("error parsing upstream={} {}", support::Quote(u), parsed.error().Text()));
      continue;
    }
    if (parsed->Path.empty()) parsed->Path = "/";
    o.proxyURLs.push_back(*parsed);
  }

  // A non-empty BypassAuthRegex replaces SkipAuthRegex and is not merged with it. Doing this
  // before the conflict check lets that check cover both settings.
  if (!o.BypassAuthRegex.empty()) o.SkipAuthRegex = o.BypassAuthRegex;
  if (!o.BypassAuthExceptRegex.empty() && !o.SkipAuthRegex.empty()) {
    msgs.push_back("error: cannot set -skip-auth-regex and -bypass-auth-except-for together");
  }
  o.CompiledAuthRegex.clear();
  for (const auto& e : o.BypassAuthExceptRegex) {
    if (auto re = compile(e, msgs)) o.CompiledAuthRegex.push_back(re);
  }
  if (!o.BypassAuthExceptRegex.empty()) {
    // The prefix is compiled as an expression: with "/oauth" the star applies to the last letter.
    if (auto re = compile(o.ProxyPrefix + "*", msgs)) o.CompiledAuthRegex.push_back(re);
  }
  o.CompiledSkipRegex.clear();
  for (const auto& e : o.SkipAuthRegex) {
    if (auto re = compile(e, msgs)) o.CompiledSkipRegex.push_back(re);
  }

  // The length matters only when the secret serves as an AES key, for which 16, 24 and 32 bytes
  // are the valid sizes.
  if (o.PassAccessToken || o.CookieRefresh != support::Duration::zero()) {
    std::string key = secretBytes(o.CookieSecret);
    size_t n = key.size();
    if (n != 16 && n != 24 && n != 32) {
      // The note explains a length that differs from what the user typed: 16 plain letters are
      // also valid base64 and count as 12 bytes.
      std::string suffix = key != o.CookieSecret ? " note: cookie secret was base64 decoded" : "";
      msgs.push_back(fmt::format(
          "cookie_secret must be 16, 24, or 32 bytes to create an AES cipher when pass_access_token == true or "
          "cookie_refresh != 0, but is {} bytes.{}",
          n, suffix));
    }
  }
  // Equal durations are refused too, so an expiry of zero fails even with refresh at zero.
  if (o.CookieRefresh >= o.CookieExpire) {
    msgs.push_back(fmt::format("cookie_refresh ({}) must be less than cookie_expire ({})",
                               support::FormatDuration(o.CookieRefresh), support::FormatDuration(o.CookieExpire)));
  }
  if (!o.TLSClientCAFile.empty() && o.TLSKeyFile.empty() && o.TLSCertFile.empty()) {
    msgs.push_back("tls-client-ca requires tls-key-file or tls-cert-file to be set to listen on tls");
  }
  // Empty means the setting was not given. The comparison is case-sensitive, so "Lax" is refused.
  const std::string& ss = o.CookieSameSite;
  if (!(ss.empty() || ss == "lax" || ss == "strict" || ss == "none")) {
    msgs.push_back(fmt::format("cookie_samesite ({}) must be one of ['', 'lax', 'strict', 'none']", support::Quote(ss)));
  }
  parseSignatureKey(o, msgs);
  validateCookieName(o, msgs);

  // The new default client is installed before validateProvider runs, and it stays installed even
  // if validation then fails.
  if (o.SSLInsecureSkipVerify) {
    api::ClientConfig cfg;
    cfg.insecureSkipVerify = true;
    cfg.tlsDefaults = true;
    cfg.proxyFromEnvironment = false;
    api::SetDefaultClient(std::make_shared<const api::HTTPClient>(cfg));
  }

  for (auto& m : validateProvider(o, *provider)) msgs.push_back(std::move(m));

  // Problems are joined into one error, each starting on its own line indented by two spaces.
  if (!msgs.empty()) {
    std::string text = "Invalid configuration:";
    for (const auto& m : msgs) text += "\n  " + m;
    return support::Error::New(text);
  }
  o.provider = provider;
  return {};
}

}  // namespace portreeve
