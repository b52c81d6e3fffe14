// The proxy's request handler: routes every request by its exact path to a fixed page, to the
// login flow or to the proxy road; on the proxy road decides whether the request is
// authenticated (session cookie, then htpasswd Basic credentials, then the provider's delegated
// check), sets the identity headers and hands the request to the upstream mux. It also holds the
// login flow (sign-in page, OAuth start and callback, manual sign-in, sign-out, error pages) and
// the cookie operations. Built once at start-up and only read afterwards.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "portreeve/cookie/cookie.h"
#include "portreeve/htpasswd.h"
#include "portreeve/options.h"
#include "portreeve/pages/templates.h"
#include "portreeve/providers/provider.h"
#include "portreeve/util/http.h"
#include "portreeve/validator.h"
#include "support/duration.h"
#include "support/error.h"

namespace portreeve {

// A session read from the cookie with its age; noCookie tells the absent cookie apart from
// other failures.
struct CookiedSession {
  std::optional<providers::SessionState> session;
  support::Duration age{};
  support::Error err;
  bool noCookie = false;
};

class Portreeve : public util::Handler {
 public:
  std::string CookieSeed;
  std::string CookieName;
  std::string CSRFCookieName;
  std::string CookieDomain;
  bool CookieSecure = false;
  bool CookieHttpOnly = false;
  support::Duration CookieExpire{};
  support::Duration CookieRefresh{};
  std::string CookieSameSite;
  EmailValidator Validator;

  std::string RobotsPath;
  std::string PingPath;
  std::string SignInPath;
  std::string SignOutPath;
  std::string OAuthStartPath;
  std::string OAuthCallbackPath;
  std::string AuthOnlyPath;

  std::string LogoutRedirectURL;
  util::URL redirectURL;
  std::shared_ptr<providers::Provider> provider;
  std::string ProxyPrefix;
  std::string SignInMessage;
  std::shared_ptr<const portreeve::HtpasswdFile> HtpasswdFile;
  bool DisplayHtpasswdForm = false;
  std::shared_ptr<util::Handler> serveMux;
  bool SetXAuthRequest = false;
  bool PassBasicAuth = false;
  bool SkipProviderButton = false;
  bool PassUserHeaders = false;
  std::string BasicAuthPassword;
  bool PassAccessToken = false;
  bool PassUserBearerToken = false;
  std::shared_ptr<const cookie::Cipher> CookieCipher;
  std::vector<std::string> authRegex;
  std::vector<std::string> skipAuthRegex;
  bool skipAuthPreflight = false;
  std::vector<std::shared_ptr<const re2::RE2>> compiledAuthRegex;
  std::vector<std::shared_ptr<const re2::RE2>> compiledSkipRegex;
  std::shared_ptr<const pages::TemplateSet> templates;
  std::string Footer;

  void ServeHTTP(util::ResponseWriter& w, util::Request& r) override;
  // The fixed pages, skip-auth routes and the proxy road for cookie sessions on the event loop;
  // the login flow and everything that blocks on a worker.
  boost::asio::awaitable<bool> ServeAsync(util::ResponseWriter& w, util::Request& r, util::Async& x) override;

  // Routing and authentication.
  int Authenticate(util::ResponseWriter& w, util::Request& r);
  // The first step of Authenticate: the session cookie. Without mayBlock it declines (false,
  // nothing logged or set) where it would have to wait for the provider. out.code is 500 when the
  // session could not be saved.
  struct CookieAuth {
    std::optional<providers::SessionState> session;
    int code = 0;
  };
  bool AuthenticateByCookie(util::ResponseWriter& w, const util::Request& r, bool mayBlock, CookieAuth& out);
  void AuthenticateOnly(util::ResponseWriter& w, util::Request& r);
  void Proxy(util::ResponseWriter& w, util::Request& r);
  // Proxy on the event loop for requests the session cookie admits; the rest is declined, or
  // handed to a worker once begun.
  boost::asio::awaitable<bool> ProxyAsync(util::ResponseWriter& w, util::Request& r, util::Async& x);
  support::Result<std::optional<providers::SessionState>> CheckBasicAuth(const util::Request& r) const;
  support::Result<std::optional<providers::SessionState>> CheckRequestAuth(util::Request& r);
  bool IsWhitelistedRequest(const util::Request& r) const;
  bool IsProtectedPath(const std::string& path) const;
  bool IsWhitelistedPath(const std::string& path) const;
  std::string getRemoteAddr(const util::Request& r) const;
  // Where a request goes, decided from its header alone.
  enum class Route { BadHost, NulInPath, Robots, Ping, Unprotected, Login, Proxy };
  Route route(const util::Request& r) const;
  void RobotsTxt(util::ResponseWriter& w);
  // After the credentials: the error page, the sign-in page or the upstream.
  void proxyAuthenticated(util::ResponseWriter& w, util::Request& r, int code);
  // Authenticate after the cookie: htpasswd Basic credentials, then the provider's check.
  int authenticateOthers(util::ResponseWriter& w, util::Request& r, std::optional<providers::SessionState> session);
  // The identity headers of an authenticated request; 202.
  int authenticated(util::ResponseWriter& w, util::Request& r, const providers::SessionState& s, bool delegated);
  void PingPage(util::ResponseWriter& w);

