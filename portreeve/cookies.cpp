// The session and CSRF cookies: their attributes, signing, and loading and saving a session.
#include <algorithm>

#include "portreeve/portreeve.h"
#include "portreeve/util/log.h"
#include "support/quote.h"

namespace portreeve {
namespace {

using providers::SessionState;

// "app.example:8443" gives "app.example"; when the split fails, the text comes back unchanged.
std::string hostWithoutPort(const std::string& host) {
  auto hp = util::SplitHostPort(host);
  return hp.ok() ? hp->host : host;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The loop also runs at i == s.size(), so a trailing dot as in "1.2.3." yields an empty last part
// and is refused. The length and digit tests come before std::stoi, which would otherwise throw on
// text such as "x".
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

// Accepts a dotted IPv4 address or a host name whose labels have 1 to 63 characters and neither
// start nor end with a hyphen. At least one letter or underscore is required, so "1.2.3.4.5" or
// "10.0" is refused although its labels are well formed.
bool validCookieDomain(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if (isIPv4(host)) return true;
  if (host.front() == '.' || host.back() == '.') return false;
  size_t label = 0;
  bool letter = false;
  for (size_t i = 0; i < host.size(); i++) {
    char c = host[i];
    if (c == '.') {
      // A zero label length means two dots in a row. Testing it first also keeps host[i - 1] in
      // range.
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
  // The last label has no dot after it, so its trailing hyphen is tested here.
  return letter && host.back() != '-';
}

// The match is exact: "Lax" or an empty setting gives Default.
util::SameSite parseSameSite(const std::string& v) {
  if (v == "lax") return util::SameSite::Lax;
  if (v == "strict") return util::SameSite::Strict;
  if (v == "none") return util::SameSite::None;
  return util::SameSite::Default;
}

util::Cookie Portreeve::makeCookie(const util::Request& r, const std::string& name, const std::string& value,
                                   support::Duration lifetime, cookie::Clock::time_point now) const {
  std::string host = hostWithoutPort(r.Host);
  std::string domain;
  if (!CookieDomain.empty()) {
    // A mismatch is only logged; the configured domain still goes into the cookie.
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
  c.Path = std::string("/");
  c.Domain = domain;
  // A negative lifetime puts the expiry in the past, which is how the Clear methods remove a
  // cookie.
  c.Expires = now + std::chrono::duration_cast<cookie::Clock::duration>(lifetime);
  c.HttpOnly = CookieHttpOnly;
  c.Secure = CookieSecure;
  c.SameSiteMode = parseSameSite(CookieSameSite);
  return c;
}

// An empty payload leaves the value empty and unsigned, as ClearSessionCookie needs. Otherwise the
// seed uses r.Host with its port, unlike the domain, and LoadCookiedSession must build the same
// seed or the signature will not match.
util::Cookie Portreeve::MakeSessionCookie(const util::Request& r, const std::string& payload, support::Duration lifetime,
                                          cookie::Clock::time_point now) const {
  std::string value;
  if (!payload.empty()) {
    value = cookie::SignedValue(CookieSeed + r.Host, CookieName, payload, now);
    // Browsers commonly limit a cookie to about 4096 bytes. The cookie is sent regardless, and the
    // size logged leaves out its name and attributes.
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

// A browser drops a cookie when the replacement has the same name, domain and path, so this goes
// through the same makeCookie as the setter.
void Portreeve::ClearSessionCookie(util::ResponseWriter& w, const util::Request& r) {
  w.Hdr().Add("Set-Cookie", MakeSessionCookie(r, "", -std::chrono::hours(1), cookie::Clock::now()).String());
}

void Portreeve::SetCSRFCookie(util::ResponseWriter& w, const util::Request& r, const std::string& value) {
  w.Hdr().Add("Set-Cookie", MakeCSRFCookie(r, value, CookieExpire, cookie::Clock::now()).String());
}

void Portreeve::ClearCSRFCookie(util::ResponseWriter& w, const util::Request& r) {
  w.Hdr().Add("Set-Cookie", MakeCSRFCookie(r, "", -std::chrono::hours(1), cookie::Clock::now()).String());
}

// Each failure returns early with err set and no session; noCookie tells a request without the
// cookie from one whose cookie was refused. The provider sees the payload only after Validate has
// accepted it.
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
  // Signing times are whole seconds, so the current time is floored to match: signed at 100 and
  // read at 160.7 gives an age of 60 s. The age can be negative, because Validate admits signing
  // times slightly ahead of the clock.
  auto now = std::chrono::floor<std::chrono::seconds>(cookie::Clock::now());
  out.age = now - v.signedAt;
  return out;
}

// When the provider cannot encode the session, no header is added. A successful save signs with
// the current time, so the session's age starts again from zero.
support::Error Portreeve::SaveSession(util::ResponseWriter& w, const util::Request& r, const SessionState& s) {
  auto payload = provider->CookieForSession(s, CookieCipher.get());
  if (!payload.ok()) return payload.error();
  SetSessionCookie(w, r, *payload);
  return {};
}

}  // namespace portreeve
