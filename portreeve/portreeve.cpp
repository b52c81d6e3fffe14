#include "portreeve/portreeve.h"

#include <algorithm>

#include <fmt/format.h>

#include "portreeve/upstream.h"
#include "support/base64.h"
#include "portreeve/util/log.h"
#include "support/quote.h"

namespace portreeve {
namespace {

using providers::SessionState;

// The identity headers that only the proxy sets towards upstreams.
constexpr std::string_view kIdentityHeaders[] = {"X-Forwarded-User", "X-Forwarded-Email", "X-Forwarded-Access-Token",
                                                 "Sarrow-Auth"};

// Form bodies larger than this are refused, as browsers never send such sign-in forms.
constexpr size_t kMaxFormBody = 10 << 20;

// Removes the identity headers in every spelling an upstream might read as the same header:
// any case, and "_" for "-" (some servers fold both into one name).
void removeIdentityHeaders(util::Header& h) {
  auto folded = [](std::string_view key) {
    std::string k(key);
    for (char& c : k) c = c == '_' ? '-' : char(std::tolower(static_cast<unsigned char>(c)));
    return k;
  };
  std::vector<std::string> drop;
  for (const auto& [key, values] : h.Map()) {
    std::string k = folded(key);
    for (std::string_view id : kIdentityHeaders) {
      if (k == folded(id)) drop.push_back(key);
    }
  }
  for (const auto& key : drop) h.Map().erase(key);
}

std::string hostWithoutPort(const std::string& host) {
  auto hp = util::SplitHostPort(host);
  return hp.ok() ? hp->host : host;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The form values of a request: a URL-encoded body of POST, PUT and PATCH first, then the query.
// The body is kept, so the form can be read again.
support::Result<util::Values> parseForm(util::Request& r) {
  util::Values form;
  support::Error err;
  if (r.Method == "POST" || r.Method == "PUT" || r.Method == "PATCH") {
    std::string ct = r.Hdr.Get("Content-Type");
    ct = ct.substr(0, ct.find(';'));
    ct.erase(std::remove(ct.begin(), ct.end(), ' '), ct.end());
    std::transform(ct.begin(), ct.end(), ct.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ct == "application/x-www-form-urlencoded") {
      auto body = r.body->ReadAll(kMaxFormBody);
      if (!body.ok()) return support::Error::Wrap("http: reading form", body.error());
      r.body = std::make_shared<util::StringBody>(*body);
      auto parsed = util::ParseQuery(*body);
      form = parsed.values;
      err = parsed.err;
    }
  }
  auto query = util::ParseQuery(r.Url.RawQuery);
  for (const auto& [k, vs] : query.values.Map()) {
    for (const auto& v : vs) form.Add(k, v);
  }
  if (!err) err = query.err;
  if (err) return err;
  return form;
}

void redirect(util::ResponseWriter& w, const util::Request& r, const std::string& url) {
  w.Hdr().Set("Location", url);
  if (r.Method == "GET" || r.Method == "HEAD") {
    w.Hdr().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(302);
    (void)w.Write("<a href=\"" + pages::HTMLEscape(url) + "\">Found</a>.\n\n");
    return;
  }
  w.WriteHeader(302);
}

bool isHostNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

bool isIPv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find('.', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view p = s.substr(i, j - i);
    if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), ::isdigit) || std::stoi(std::string(p)) > 255) return false;
    parts++;
    i = j + 1;
  }
  return parts == 4;
}

}  // namespace

bool isLocalRedirect(std::string_view target) {
  if (target.empty() || target[0] != '/') return false;
  if (target.size() == 1) return true;
  unsigned char second = static_cast<unsigned char>(target[1]);
  if (second < 0x20 || second == 0x7f) return false;
  std::string folded;
  for (char c : target) {
    if (c != '\t' && c != '\n' && c != '\r') folded += c;
  }
  return folded.size() < 2 || (folded[1] != '/' && folded[1] != '\\');
}

