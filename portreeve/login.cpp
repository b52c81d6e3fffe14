// The login flow: sign-in with htpasswd credentials, sign-out, and the OAuth start and callback
// with the CSRF nonce and the redirect target carried in the state.
#include <algorithm>

#include "portreeve/portreeve.h"
#include "portreeve/util/log.h"
#include "support/quote.h"

namespace portreeve {
namespace {

using providers::SessionState;

// Form bodies larger than this are refused, as browsers never send such sign-in forms.
constexpr size_t kMaxFormBody = 10 << 20;

// The form values of a request: a URL-encoded body of POST, PUT and PATCH first, then the query.
// The body is kept, so the form can be read again.
support::Result<util::Values> parseForm(util::Request& r) {
  util::Values form;
  support::Error err;
  if (r.Method == "POST" || r.Method == "PUT" || r.Method == "PATCH") {
    std::string ct = r.Hdr.Get("Content-Type");
    // Drops parameters and normalises spaces and case, so "Application/X-WWW-Form-Urlencoded;
    // charset=utf-8" still matches the comparison below.
    ct = ct.substr(0, ct.find(';'));
    ct.erase(std::remove(ct.begin(), ct.end(), ' '), ct.end());
    std::transform(ct.begin(), ct.end(), ct.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ct == "application/x-www-form-urlencoded") {
      auto body = r.body->ReadAll(kMaxFormBody);
      if (!body.ok()) return support::Error::Wrap("http: reading form", body.error());
      // ReadAll consumes the body, so a replayable one takes its place. SignIn depends on this,
      // since GetRedirect and ManualSignIn each parse the form of the same request.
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
  // A body error takes precedence over a query error, and either one fails the whole form even
  // though some values were parsed.
  if (!err) err = query.err;
  if (err) return err;
  return form;
}

// Sends a 302. Only GET and HEAD get the small HTML body, with the URL escaped because it can hold
// request data. Cookies must be set before this call, as it writes the response head.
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

std::string Portreeve::GetRedirectURI(const std::string& host) const {
  if (!redirectURL.Host.empty()) return redirectURL.String();
  util::URL u = redirectURL;
  if (u.Scheme.empty()) u.Scheme = CookieSecure ? "https" : "http";
  u.Host = host;
  return u.String();
}

support::Result<std::string> Portreeve::GetRedirect(util::Request& r) {
  // Without a sign-in page there is no form carrying "rd", so the user returns to the address
  // first requested.
  if (SkipProviderButton) return r.RequestURI;
  auto form = parseForm(r);
  if (!form.ok()) return form.error();
  std::string target = form->Get("rd");
  // A missing or non-local "rd" falls back to the root instead of failing the request.
  return isLocalRedirect(target) ? target : "/";
}

// Every failure gives the same empty result, whether the method, the form, the user name or the
// password was at fault, so SignIn simply shows the page again.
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
  // Worked out before the credentials are checked, so a form that can't be parsed ends in an error
  // page, not in a sign-in page.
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

// The nonce goes out twice, in the CSRF cookie and at the front of the state; OAuthCallback
// accepts the sign-in only when the two agree.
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
  // Must give the same address as in OAuthStart, because OAuth requires the token request to
  // repeat the redirect URI of the authorization request.
  std::string redirectURI = GetRedirectURI(host);
  auto redeemURL = provider->GetRedeemURL();
  if (!redeemURL.ok()) return redeemURL.error();
  auto s = provider->Redeem(*redeemURL, redirectURI, code);
  if (!s.ok()) return s.error();
  // The provider is asked for the address only when the redeemed session lacks one; the review
  // below and the checks in OAuthCallback need it.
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
    // Only a denied permission is shown as 403. Other failures are logged in detail, while the
    // browser gets a general 500.
    if (session.error().Is(providers::ErrPermissionDenied())) {
      PR_LOG("{} Permission Denied: user is unauthorized when redeeming token", remoteAddr);
      return ErrorPage(w, 403, "Permission Denied", "Invalid Account");
    }
    PR_LOG("error redeeming code (client:{}): {}", remoteAddr, session.error().Text());
    return ErrorPage(w, 500, "Internal Error", "Internal Error");
  }

  std::string state = form->Get("state");
  // Splits at the first colon, so the target may contain more of them: "abc:/x?t=1:2" gives nonce
  // "abc" and target "/x?t=1:2".
  size_t colon = state.find(':');
  if (colon == std::string::npos) return ErrorPage(w, 500, "Internal Error", "Invalid State");
  std::string nonce = state.substr(0, colon);
  std::string target = state.substr(colon + 1);

  auto csrf = r.GetCookie(CSRFCookieName);
  if (!csrf) return ErrorPage(w, 403, "Permission Denied", "http: named cookie not present");
  // Cleared before the comparison, so the cookie is dropped after a mismatch too and a new attempt
  // has to begin at OAuthStart.
  ClearCSRFCookie(w, r);
  if (csrf->Value != nonce) {
    PR_LOG("{} csrf token mismatch, potential attack", remoteAddr);
    return ErrorPage(w, 403, "Permission Denied", "csrf failed");
  }
  // The state has passed through the browser and the provider, so the target is checked again
  // here.
  if (!isLocalRedirect(target)) target = "/";

  // Both the email validator and the provider's group check must agree before a session cookie is
  // written.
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

}  // namespace portreeve
