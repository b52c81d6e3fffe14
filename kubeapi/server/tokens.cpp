/*
 * Issues and checks service-account tokens, which are compact JWTs signed with ES512. Load reads a
 * P-521 private key and derives its key id; Sign and Verify then use that key and the issuer name
 * without changing them. OpenSSL handles ECDSA signatures as DER while a JWT carries the bare
 * numbers r and s, so each direction converts between the two. Verify reads the claims only once
 * the signature holds, and refuses a token with an error that names the reason.
 */
#include "kubeapi/server/tokens.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/base64.h"
#include "support/file.h"
#include "support/json.h"

namespace kubeapi::server {

using nlohmann::json;
using support::Error;
using support::Result;

namespace {

// Checked before any decoding, so the work spent on an oversized token stays small.
constexpr size_t kMaxToken = 16u << 10;
constexpr size_t kMaxKeyFileBytes = 1u << 20;  // a PEM private key is a few kilobytes
constexpr size_t kMaxClaimsDepth = 8;  // the header and claims of a service-account token nest three levels
// 521 bits are 65 full bytes and one bit more, hence 66; a signature is 132 bytes.
constexpr size_t kCoordinate = 66;  // bytes of one P-521 coordinate, as ES512 signatures carry r and s
// How far ahead of now a token's start may lie: at now = 1000, nbf 1060 passes and 1061 does not.
// Expiry gets no such allowance.
constexpr int64_t kNotBeforeLeeway = 60;

Error invalid(const std::string& why) { return Error::New("invalid bearer token, " + why); }

std::string newJTI() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace

// Owns pkey and frees it when destroyed. It must not be copied, as both copies would free the same
// key.
struct TokenIssuer::Key {
  EVP_PKEY* pkey = nullptr;
  std::string kid;
  ~Key() { EVP_PKEY_free(pkey); }
};

// Defined here because destroying key_ needs the complete Key type.
TokenIssuer::~TokenIssuer() = default;

// Sign writes this text as "sub" and Verify rebuilds it to compare, so a change here makes tokens
// already issued fail. Namespace "t" and account "fp" give "system:serviceaccount:t:fp".
std::string TokenClaims::Subject() const { return "system:serviceaccount:" + namespace_ + ":" + serviceAccount; }

Result<std::unique_ptr<TokenIssuer>> TokenIssuer::Load(const std::string& keyFile, std::string issuer) {
  auto pem = support::ReadRegularFile(keyFile, kMaxKeyFileBytes);
  if (!pem.ok()) return Error::New("open " + keyFile + ": cannot read the service-account key");
  // The BIO reads pem's memory without copying it, so pem must live until BIO_free. The file size
  // limit keeps the cast to int in range.
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  EVP_PKEY* pkey = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (!pkey) return Error::New("service-account key " + keyFile + ": not a PEM private key");
  std::unique_ptr<TokenIssuer> t(new TokenIssuer());
  t->key_ = std::make_unique<Key>();
  // From here on Key owns pkey, so the early returns below release it along with t.
  t->key_->pkey = pkey;
  t->issuer_ = std::move(issuer);
  char curve[64] = {0};
  size_t len = 0;
  // ES512 is defined for P-521 alone, and the fixed coordinate size depends on that curve.
  if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_EC ||
      !EVP_PKEY_get_utf8_string_param(pkey, "group", curve, sizeof curve, &len) || std::string(curve) != "secp521r1")
    return Error::New("service-account key " + keyFile + ": an EC key on P-521 is required");
  // The key id is the digest of the public key, so a verifier can tell keys apart.
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_PUBKEY allocates the buffer itself, which is why OPENSSL_free has to
  // release it.
  int n = i2d_PUBKEY(pkey, &der);
  if (n <= 0) return Error::New("service-account key " + keyFile + ": cannot encode the public key");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(n), digest);
  OPENSSL_free(der);
  t->key_->kid = support::Base64RawURLEncode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
  return t;
}

Result<std::string> TokenIssuer::Sign(const TokenClaims& c) const {
  json header = {{"alg", "ES512"}, {"kid", key_->kid}};
  json payload = {{"aud", c.audiences},
                  {"exp", c.expiresAt},
                  {"iat", c.issuedAt},
                  {"iss", issuer_},
                  {"jti", newJTI()},
                  {"kubernetes.io",
                   {{"namespace", c.namespace_}, {"serviceaccount", {{"name", c.serviceAccount}, {"uid", c.serviceAccountUID}}}}},
                  {"nbf", c.issuedAt},
                  {"sub", c.Subject()}};
  // The signature covers this encoded text, not the JSON values, so a verifier must check the text
  // exactly as received.
  std::string input = support::Base64RawURLEncode(header.dump()) + "." + support::Base64RawURLEncode(payload.dump());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t sigLen = 0;
  std::string der;
  // The first EVP_DigestSign call has no buffer and only reports the largest possible size. The
  // second one signs and sets the actual size, often smaller because DER drops leading zeros, so
  // der is trimmed afterwards.
  bool ok = md && EVP_DigestSignInit(md, nullptr, EVP_sha512(), nullptr, key_->pkey) == 1 &&
            EVP_DigestSign(md, nullptr, &sigLen, reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  if (ok) {
    der.resize(sigLen);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(der.data()), &sigLen,
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    der.resize(sigLen);
  }
  EVP_MD_CTX_free(md);
  if (!ok) return Error::New("signing the token failed");
  // d2i_ECDSA_SIG moves the pointer it is given, so it gets a separate one.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (!sig) return Error::New("signing the token failed");
  std::string raw(2 * kCoordinate, '\0');
  // Pads each number with zeros on the left to 66 bytes: an r of 65 bytes gets one in front.
  // Without that the boundary between r and s would shift. The call returns -1 if a number does
  // not fit.
  bool fits = BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), kCoordinate) > 0 &&
              BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data()) + kCoordinate, kCoordinate) > 0;
  // r and s belong to sig, so it can be freed only after both have been written out.
  ECDSA_SIG_free(sig);
  if (!fits) return Error::New("signing the token failed");
  return input + "." + support::Base64RawURLEncode(raw);
}