bool validHostHeader(std::string_view host) {
  if (host.empty()) return true;
  std::string_view name = host;
  std::string_view port;
  if (host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view inner = host.substr(1, close - 1);
    if (inner.empty() || !std::all_of(inner.begin(), inner.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.' || c == '%';
        })) {
      return false;
    }
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    port = rest.empty() ? rest : rest.substr(1);
    if (!rest.empty() && port.empty()) return false;
  } else {
    size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (name.empty() || !std::all_of(name.begin(), name.end(), isHostNameChar)) return false;
  }
  return port.size() <= 5 && std::all_of(port.begin(), port.end(), ::isdigit);
}

bool validCookieDomain(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if (isIPv4(host)) return true;
  if (host.front() == '.' || host.back() == '.') return false;
  size_t label = 0;
  bool letter = false;
  for (size_t i = 0; i < host.size(); i++) {
    char c = host[i];
    if (c == '.') {
      if (label == 0 || host[i - 1] == '-') return false;
      label = 0;
      continue;
    }
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      letter = true;
    } else if (c == '-') {
      if (label == 0) return false;
    } else if (!std::isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
    if (++label > 63) return false;
  }
  return letter && host.back() != '-';
}

util::SameSite parseSameSite(const std::string& v) {
  if (v == "lax") return util::SameSite::Lax;
  if (v == "strict") return util::SameSite::Strict;
  if (v == "none") return util::SameSite::None;
  return util::SameSite::Default;
}

std::shared_ptr<const pages::TemplateSet> loadTemplates(const std::string& dir) {
  support::Result<pages::TemplateSet> set = support::Error();
  if (dir.empty()) {
    set = pages::BuiltinTemplates();
  } else {
    PR_LOG("using custom template directory {}", support::Quote(dir));
    set = pages::TemplatesFromDir(dir);
  }
  if (!set.ok()) PR_FATAL("failed parsing template {}", set.error().Text());
  return std::make_shared<const pages::TemplateSet>(std::move(set).value());
}

std::shared_ptr<Portreeve> NewPortreeve(Options& opts, EmailValidator validator) {
  auto p = std::make_shared<Portreeve>();
  p->serveMux = NewUpstreamMux(opts);

  for (const auto& re : opts.CompiledAuthRegex) PR_LOG("compiled auth-regex => {}", support::Quote(re->pattern()));
  for (const auto& re : opts.CompiledSkipRegex) PR_LOG("compiled skip-auth-regex => {}", support::Quote(re->pattern()));

  const std::string& prefix = opts.ProxyPrefix;
  util::URL redirect = opts.redirectURL.value_or(util::URL{});
  redirect.Path = prefix + "/callback";
  redirect.RawPath.clear();
  opts.redirectURL = redirect;

  PR_LOG("Portreeve configured for {} Client ID: {}", opts.provider->Data().ProviderName, opts.ClientID);
  PR_LOG("Cookie settings: name:{} secure(https):{} httponly:{} expiry:{} domain:{} samesite:{} refresh:{}", opts.CookieName,
         opts.CookieSecure, opts.CookieHttpOnly, support::FormatDuration(opts.CookieExpire),
         opts.CookieDomain.empty() ? "<default>" : opts.CookieDomain, opts.CookieSameSite,
         opts.CookieRefresh == support::Duration::zero() ? "disabled"
                                                         : "after " + support::FormatDuration(opts.CookieRefresh));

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
  p->OAuthCallbackPath = prefix + "/callback";
  p->AuthOnlyPath = prefix + "/auth";
  p->LogoutRedirectURL = opts.LogoutRedirectURL;
  p->redirectURL = redirect;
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
  p->templates = loadTemplates(opts.CustomTemplatesDir);
  p->Footer = opts.Footer;
  return p;
}

