// The session and CSRF cookies of a request: the Cookie header split into cookies, each checked
// as a signed value, and a payload that passes decoded into a session with the token cipher. A
// signed value made from the input must validate back to the same payload, and a decoded session
// must encode to a payload that decodes to the same session.
#include <chrono>
#include <cstdint>
#include <string>

#include "portreeve/cookie/cookie.h"
#include "portreeve/providers/session.h"
#include "portreeve/util/http.h"

namespace cookie = portreeve::cookie;
namespace providers = portreeve::providers;

namespace {

const cookie::Cipher* cipher() {
  static auto c = cookie::Cipher::New("0123456789abcdef0123456789abcdef");
  return c.ok() ? c->get() : nullptr;
}

void session(const std::string& payload, const cookie::Cipher* c) {
  auto s = providers::DecodeSessionState(payload, c);
  if (!s.ok()) return;
  (void)s->String();
  (void)s->IsExpired();
  auto again = s->EncodeSessionState(c);
  if (!again.ok()) return;
  auto back = providers::DecodeSessionState(*again, c);
  if (!back.ok() || back->Email != s->Email || back->User != s->User) __builtin_trap();
  // Tokens and expiry travel only with a cipher and an access token; otherwise the payload is the
  // identity alone.
  bool full = c != nullptr && !s->AccessToken.empty();
  if (full && (back->AccessToken != s->AccessToken || back->RefreshToken != s->RefreshToken ||
               back->ExpiresOn != s->ExpiresOn)) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const std::string seed = std::string("secret-of-sixteen") + "example.com";
  const auto now = cookie::Clock::time_point(std::chrono::seconds(1700000000));
  const auto expire = std::chrono::hours(168);

  portreeve::util::Header h;
  h.Add("Cookie", text);
  for (const auto& c : portreeve::util::ReadCookies(h)) {
    (void)c.String();
    auto v = cookie::ValidateAt(c, seed, expire, now);
    if (v.ok) session(v.payload, cipher());
  }

  // What a valid signature lets through: the payload as the codec sees it.
  session(text, cipher());
  session(text, nullptr);
  (void)cipher()->Decrypt(text);

  portreeve::util::Cookie made{"_oauth_proxy", cookie::SignedValue(seed, "_oauth_proxy", text, now)};
  auto v = cookie::ValidateAt(made, seed, expire, now);
  if (!v.ok || v.payload != text) __builtin_trap();
  return 0;
}
