// Construction of the proxy's handler from validated options, and its page templates.
#include "portreeve/portreeve.h"

#include "portreeve/upstream.h"
#include "portreeve/util/log.h"
#include "support/quote.h"

namespace portreeve {

std::shared_ptr<const pages::TemplateSet> loadTemplates(const std::string& dir) {
  // Only a starting value; one of the two branches below always overwrites it.
  support::Result<pages::TemplateSet> set = support::Error();
  if (dir.empty()) {
    set = pages::BuiltinTemplates();
  } else {
    PR_LOG("using custom template directory {}", support::Quote(dir));
    set = pages::TemplatesFromDir(dir);
  }
  if (!set.ok()) PR_FATAL("failed parsing template {}", set.error().Text());
  // Shared as const, so Add can no longer be called and handlers can only look up and render.
  return std::make_shared<const pages::TemplateSet>(std::move(set).value());
}

std::shared_ptr<Portreeve> NewPortreeve(Options& opts, EmailValidator validator) {
  auto p = std::make_shared<Portreeve>();
  p->serveMux = NewUpstreamMux(opts);

  // Every entry of both lists is dereferenced, so validation must leave no null pointers in them.
  for (const auto& re : opts.CompiledAuthRegex) PR_LOG("compiled auth-regex => {}", support::Quote(re->pattern()));
  for (const auto& re : opts.CompiledSkipRegex) PR_LOG("compiled skip-auth-regex => {}", support::Quote(re->pattern()));

  const std::string& prefix = opts.ProxyPrefix;
  // Without a configured redirect URL this starts from an empty one, and only the path gets filled
  // in. A prefix of "/oauth" gives "/oauth/callback".
  util::URL redirect = opts.redirectURL.value_or(util::URL{});
  redirect.Path = prefix + "/callback";
  // A raw path left over from the configured URL would belong to the old path, not to the one just
  // set.
  redirect.RawPath.clear();
  opts.redirectURL = redirect;

  PR_LOG("Portreeve configured for {} Client ID: {}", opts.provider->Data().ProviderName, opts.ClientID);
  // An empty domain is shown as "<default>" and a zero refresh as "disabled". The cookie secret is
  // left out of the line.
  PR_LOG("Cookie settings: name:{} secure(https):{} httponly:{} expiry:{} domain:{} samesite:{} refresh:{}", opts.CookieName,
         opts.CookieSecure, opts.CookieHttpOnly, support::FormatDuration(opts.CookieExpire),
         opts.CookieDomain.empty() ? "<default>" : opts.CookieDomain, opts.CookieSameSite,
         opts.CookieRefresh == support::Duration::zero() ? "disabled"
                                                         : "after " + support::FormatDuration(opts.CookieRefresh));

  // The cipher is built only when access tokens go upstream or cookies are refreshed. Otherwise
  // CookieCipher stays null, which the provider's cookie operations must accept.
  if (opts.PassAccessToken || opts.CookieRefresh != support::Duration::zero()) {
    auto c = cookie::Cipher::New(secretBytes(opts.CookieSecret));
    if (!c.ok()) PR_FATAL("cookie-secret error: {}", c.error().Text());
    p->CookieCipher = *c;
  }
  if (opts.PassUserBearerToken) {
    PR_LOG("WARN: Configured to pass client specified bearer token upstream.\n"
           "      Only use this option if you're sure that the upstream will not leak or abuse the given token.\n"
           "      Bear in mind that the token could be a long lived token or hard to revoke.");
  }

  p->CookieSeed = opts.CookieSecret;
  p->CookieName = opts.CookieName;
  // The suffix keeps the login flow's cookie apart from the session cookie: "_proxy" gives
  // "_proxy_csrf".
  p->CSRFCookieName = opts.CookieName + "_csrf";
  p->CookieDomain = opts.CookieDomain;
  p->CookieSecure = opts.CookieSecure;
  p->CookieHttpOnly = opts.CookieHttpOnly;
  p->CookieExpire = opts.CookieExpire;
  p->CookieRefresh = opts.CookieRefresh;
  p->CookieSameSite = opts.CookieSameSite;
  p->Validator = std::move(validator);
  p->RobotsPath = "/robots.txt";
  p->PingPath = prefix + "/healthz";
  p->SignInPath = prefix + "/sign_in";
  p->SignOutPath = prefix + "/sign_out";
  p->OAuthStartPath = prefix + "/start";
  // Must equal the path put into redirect above, because the OAuth server sends the browser back
  // there and requests are routed by exact path.
  p->OAuthCallbackPath = prefix + "/callback";
  p->AuthOnlyPath = prefix + "/auth";
  p->LogoutRedirectURL = opts.LogoutRedirectURL;
  p->redirectURL = redirect;
  // The provider is shared with opts, not copied, so later changes to its settings are visible
  // through both.
  p->provider = opts.provider;
  p->ProxyPrefix = prefix;
  p->SetXAuthRequest = opts.SetXAuthRequest;
  p->PassBasicAuth = opts.PassBasicAuth;
  p->SkipProviderButton = opts.SkipProviderButton;
  p->PassUserHeaders = opts.PassUserHeaders;
  p->BasicAuthPassword = opts.BasicAuthPassword;
  p->PassAccessToken = opts.PassAccessToken;
  p->PassUserBearerToken = opts.PassUserBearerToken;
  p->authRegex = opts.BypassAuthExceptRegex;
  p->skipAuthRegex = opts.SkipAuthRegex;
  p->skipAuthPreflight = opts.SkipAuthPreflight;
  p->compiledAuthRegex = opts.CompiledAuthRegex;
  p->compiledSkipRegex = opts.CompiledSkipRegex;
  // Ends the process on failure, so no handler is returned without templates. HtpasswdFile,
  // DisplayHtpasswdForm and SignInMessage are not set in this function and keep their defaults:
  // null, false and empty.
  p->templates = loadTemplates(opts.CustomTemplatesDir);
  p->Footer = opts.Footer;
  return p;
}

}  // namespace portreeve