void Portreeve::ServeHTTP(util::ResponseWriter& w, util::Request& r) {
  // The Host value reaches cookie attributes and the callback URL; one that cannot be a host is
  // refused before anything uses it.
  if (!validHostHeader(r.Host)) {
    util::WriteError(w, "400 Bad Request: malformed Host header", 400);
    return;
  }
  const std::string& path = r.Url.Path;
  // The expressions and routes see the decoded path, while a file name or an upstream may end at
  // an encoded NUL: such a path could be authorised as one name and served as another.
  if (path.find('\0') != std::string::npos) {
    util::WriteError(w, "400 Bad Request: NUL in request path", 400);
    return;
  }
  if (path == RobotsPath) return RobotsTxt(w);
  if (path == PingPath) return PingPage(w);
  if (IsWhitelistedRequest(r)) {
    removeIdentityHeaders(r.Hdr);
    return serveMux->ServeHTTP(w, r);
  }
  if (path == SignInPath) return SignIn(w, r);
  if (path == SignOutPath) return SignOut(w, r);
  if (path == OAuthStartPath) return OAuthStart(w, r);
  if (path == OAuthCallbackPath) return OAuthCallback(w, r);
  if (path == AuthOnlyPath) return AuthenticateOnly(w, r);
  Proxy(w, r);
}

void Portreeve::RobotsTxt(util::ResponseWriter& w) {
  w.WriteHeader(200);
  (void)w.Write("User-agent: *\nDisallow: /");
}

void Portreeve::PingPage(util::ResponseWriter& w) {
  w.WriteHeader(200);
  (void)w.Write("OK");
}

bool Portreeve::IsWhitelistedRequest(const util::Request& r) const {
  if (skipAuthPreflight && r.Method == "OPTIONS") return true;
  if (!IsProtectedPath(r.Url.Path)) return true;
  return IsWhitelistedPath(r.Url.Path);
}

bool Portreeve::IsProtectedPath(const std::string& path) const {
  if (compiledAuthRegex.empty()) return true;
  return std::any_of(compiledAuthRegex.begin(), compiledAuthRegex.end(),
                     [&](const auto& re) { return re2::RE2::PartialMatch(path, *re); });
}

bool Portreeve::IsWhitelistedPath(const std::string& path) const {
  return std::any_of(compiledSkipRegex.begin(), compiledSkipRegex.end(),
                     [&](const auto& re) { return re2::RE2::PartialMatch(path, *re); });
}

std::string Portreeve::getRemoteAddr(const util::Request& r) const {
  std::string s = r.RemoteAddr;
  std::string real = r.Hdr.Get("X-Real-IP");
  if (!real.empty()) s += " (" + support::Quote(real) + ")";
  return s;
}

void Portreeve::AuthenticateOnly(util::ResponseWriter& w, util::Request& r) {
  if (Authenticate(w, r) == 202) {
    w.WriteHeader(202);
    return;
  }
  util::WriteError(w, "unauthorized request", 401);
}

void Portreeve::Proxy(util::ResponseWriter& w, util::Request& r) {
  switch (Authenticate(w, r)) {
    case 500:
      ErrorPage(w, 500, "Internal Error", "Internal Error");
      return;
    case 403:
      if (SkipProviderButton) return OAuthStart(w, r);
      return SignInPage(w, r, 403);
    default:
      serveMux->ServeHTTP(w, r);
  }
}

