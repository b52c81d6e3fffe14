/*
 * Signs and checks cookie values, and encrypts and decrypts text. SignedValue builds
 * payload|seconds|signature; ValidateAt takes it apart, recomputes the MAC and applies a time
 * window. Both reach HMAC-SHA1 through rawSignature and must feed it name, encoded payload and
 * seconds in the same order, or every cookie is refused. Cipher works apart from this: Encrypt
 * puts a random IV in front of the AES-CFB output, and Decrypt reads it back from there.
 */
#include "portreeve/cookie/cookie.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "support/base64.h"
#include "portreeve/util/url.h"
#include "support/text.h"

namespace portreeve::cookie {
namespace {

// The AES block size, which is also the length of the IV at the front of encrypted values.
constexpr size_t kBlockSize = 16;

// Takes the oldest error queued on this thread; when there is none, the text is just what.
support::Error opensslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  char buf[256] = {0};
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  return support::Error::New(e ? fmt::format("{}: {}", what, buf) : std::string(what));
}

// The key length in bytes picks AES-128, AES-192 or AES-256. Cipher::New turns a null result into
// an error, so cfb is not reached with an unusable key.
const EVP_CIPHER* cfbFor(size_t keyLen) {
  switch (keyLen) {
    case 16: return EVP_aes_128_cfb128();
    case 24: return EVP_aes_192_cfb128();
    case 32: return EVP_aes_256_cfb128();
    default: return nullptr;
  }
}

// CFB works as a stream cipher, so the output has the size of the input, without padding. It
// carries no check value: a wrong key gives other bytes, not an error.
support::Result<std::string> cfb(const std::string& key, const unsigned char* iv, std::string_view in, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return opensslError("cipher context");
  std::string out(in.size(), '\0');
  int len = 0;
  bool ok = EVP_CipherInit_ex(ctx, cfbFor(key.size()), nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv,
                              encrypt ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                             reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) == 1;
  int fin = 0;
  ok = ok && EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return opensslError("aes-cfb");
  return out;
}

// An HMAC-SHA1 context of this thread. Fetching the algorithms takes locks shared by every
// thread, so they are fetched once per thread; a signature under the key of the one before (the
// same host's cookies, mostly) starts again from the key's prepared state.
class hmacSHA1 {
 public:
  hmacSHA1() {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac) ctx_ = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);  // the context holds its own reference
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    // A null ctx_ marks the object as unusable, and Sum then returns an empty string.
    if (ctx_ && EVP_MAC_CTX_set_params(ctx_, params) != 1) {
      EVP_MAC_CTX_free(ctx_);
      ctx_ = nullptr;
    }
  }
  ~hmacSHA1() { EVP_MAC_CTX_free(ctx_); }

  // The MAC of the parts under key; empty when the library fails.
  std::string Sum(std::string_view key, std::initializer_list<std::string_view> parts) {
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t len = 0;
    if (!ctx_) return "";
    // For an unchanged key EVP_MAC_init gets null and restarts from the key it holds. keyed_ drops
    // to false first, so after a failed init the next call loads its key again.
    bool sameKey = keyed_ && key == key_;
    keyed_ = false;  // until the context holds key
    auto* k = sameKey ? nullptr : reinterpret_cast<const unsigned char*>(key.data());
    if (EVP_MAC_init(ctx_, k, sameKey ? 0 : key.size(), nullptr) != 1) return "";
    if (!sameKey) key_.assign(key);
    keyed_ = true;
    for (auto p : parts) EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(p.data()), p.size());
    if (EVP_MAC_final(ctx_, out, &len, sizeof out) != 1) return "";
    return std::string(reinterpret_cast<const char*>(out), len);
  }

 private:
  EVP_MAC_CTX* ctx_ = nullptr;
  std::string key_;  // the key the context holds, when keyed_
  bool keyed_ = false;
};

// The MAC of the parts under seed, unencoded; empty when the library fails.
std::string rawSignature(std::string_view seed, std::initializer_list<std::string_view> parts) {
  // One object per thread, so the context and its cached key need no lock.
  thread_local hmacSHA1 mac;
  return mac.Sum(seed, parts);
}

}  // namespace

std::string cookieSignature(std::string_view seed, std::initializer_list<std::string_view> parts) {
  return support::Base64URLEncode(rawSignature(seed, parts));
}

bool checkHmac(std::string_view input, std::string_view expected) {
  auto a = support::Base64URLDecode(input);
  auto b = support::Base64URLDecode(expected);
  // CRYPTO_memcmp needs equal lengths; its running time does not depend on where the bytes differ.
  if (!a.ok() || !b.ok() || a->size() != b->size()) return false;
  return CRYPTO_memcmp(a->data(), b->data(), a->size()) == 0;
}

