// Signed cookie values, the AES cipher for tokens carried inside the session cookie, and the
// random nonce of the CSRF cookie. A signed value is "payload|seconds|signature": URL-safe base64
// of the payload, the signing time in Unix seconds, and URL-safe base64 of HMAC-SHA1 keyed with
// the seed (cookie secret followed by the request's Host) over the cookie name, the encoded
// payload and the seconds, so a cookie only validates on the host it was made for.
#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "portreeve/util/http.h"
#include "support/duration.h"
#include "support/error.h"

namespace portreeve::cookie {

using Clock = std::chrono::system_clock;

std::string SignedValue(std::string_view seed, std::string_view name, std::string_view payload, Clock::time_point now);

struct Validated {
  std::string payload;  // empty when !ok
  Clock::time_point signedAt;
  bool ok = false;
};

// Checks a received cookie: three fields, a matching signature, a signing time strictly inside
// (now - expiration, now + 5 minutes), a decodable payload.
Validated Validate(const util::Cookie& c, std::string_view seed, support::Duration expiration);
Validated ValidateAt(const util::Cookie& c, std::string_view seed, support::Duration expiration, Clock::time_point now);

// URL-safe base64 of HMAC-SHA1 keyed with seed over the parts in order.
std::string cookieSignature(std::string_view seed, std::initializer_list<std::string_view> parts);
// Constant-time comparison of two encoded signatures; false when either does not decode.
bool checkHmac(std::string_view input, std::string_view expected);

// AES in CFB mode (128-bit segments) with a fresh random vector per encryption; the key is 16, 24
// or 32 bytes. Read-only after construction and shared by all requests.
class Cipher {
 public:
  static support::Result<std::shared_ptr<const Cipher>> New(std::string_view key);
  // Standard base64 of vector and cipher text.
  support::Result<std::string> Encrypt(std::string_view plain) const;
  support::Result<std::string> Decrypt(std::string_view encoded) const;

 private:
  explicit Cipher(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

// 16 random bytes as 32 lower-case hexadecimal digits.
support::Result<std::string> Nonce();

}  // namespace portreeve::cookie