int Portreeve::Authenticate(util::ResponseWriter& w, util::Request& r) {
  const std::string remoteAddr = getRemoteAddr(r);
  bool saveSession = false, clearSession = false, delegated = false;

  CookiedSession loaded = LoadCookiedSession(r);
  std::optional<SessionState> session = std::move(loaded.session);
  if (loaded.err && !loaded.noCookie) PR_LOG("{} {}", remoteAddr, loaded.err.Text());

  if (session && CookieRefresh != support::Duration::zero() && loaded.age > CookieRefresh) {
    PR_LOG("{} refreshing {} old session cookie for {} (refresh after {})", remoteAddr, support::FormatDuration(loaded.age),
           session->String(), support::FormatDuration(CookieRefresh));
    saveSession = true;
  }

  auto refreshed = provider->RefreshSessionIfNeeded(session ? &*session : nullptr);
  if (!refreshed.ok()) {
    PR_LOG("{} removing session. error refreshing access token {} {}", remoteAddr, refreshed.error().Text(),
           session ? session->String() : "<nil>");
    clearSession = true;
    session.reset();
  } else if (*refreshed) {
    saveSession = true;
  }
  bool providerRefreshed = refreshed.ok() && *refreshed;

  if (session && session->IsExpired()) {
    PR_LOG("{} removing session. token expired {}", remoteAddr, session->String());
    session.reset();
    saveSession = false;
    clearSession = true;
  }

  if (saveSession && !providerRefreshed && session && !session->AccessToken.empty()) {
    if (!provider->ValidateSessionState(*session)) {
      PR_LOG("{} removing session. error validating {}", remoteAddr, session->String());
      session.reset();
      saveSession = false;
      clearSession = true;
    }
  }

  if (session && !session->Email.empty() && !Validator(session->Email)) {
    PR_LOG("{} Permission Denied: removing session {}", remoteAddr, session->String());
    session.reset();
    saveSession = false;
    clearSession = true;
  }

  if (saveSession && session) {
    if (auto err = SaveSession(w, r, *session)) {
      PR_LOG("{} {}", remoteAddr, err.Text());
      return 500;
    }
  }
  if (clearSession) ClearSessionCookie(w, r);

  if (!session) {
    auto basic = CheckBasicAuth(r);
    if (!basic.ok()) {
      PR_LOG("basicauth: {} {}", remoteAddr, basic.error().Text());
    } else {
      session = std::move(*basic);
    }
  }
  if (!session) {
    auto delegatedSession = provider->ValidateRequest(r);
    if (!delegatedSession.ok()) {
      PR_LOG("requestauth: {} {}", remoteAddr, delegatedSession.error().Text());
    } else if (*delegatedSession) {
      session = std::move(**delegatedSession);
      delegated = true;
    }
  }
  if (!session) return 403;

  removeIdentityHeaders(r.Hdr);
  const std::string& user = session->User;
  const std::string& email = session->Email;
  if (PassBasicAuth) r.Hdr.Set("Authorization", "Basic " + support::Base64Encode(user + ":" + BasicAuthPassword));
  if (PassBasicAuth || PassUserHeaders) {
    r.Hdr.Set("X-Forwarded-User", user);
    if (!email.empty()) r.Hdr.Set("X-Forwarded-Email", email);
  }
  if (SetXAuthRequest) {
    w.Hdr().Set("X-Auth-Request-User", user);
    if (!email.empty()) w.Hdr().Set("X-Auth-Request-Email", email);
  }
  if (!session->AccessToken.empty() && (delegated ? PassUserBearerToken : PassAccessToken)) {
    r.Hdr.Set("X-Forwarded-Access-Token", session->AccessToken);
  }
  w.Hdr().Set("Sarrow-Auth", session->userOrEmail());
  return 202;
}

support::Result<std::optional<SessionState>> Portreeve::CheckBasicAuth(const util::Request& r) const {
  std::string auth = r.Hdr.Get("Authorization");
  if (!HtpasswdFile || auth.empty()) return std::optional<SessionState>();
  size_t blank = auth.find(' ');
  if (blank == std::string::npos || auth.substr(0, blank) != "Basic") return std::optional<SessionState>();
  auto decoded = support::Base64Decode(auth.substr(blank + 1));
  if (!decoded.ok()) return decoded.error();
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return support::Error::New("invalid format");
  std::string name = decoded->substr(0, colon);
  if (HtpasswdFile->Validate(name, decoded->substr(colon + 1))) {
    PR_LOG("authenticated {} via basic auth", support::Quote(name));
    SessionState s;
    s.User = name;
    return std::optional<SessionState>(std::move(s));
  }
  return support::Error::New(name + " not in HtpasswdFile");
}