// The MAC covers the cookie's name, so a value moved to a cookie of another name fails. Base64url
// has no '|', which keeps the fields apart. If the MAC cannot be computed, the signature is empty
// and ValidateAt refuses the value.
std::string SignedValue(std::string_view seed, std::string_view name, std::string_view payload, Clock::time_point now) {
  std::string encoded = support::Base64URLEncode(payload);
  std::string secs = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  std::string sig = cookieSignature(seed, {name, encoded, secs});
  return encoded + "|" + secs + "|" + sig;
}

Validated Validate(const util::Cookie& c, std::string_view seed, support::Duration expiration) {
  return ValidateAt(c, seed, expiration, Clock::now());
}

Validated ValidateAt(const util::Cookie& c, std::string_view seed, support::Duration expiration, Clock::time_point now) {
  Validated out;
  // payload|seconds|signature
  std::string_view v = c.Value;
  // Exactly two bars are required; without a first one, second is npos as well.
  size_t first = v.find('|');
  size_t second = first == std::string_view::npos ? first : v.find('|', first + 1);
  if (second == std::string_view::npos || v.find('|', second + 1) != std::string_view::npos) return out;
  std::string_view encoded = v.substr(0, first), secsText = v.substr(first + 1, second - first - 1);
  // The MAC is compared unencoded; one the library failed to compute matches nothing.
  std::string want = rawSignature(seed, {c.Name, encoded, secsText});
  auto got = support::Base64URLDecode(v.substr(second + 1));
  if (want.empty() || !got.ok() || got->size() != want.size() || CRYPTO_memcmp(got->data(), want.data(), want.size()) != 0) {
    return out;
  }
  int64_t secs = 0;
  auto [ptr, ec] = std::from_chars(secsText.data(), secsText.data() + secsText.size(), secs);
  // The whole field must be a number: "12x" stops short of the end and is refused.
  if (ec != std::errc() || ptr != secsText.data() + secsText.size()) return out;
  auto t = Clock::time_point(std::chrono::seconds(secs));
  auto lower = now - std::chrono::duration_cast<Clock::duration>(expiration);
  auto upper = now + std::chrono::minutes(5);
  // Both ends are exclusive. At now = 1000 s with an expiration of 600 s, stamps from 401 to 1299
  // pass; the upper margin tolerates a signer whose clock runs ahead.
  if (!(t > lower && t < upper)) return out;
  auto payload = support::Base64URLDecode(encoded);
  if (!payload.ok()) return out;
  out.payload = std::move(*payload);
  out.signedAt = t;
  out.ok = true;
  return out;
}

support::Result<std::shared_ptr<const Cipher>> Cipher::New(std::string_view key) {
  if (!cfbFor(key.size())) return support::Error::New(fmt::format("crypto/aes: invalid key size {}", key.size()));
  return std::shared_ptr<const Cipher>(new Cipher(std::string(key)));
}

// The IV is new for each call, so equal texts encrypt differently. Five bytes of text become 16 +
// 5 = 21 raw bytes, or 28 characters of base64.
support::Result<std::string> Cipher::Encrypt(std::string_view plain) const {
  unsigned char iv[kBlockSize];
  if (RAND_bytes(iv, sizeof iv) != 1) {
    return support::Error::New(fmt::format("failed to create initialization vector {}", opensslError("random source").Text()));
  }
  auto ct = cfb(key_, iv, plain, true);
  if (!ct.ok()) return ct.error();
  std::string raw(reinterpret_cast<const char*>(iv), sizeof iv);
  raw += *ct;
  return support::Base64Encode(raw);
}

support::Result<std::string> Cipher::Decrypt(std::string_view encoded) const {
  auto raw = support::Base64Decode(encoded);
  if (!raw.ok()) return support::Error::New(fmt::format("failed to decrypt cookie value {}", raw.error().Text()));
  // Exactly 16 bytes are an IV alone and decrypt to an empty text.
  if (raw->size() < kBlockSize) {
    return support::Error::New(fmt::format("encrypted cookie value should be at least {} bytes, but is only {} bytes",
                                           kBlockSize, raw->size()));
  }
  return cfb(key_, reinterpret_cast<const unsigned char*>(raw->data()), std::string_view(*raw).substr(kBlockSize), false);
}

support::Result<std::string> Nonce() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return opensslError("random source");
  std::string out;
  // Two digits per byte, so 0x0a gives "0a" and the result has 32 characters.
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace portreeve::cookie
