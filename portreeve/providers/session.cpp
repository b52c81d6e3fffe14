/*
 * Turns a session into the text kept in a cookie and reads it back. Encoding writes either the
 * bare identity or four fields joined by '|', and decoding tells the two apart purely by counting
 * fields, so the identity must contain no '|'. Tokens pass through the cipher one by one, and its
 * first error ends the work.
 */
#include "portreeve/providers/session.h"

#include <charconv>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "portreeve/util/url.h"
#include "support/timetext.h"
#include "support/text.h"

namespace portreeve::providers {
namespace {

// With an '@' both fields are set, so userOrEmail later returns the same text that was decoded.
void setIdentity(SessionState& s, const std::string& id) {
  size_t at = id.find('@');
  if (at == std::string::npos) {
    s.User = id;
  } else {
    s.Email = id;
    s.User = id.substr(0, at);
  }
}

// The default text of a point in time: "2006-01-02 15:04:05 -0700 MST" in local time.
std::string timeText(Seconds t) {
  return support::FormatTime(static_cast<time_t>(t.time_since_epoch().count()), "%Y-%m-%d %H:%M:%S %z %Z", false);
}

}  // namespace

bool SessionState::IsExpired() const {
  // The zero time lies far in the past, so without the first test a session with no expiry would
  // count as expired. Whole seconds are compared: an expiry of 100 is still good at 100.9 and
  // expired from 101.
  return ExpiresOn != kZeroTime && ExpiresOn < std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
}

std::string SessionState::String() const {
  std::string o = "Session{" + userOrEmail();
  if (!AccessToken.empty()) o += " token:true";
  if (ExpiresOn != kZeroTime) o += " expires:" + timeText(ExpiresOn);
  if (!RefreshToken.empty()) o += " refresh_token:true";
  return o + "}";
}

support::Result<std::string> SessionState::EncodeSessionState(const cookie::Cipher* c) const {
  if (c == nullptr || AccessToken.empty()) return userOrEmail();
  return EncryptedString(c);
}

support::Result<std::string> SessionState::EncryptedString(const cookie::Cipher* c) const {
  if (c == nullptr) return support::Error::New("error. missing cipher");
  std::string access, refresh;
  if (!AccessToken.empty()) {
    auto e = c->Encrypt(AccessToken);
    if (!e.ok()) return e.error();
    access = *e;
  }
  if (!RefreshToken.empty()) {
    auto e = c->Encrypt(RefreshToken);
    if (!e.ok()) return e.error();
    refresh = *e;
  }
  // An empty token leaves an empty field, which keeps the field count at four.
  return fmt::format("{}|{}|{}|{}", userOrEmail(), access, ExpiresOn.time_since_epoch().count(), refresh);
}

support::Result<SessionState> DecodeSessionState(const std::string& payload, const cookie::Cipher* c) {
  auto parts = support::Split(payload, '|');
  SessionState s;
  if (parts.size() == 1) {
    setIdentity(s, parts[0]);
    return s;
  }
  if (parts.size() != 4) {
    return support::Error::New(fmt::format("invalid number of fields (got {} expected 4)", parts.size()));
  }
  if (c != nullptr) {
    if (!parts[1].empty()) {
      auto t = c->Decrypt(parts[1]);
      if (!t.ok()) return t.error();
      s.AccessToken = *t;
    }
    if (!parts[3].empty()) {
      auto t = c->Decrypt(parts[3]);
      if (!t.ok()) return t.error();
      s.RefreshToken = *t;
    }
  }
  setIdentity(s, parts[0]);
  int64_t secs = 0;
  const std::string& e = parts[2];
  auto [ptr, ec] = std::from_chars(e.data(), e.data() + e.size(), secs);
  // Trailing text counts as a failure too: "12x" gives 0, which is 1970 and not the zero time, so
  // such a session is expired.
  if (ec != std::errc() || ptr != e.data() + e.size()) secs = 0;
  s.ExpiresOn = Seconds(std::chrono::seconds(secs));
  return s;
}

}  // namespace portreeve::providers