support::Result<std::optional<SessionState>> Portreeve::CheckRequestAuth(util::Request& r) {
  return provider->ValidateRequest(r);
}

// ---- cookies ----

util::Cookie Portreeve::makeCookie(const util::Request& r, const std::string& name, const std::string& value,
                                   support::Duration lifetime, cookie::Clock::time_point now) const {
  std::string host = hostWithoutPort(r.Host);
  std::string domain;
  if (!CookieDomain.empty()) {
    if (!endsWith(host, CookieDomain)) {
      PR_LOG("Warning: request host is {} but using configured cookie domain of {}", support::Quote(host),
             support::Quote(CookieDomain));
    }
    domain = CookieDomain;
  } else if (validCookieDomain(host)) {
    domain = host;  // anything else (an IPv6 literal, no Host) gives a host-only cookie
  }
  util::Cookie c;
  c.Name = name;
  c.Value = value;
  c.Path = "/";
  c.Domain = domain;
  c.Expires = now + std::chrono::duration_cast<cookie::Clock::duration>(lifetime);
  c.HttpOnly = CookieHttpOnly;
  c.Secure = CookieSecure;
  c.SameSiteMode = parseSameSite(CookieSameSite);
  return c;
}

util::Cookie Portreeve::MakeSessionCookie(const util::Request& r, const std::string& payload, support::Duration lifetime,
                                          cookie::Clock::time_point now) const {
  std::string value;
  if (!payload.empty()) {
    value = cookie::SignedValue(CookieSeed + r.Host, CookieName, payload, now);
    if (value.size() > 4096) PR_LOG("WARNING - Cookie Size: {} bytes", value.size());
  }
  return makeCookie(r, CookieName, value, lifetime, now);
}

util::Cookie Portreeve::MakeCSRFCookie(const util::Request& r, const std::string& value, support::Duration lifetime,
                                       cookie::Clock::time_point now) const {
  return makeCookie(r, CSRFCookieName, value, lifetime, now);
}

void Portreeve::SetSessionCookie(util::ResponseWriter& w, const util::Request& r, const std::string& payload) {
  w.Hdr().Add("Set-Cookie", MakeSessionCookie(r, payload, CookieExpire, cookie::Clock::now()).String());
}

void Portreeve::ClearSessionCookie(util::ResponseWriter& w, const util::Request& r) {
  w.Hdr().Add("Set-Cookie", MakeSessionCookie(r, "", -std::chrono::hours(1), cookie::Clock::now()).String());
}

void Portreeve::SetCSRFCookie(util::ResponseWriter& w, const util::Request& r, const std::string& value) {
  w.Hdr().Add("Set-Cookie", MakeCSRFCookie(r, value, CookieExpire, cookie::Clock::now()).String());
}

void Portreeve::ClearCSRFCookie(util::ResponseWriter& w, const util::Request& r) {
  w.Hdr().Add("Set-Cookie", MakeCSRFCookie(r, "", -std::chrono::hours(1), cookie::Clock::now()).String());
}

CookiedSession Portreeve::LoadCookiedSession(const util::Request& r) {
  CookiedSession out;
  auto c = r.GetCookie(CookieName);
  if (!c) {
    out.noCookie = true;
    out.err = support::Error::New("http: named cookie not present");
    return out;
  }
  auto v = cookie::Validate(*c, CookieSeed + r.Host, CookieExpire);
  if (!v.ok) {
    out.err = support::Error::New("Cookie Signature not valid");
    return out;
  }
  auto s = provider->SessionFromCookie(v.payload, CookieCipher.get());
  if (!s.ok()) {
    out.err = s.error();
    return out;
  }
  out.session = std::move(*s);
  auto now = std::chrono::floor<std::chrono::seconds>(cookie::Clock::now());
  out.age = now - v.signedAt;
  return out;
}

