// Authentication on the proxy road: session cookie, then htpasswd Basic credentials, then the
// provider's delegated check; on success the identity headers towards the upstream and the
// answer's own headers are set.
#include "portreeve/portreeve.h"
#include "portreeve/util/log.h"
#include "support/base64.h"
#include "support/quote.h"

namespace portreeve {
namespace {

using providers::SessionState;

// The identity headers that only the proxy sets towards upstreams.
constexpr std::string_view kIdentityHeaders[] = {"X-Forwarded-User", "X-Forwarded-Email", "X-Forwarded-Access-Token",
                                                 "Sarrow-Auth"};

}  // namespace

// Drops each header that an upstream could take for one of the proxy's identity headers. Case and
// underscores are folded because CGI-style servers map "X-Forwarded-User" and "x_forwarded_user"
// to the same variable; an exact match would let the second through.
void removeIdentityHeaders(util::Header& h) {
  auto fold = [](char c) { return c == '_' ? '-' : char(std::tolower(static_cast<unsigned char>(c))); };
  auto same = [&](std::string_view key, std::string_view id) {
    if (key.size() != id.size()) return false;
    for (size_t i = 0; i < key.size(); i++) {
      if (fold(key[i]) != fold(id[i])) return false;
    }
    return true;
  };
  auto& m = h.Map();
  for (auto it = m.begin(); it != m.end();) {
    bool identity = false;
    for (std::string_view id : kIdentityHeaders) identity = identity || same(it->first, id);
    it = identity ? m.erase(it) : std::next(it);
  }
}

std::string Portreeve::getRemoteAddr(const util::Request& r) const {
  std::string s = r.RemoteAddr;
  std::string real = r.Hdr.Get("X-Real-IP");
  // X-Real-IP is text from the request, so it is quoted and put after the connection's address
  // instead of replacing it.
  if (!real.empty()) s += " (" + support::Quote(real) + ")";
  return s;
}

// Only 202 counts as success; 403 and 500 both become 401. Authenticate has to run before
// WriteHeader because it sets cookies and headers on w.
void Portreeve::AuthenticateOnly(util::ResponseWriter& w, util::Request& r) {
  if (Authenticate(w, r) == 202) {
    w.WriteHeader(202);
    return;
  }
  util::WriteError(w, "unauthorized request", 401);
}

void Portreeve::Proxy(util::ResponseWriter& w, util::Request& r) { proxyAuthenticated(w, r, Authenticate(w, r)); }

void Portreeve::proxyAuthenticated(util::ResponseWriter& w, util::Request& r, int code) {
  // Authenticate yields 202, 403 or 500. A code not named here is forwarded to serveMux, so a new
  // refusal code needs its own case.
  switch (code) {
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

// GCC 12 misreads the release of a coroutine frame it allocated itself as a mismatched delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<bool> Portreeve::ProxyAsync(util::ResponseWriter& w, util::Request& r, util::Async& x) {
  CookieAuth a;
  // False means that nothing was logged or set yet, so the request can still be run from the start
  // through Proxy.
  if (!AuthenticateByCookie(w, r, false, a)) co_return false;
  if (a.code != 0 || !a.session) {
    // An error page, or the credentials and delegated checks that follow a cookie that failed.
    co_await x.Blocking([&] { proxyAuthenticated(w, r, a.code != 0 ? a.code : authenticateOthers(w, r, std::nullopt)); });
    co_return true;
  }
  authenticated(w, r, *a.session, false);
  if (!co_await serveMux->ServeAsync(w, r, x)) co_await x.Blocking([&] { serveMux->ServeHTTP(w, r); });
  co_return true;
}
#pragma GCC diagnostic pop

int Portreeve::Authenticate(util::ResponseWriter& w, util::Request& r) {
  CookieAuth a;
  // With mayBlock true the cookie step does not decline, so its result needs no check. A code
  // other than 0 is the 500 of a failed save.
  AuthenticateByCookie(w, r, true, a);
  if (a.code != 0) return a.code;
  return authenticateOthers(w, r, std::move(a.session));
}

// Takes the cookie's session through refresh, expiry, validation and the email check, in that
// order. A step that fails empties session and sets clearSession; a session that gets through is
// saved when it was due or refreshed. False means declined; otherwise out holds code 500 or the
// session, which may be empty.
bool Portreeve::AuthenticateByCookie(util::ResponseWriter& w, const util::Request& r, bool mayBlock, CookieAuth& out) {
  CookiedSession loaded = LoadCookiedSession(r);
  // With CookieRefresh at one hour, a cookie aged 61 minutes is due and one aged exactly 60 is
  // not; zero turns this off.
  bool refreshDue = loaded.session && CookieRefresh != support::Duration::zero() && loaded.age > CookieRefresh;
  // Declined before anything is logged or set: no session to go on with, or one whose refresh
  // asks the provider to validate its token.
  if (!mayBlock && (!loaded.session || (refreshDue && !loaded.session->AccessToken.empty()))) return false;

  auto remoteAddr = [&] { return getRemoteAddr(r); };  // for the log lines only
  bool saveSession = false, clearSession = false;
  std::optional<SessionState> session = std::move(loaded.session);
  if (loaded.err && !loaded.noCookie) PR_LOG("{} {}", remoteAddr(), loaded.err.Text());

  if (refreshDue) {
    PR_LOG("{} refreshing {} old session cookie for {} (refresh after {})", remoteAddr(), support::FormatDuration(loaded.age),
           session->String(), support::FormatDuration(CookieRefresh));
    saveSession = true;
  }

  auto refreshed = provider->RefreshSessionIfNeeded(session ? &*session : nullptr);
  if (!refreshed.ok()) {
    PR_LOG("{} removing session. error refreshing access token {} {}", remoteAddr(), refreshed.error().Text(),
           session ? session->String() : "<nil>");
    clearSession = true;
    // saveSession may still be true here, but the save below also tests session, so nothing is
    // stored.
    session.reset();
  } else if (*refreshed) {
    saveSession = true;
  }
  bool providerRefreshed = refreshed.ok() && *refreshed;

  if (session && session->IsExpired()) {
    PR_LOG("{} removing session. token expired {}", remoteAddr(), session->String());
    session.reset();
    saveSession = false;
    clearSession = true;
  }

  // Reached only when the cookie's age alone caused the save: a session the provider has just
  // refreshed is not validated again, and one without an access token has nothing to validate.
  if (saveSession && !providerRefreshed && session && !session->AccessToken.empty()) {
    if (!provider->ValidateSessionState(*session)) {
      PR_LOG("{} removing session. error validating {}", remoteAddr(), session->String());
      session.reset();
      saveSession = false;
      clearSession = true;
    }
  }

  // Does not depend on a refresh being due, so a user whom Validator no longer accepts loses the
  // session on the next request.
  if (session && !session->Email.empty() && !Validator(session->Email)) {
    PR_LOG("{} Permission Denied: removing session {}", remoteAddr(), session->String());
    session.reset();
    saveSession = false;
    clearSession = true;
  }

  // Saving waits for all the checks, so a refused session is not written to a new cookie. If the
  // save fails, out.session stays empty.
  if (saveSession && session) {
    if (auto err = SaveSession(w, r, *session)) {
      PR_LOG("{} {}", remoteAddr(), err.Text());
      out.code = 500;
      return true;
    }
  }
  if (clearSession) ClearSessionCookie(w, r);
  out.session = std::move(session);
  return true;
}

// Tries htpasswd credentials, then the provider, each only while there is no session. Errors are
// logged and count as no session, so bad Basic credentials still leave the provider its turn.
int Portreeve::authenticateOthers(util::ResponseWriter& w, util::Request& r, std::optional<SessionState> session) {
  const std::string remoteAddr = getRemoteAddr(r);
  bool delegated = false;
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
  return authenticated(w, r, *session, delegated);
}

int Portreeve::authenticated(util::ResponseWriter& w, util::Request& r, const SessionState& s, bool delegated) {
  const SessionState* session = &s;
  // Must come before the Set calls below, whose headers it would otherwise remove. It applies even
  // when the options pass no identity on.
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
  // The session's source picks the option: PassUserBearerToken for one from the delegated check,
  // PassAccessToken for the others.
  if (!session->AccessToken.empty() && (delegated ? PassUserBearerToken : PassAccessToken)) {
    r.Hdr.Set("X-Forwarded-Access-Token", session->AccessToken);
  }
  w.Hdr().Set("Sarrow-Auth", session->userOrEmail());
  return 202;
}

// An empty optional means that Basic does not apply (no htpasswd file, no header or another
// scheme); an error means it was tried and failed. Success sets only User, so such a session has
// no email or token to forward.
support::Result<std::optional<SessionState>> Portreeve::CheckBasicAuth(const util::Request& r) const {
  std::string auth = r.Hdr.Get("Authorization");
  if (!HtpasswdFile || auth.empty()) return std::optional<SessionState>();
  size_t blank = auth.find(' ');
  if (blank == std::string::npos || auth.substr(0, blank) != "Basic") return std::optional<SessionState>();
  auto decoded = support::Base64Decode(auth.substr(blank + 1));
  if (!decoded.ok()) return decoded.error();
  // Splits at the first colon because a password may contain more: "u:a:b" is user "u" with
  // password "a:b".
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

}  // namespace portreeve
