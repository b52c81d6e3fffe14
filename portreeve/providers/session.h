// One user's session and its cookie payload codec. Without a cipher (or without an access token)
// the payload is the identity alone; with both it is "identity|access|expiry|refresh", each token
// AES-CFB encrypted, the expiry in Unix seconds (the zero time, -62135596800, for none).
#pragma once

#include <chrono>
#include <string>

#include "portreeve/cookie/cookie.h"
#include "support/error.h"

namespace portreeve::providers {

using Seconds = std::chrono::sys_seconds;

// The zero time (no expiry): 0001-01-01 00:00:00 UTC.
constexpr Seconds kZeroTime{std::chrono::seconds(-62135596800LL)};

struct SessionState {
  std::string AccessToken;
  Seconds ExpiresOn = kZeroTime;
  std::string RefreshToken;
  std::string Email;
  std::string User;

  bool IsExpired() const;
  // "Session{identity token:true expires:... refresh_token:true}", never the tokens themselves.
  std::string String() const;
  // Email when not empty, else User.
  std::string userOrEmail() const { return Email.empty() ? User : Email; }
  // The cookie payload; cipher may be null.
  support::Result<std::string> EncodeSessionState(const cookie::Cipher* c) const;
  support::Result<std::string> EncryptedString(const cookie::Cipher* c) const;
};

support::Result<SessionState> DecodeSessionState(const std::string& payload, const cookie::Cipher* c);

}  // namespace portreeve::providers