support::Error Portreeve::SaveSession(util::ResponseWriter& w, const util::Request& r, const SessionState& s) {
  auto payload = provider->CookieForSession(s, CookieCipher.get());
  if (!payload.ok()) return payload.error();
  SetSessionCookie(w, r, *payload);
  return {};
}

// ---- login flow and pages ----

std::string Portreeve::GetRedirectURI(const std::string& host) const {
  if (!redirectURL.Host.empty()) return redirectURL.String();
  util::URL u = redirectURL;
  if (u.Scheme.empty()) u.Scheme = CookieSecure ? "https" : "http";
  u.Host = host;
  return u.String();
}

support::Result<std::string> Portreeve::GetRedirect(util::Request& r) {
  if (SkipProviderButton) return r.RequestURI;
  auto form = parseForm(r);
  if (!form.ok()) return form.error();
  std::string target = form->Get("rd");
  return isLocalRedirect(target) ? target : "/";
}

std::pair<std::string, bool> Portreeve::ManualSignIn(util::ResponseWriter&, util::Request& r) {
  if (r.Method != "POST" || !HtpasswdFile) return {"", false};
  auto form = parseForm(r);
  if (!form.ok()) return {"", false};
  std::string user = form->Get("username");
  if (user.empty() || !HtpasswdFile->Validate(user, form->Get("password"))) return {"", false};
  PR_LOG("authenticated {} via HtpasswdFile", support::Quote(user));
  return {user, true};
}

void Portreeve::SignIn(util::ResponseWriter& w, util::Request& r) {
  auto target = GetRedirect(r);
  if (!target.ok()) return ErrorPage(w, 500, "Internal Error", target.error().Text());
  auto [user, ok] = ManualSignIn(w, r);
  if (ok) {
    SessionState s;
    s.User = user;
    (void)SaveSession(w, r, s);  // a session of a user name alone always encodes
    return redirect(w, r, *target);
  }
  SignInPage(w, r, 200);
}

void Portreeve::SignOut(util::ResponseWriter& w, util::Request& r) {
  ClearSessionCookie(w, r);
  redirect(w, r, LogoutRedirectURL.empty() ? "/" : LogoutRedirectURL);
}

void Portreeve::OAuthStart(util::ResponseWriter& w, util::Request& r) {
  auto nonce = cookie::Nonce();
  if (!nonce.ok()) return ErrorPage(w, 500, "Internal Error", nonce.error().Text());
  SetCSRFCookie(w, r, *nonce);
  auto target = GetRedirect(r);
  if (!target.ok()) return ErrorPage(w, 500, "Internal Error", target.error().Text());
  std::string redirectURI = GetRedirectURI(r.Host);
  auto login = provider->GetLoginURL();
  if (!login.ok()) return ErrorPage(w, 500, "Internal Error", login.error().Text());
  redirect(w, r, provider->GetLoginRedirectURL(*login, redirectURI, *nonce + ":" + *target));
}

support::Result<SessionState> Portreeve::redeemCode(const std::string& host, const std::string& code) {
  if (code.empty()) return support::Error::New("missing code");
  std::string redirectURI = GetRedirectURI(host);
  auto redeemURL = provider->GetRedeemURL();
  if (!redeemURL.ok()) return redeemURL.error();
  auto s = provider->Redeem(*redeemURL, redirectURI, code);
  if (!s.ok()) return s.error();
  if (s->Email.empty()) {
    auto email = provider->GetEmailAddress(*s);
    if (!email.ok()) return email.error();
    s->Email = *email;
  }
  if (auto err = provider->ReviewUser(s->Email, s->AccessToken, host)) return err;
  return s;
}