// Runs from the form of the token through its signature to its claims, and stops at the first
// failure. The given audiences are those the caller accepts, and now is compared directly with the
// token's own times.
Result<TokenClaims> TokenIssuer::Verify(std::string_view token, int64_t now, const std::vector<std::string>& audiences) const {
  if (token.size() > kMaxToken) return invalid("token too long");
  size_t d1 = token.find('.');
  size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  // Exactly two dots are required: "a.b.c" gives d1 = 1 and d2 = 3, while a missing or a third dot
  // is refused.
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) return invalid("not a compact JWT");
  auto headerText = support::Base64RawURLDecode(token.substr(0, d1));
  auto payloadText = support::Base64RawURLDecode(token.substr(d1 + 1, d2 - d1 - 1));
  auto raw = support::Base64RawURLDecode(token.substr(d2 + 1));
  if (!headerText.ok() || !payloadText.ok() || !raw.ok()) return invalid("malformed encoding");
  auto header = support::json::Parse(*headerText, kMaxClaimsDepth);
  // The default is a json value, so an "alg" that is missing or not a text simply compares unequal
  // instead of throwing. The header never selects the algorithm: the check below always uses
  // SHA-512 and the loaded key.
  if (!header.ok() || !header->is_object() || header->value("alg", json()) != "ES512") return invalid("unsupported signing algorithm");
  // The two reads below take 66 bytes each without looking at the size, so it has to be settled
  // here.
  if (raw->size() != 2 * kCoordinate) return invalid("malformed signature");

  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw->data()), kCoordinate, nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw->data()) + kCoordinate, kCoordinate, nullptr);
  // ECDSA_SIG_set0 hands r and s over to sig only when it succeeds. On failure all three are still
  // separate and are freed one by one; the free functions accept null. After success, freeing sig
  // covers them all.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return invalid("malformed signature");
  }
  unsigned char* der = nullptr;
  // EVP_DigestVerify expects DER for ECDSA, so the raw pair is encoded again.
  int derLen = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (derLen <= 0) return invalid("malformed signature");
  // Everything before the second dot, the same text that Sign passed to the signature.
  std::string_view input = token.substr(0, d2);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool good = md && EVP_DigestVerifyInit(md, nullptr, EVP_sha512(), nullptr, key_->pkey) == 1 &&
              EVP_DigestVerify(md, der, static_cast<size_t>(derLen), reinterpret_cast<const unsigned char*>(input.data()),
                               input.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  if (!good) return invalid("signature does not verify");

  auto claims = support::json::Parse(*payloadText, kMaxClaimsDepth);
  if (!claims.ok() || !claims->is_object()) return invalid("malformed claims");
  const json& p = *claims;
  TokenClaims c;
  try {
    c.issuer = p.value("iss", "");
    // JWT allows "aud" to be one text or an array. An element that is not a text makes get throw,
    // which ends as "malformed claims".
    if (p.contains("aud") && p["aud"].is_string()) c.audiences.push_back(p["aud"].get<std::string>());
    else if (p.contains("aud") && p["aud"].is_array())
      for (const auto& a : p["aud"]) c.audiences.push_back(a.get<std::string>());
    c.issuedAt = p.value("iat", int64_t{0});
    c.expiresAt = p.value("exp", int64_t{0});
    // A token without "nbf" counts as valid from its issue time.
    int64_t notBefore = p.value("nbf", c.issuedAt);
    // A missing member becomes an empty object here, so the names come out empty and are refused
    // below; a member of another type makes value() throw.
    const json& k = p.value("kubernetes.io", json::object());
    c.namespace_ = k.value("namespace", "");
    const json& sa = k.value("serviceaccount", json::object());
    c.serviceAccount = sa.value("name", "");
    c.serviceAccountUID = sa.value("uid", "");
    if (c.issuer != issuer_) return invalid("token issuer is not accepted");
    // The empty checks are needed as well: with both names missing, the subject
    // "system:serviceaccount::" would still match itself.
    if (p.value("sub", "") != c.Subject() || c.namespace_.empty() || c.serviceAccount.empty())
      return invalid("not a service-account token");
    // A token is expired from the very second of "exp". Without that claim the value is 0, which
    // counts as expired for any current time.
    if (c.expiresAt <= now) return invalid("token has expired");
    if (notBefore > now + kNotBeforeLeeway) return invalid("token is not valid yet");
  } catch (const std::exception&) {
    return invalid("malformed claims");
  }
  // One audience in common is enough; if either list is empty, the token is refused.
  bool meant = std::any_of(c.audiences.begin(), c.audiences.end(), [&](const std::string& a) {
    return std::find(audiences.begin(), audiences.end(), a) != audiences.end();
  });
  if (!meant) return invalid("token audiences are not accepted");
  return c;
}

}  // namespace kubeapi::server