  // Login flow and pages.
  void SignIn(util::ResponseWriter& w, util::Request& r);
  void SignOut(util::ResponseWriter& w, util::Request& r);
  void OAuthStart(util::ResponseWriter& w, util::Request& r);
  void OAuthCallback(util::ResponseWriter& w, util::Request& r);
  void SignInPage(util::ResponseWriter& w, util::Request& r, int code);
  void ErrorPage(util::ResponseWriter& w, int code, const std::string& title, const std::string& message);
  void writePage(util::ResponseWriter& w, int code, const std::string& name, const pages::PageData& d);
  std::pair<std::string, bool> ManualSignIn(util::ResponseWriter& w, util::Request& r);
  support::Result<std::string> GetRedirect(util::Request& r);
  std::string GetRedirectURI(const std::string& host) const;
  support::Result<providers::SessionState> redeemCode(const std::string& host, const std::string& code);

  // Cookies.
  util::Cookie MakeSessionCookie(const util::Request& r, const std::string& payload, support::Duration lifetime,
                                 cookie::Clock::time_point now) const;
  util::Cookie MakeCSRFCookie(const util::Request& r, const std::string& value, support::Duration lifetime,
                              cookie::Clock::time_point now) const;
  util::Cookie makeCookie(const util::Request& r, const std::string& name, const std::string& value,
                          support::Duration lifetime, cookie::Clock::time_point now) const;
  void SetSessionCookie(util::ResponseWriter& w, const util::Request& r, const std::string& payload);
  void ClearSessionCookie(util::ResponseWriter& w, const util::Request& r);
  void SetCSRFCookie(util::ResponseWriter& w, const util::Request& r, const std::string& value);
  void ClearCSRFCookie(util::ResponseWriter& w, const util::Request& r);
  CookiedSession LoadCookiedSession(const util::Request& r);
  support::Error SaveSession(util::ResponseWriter& w, const util::Request& r, const providers::SessionState& s);
};

util::SameSite parseSameSite(const std::string& v);

// Builds the handler from validated options (whose redirect URL's path it sets to the callback
// path) and the e-mail validator. Start-up failures (cipher, upstreams, templates) end the
// process with status 1.
std::shared_ptr<Portreeve> NewPortreeve(Options& opts, EmailValidator validator);

// The page template set: the built-in one for an empty folder, else the folder's two files. A
// file that is missing or does not parse ends the process with status 1.
std::shared_ptr<const pages::TemplateSet> loadTemplates(const std::string& dir);

// Whether a browser reads target as a path on the same host: it begins with "/" and neither a
// second "/" or "\" nor a control character follows (browsers drop tabs and line breaks
// inside URLs, so "/\t/x" is "//x" to them).
bool isLocalRedirect(std::string_view target);

// Whether a Host header value is well-formed: a host name or IPv4 address or a bracketed IPv6
// address, with an optional decimal port. The empty value (HTTP/1.0) passes.
bool validHostHeader(std::string_view host);

// Whether a host (without port) may stand in a cookie's Domain attribute.
bool validCookieDomain(std::string_view host);

// Removes the identity headers that only the proxy sets towards upstreams, in every spelling an
// upstream might read as the same header: any case, and "_" for "-".
void removeIdentityHeaders(util::Header& h);

}  // namespace portreeve