void Portreeve::OAuthCallback(util::ResponseWriter& w, util::Request& r) {
  const std::string remoteAddr = getRemoteAddr(r);
  auto form = parseForm(r);
  if (!form.ok()) return ErrorPage(w, 500, "Internal Error", form.error().Text());
  std::string errorParam = form->Get("error");
  if (!errorParam.empty()) return ErrorPage(w, 403, "Permission Denied", errorParam);

  auto session = redeemCode(r.Host, form->Get("code"));
  if (!session.ok()) {
    if (session.error().Is(providers::ErrPermissionDenied())) {
      PR_LOG("{} Permission Denied: user is unauthorized when redeeming token", remoteAddr);
      return ErrorPage(w, 403, "Permission Denied", "Invalid Account");
    }
    PR_LOG("error redeeming code (client:{}): {}", remoteAddr, session.error().Text());
    return ErrorPage(w, 500, "Internal Error", "Internal Error");
  }

  std::string state = form->Get("state");
  size_t colon = state.find(':');
  if (colon == std::string::npos) return ErrorPage(w, 500, "Internal Error", "Invalid State");
  std::string nonce = state.substr(0, colon);
  std::string target = state.substr(colon + 1);

  auto csrf = r.GetCookie(CSRFCookieName);
  if (!csrf) return ErrorPage(w, 403, "Permission Denied", "http: named cookie not present");
  ClearCSRFCookie(w, r);
  if (csrf->Value != nonce) {
    PR_LOG("{} csrf token mismatch, potential attack", remoteAddr);
    return ErrorPage(w, 403, "Permission Denied", "csrf failed");
  }
  if (!isLocalRedirect(target)) target = "/";

  if (Validator(session->Email) && provider->ValidateGroup(session->Email)) {
    PR_LOG("{} authentication complete {}", remoteAddr, session->String());
    if (auto err = SaveSession(w, r, *session)) {
      PR_LOG("{} {}", remoteAddr, err.Text());
      return ErrorPage(w, 500, "Internal Error", "Internal Error");
    }
    return redirect(w, r, target);
  }
  PR_LOG("{} Permission Denied: {} is unauthorized", remoteAddr, support::Quote(session->Email));
  ErrorPage(w, 403, "Permission Denied", "Invalid Account");
}

void Portreeve::SignInPage(util::ResponseWriter& w, util::Request& r, int code) {
  ClearSessionCookie(w, r);
  std::string target = r.Hdr.Get("X-Auth-Request-Redirect");
  if (target.empty()) target = r.Url.RequestURI();
  if (target == SignInPath || !isLocalRedirect(target)) target = "/";

  pages::PageData d;
  d.Text("ProviderName", provider->Data().ProviderName)
      .Text("SignInMessage", SignInMessage)
      .Switch("CustomLogin", HtpasswdFile != nullptr && DisplayHtpasswdForm)
      .Text("Redirect", target)
      .Text("ProxyPrefix", ProxyPrefix)
      .TrustedHTML("Footer", Footer)
      .Switch("FooterDefault", Footer.empty())
      .Switch("FooterCustom", !Footer.empty() && Footer != "-");
  writePage(w, code, "sign_in.html", d);
}

void Portreeve::ErrorPage(util::ResponseWriter& w, int code, const std::string& title, const std::string& message) {
  PR_LOG("ErrorPage {} {} {}", code, title, message);
  pages::PageData d;
  d.Text("Title", fmt::format("{} {}", code, title)).Text("Message", message).Text("ProxyPrefix", ProxyPrefix);
  writePage(w, code, "error.html", d);
}

void Portreeve::writePage(util::ResponseWriter& w, int code, const std::string& name, const pages::PageData& d) {
  auto page = templates->Execute(name, d);
  w.Hdr().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  if (!page.ok()) {
    PR_LOG("{}", page.error().Text());
    return;
  }
  (void)w.Write(*page);
}

}  // namespace portreeve
