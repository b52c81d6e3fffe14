/*
 * Checks token signing, verification and key loading with freshly generated EC keys in temporary
 * files. One helper supplies the claims; the tests change a field, the key, the issuer or the
 * finished string, then compare the result or the exact refusal text. The current time is an
 * argument of Verify, so a fixed instant makes the expiry cases repeatable.
 */
#include "kubeapi/server/tokens.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/base64.h"

namespace kubeapi::server {
namespace {

constexpr int64_t kNow = 1700000000;
const std::string kIssuer = "https://localhost:6443";

// A fresh EC key of the given curve in a PEM file that lives as long as the fixture.
class KeyFile {
 public:
  explicit KeyFile(const char* curve) {
    // mkstemp writes the chosen name over the X's, so this must be a writable array, and path_ is
    // copied only after the call.
    char name[] = "/tmp/tokens_test.XXXXXX";
    int fd = mkstemp(name);
    path_ = name;
    FILE* f = fdopen(fd, "w");
    EVP_PKEY* key = EVP_EC_gen(curve);
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    EVP_PKEY_free(key);
    // Flushes the PEM text to disk before Load reads it, and closes fd too, which fdopen handed to
    // the stream.
    fclose(f);
  }
  ~KeyFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TokenClaims claims() {
  TokenClaims c;
  c.issuer = kIssuer;
  c.audiences = {kIssuer};
  c.namespace_ = "pellow-system";
  c.serviceAccount = "fieldpack";
  c.serviceAccountUID = "0b5c2f7e-8d4a-4f3e-9a55-2f5e3c1d7a10";
  c.issuedAt = kNow;
  // The end is exclusive: the expired case verifies at exactly kNow + 3600 and is refused.
  c.expiresAt = kNow + 3600;
  return c;
}

TEST(Tokens, SignedTokenVerifiesWithItsClaims) {
  KeyFile key("P-521");
  auto issuer = TokenIssuer::Load(key.path(), kIssuer);
  ASSERT_TRUE(issuer.ok()) << issuer.error().Text();
  auto token = (*issuer)->Sign(claims());
  ASSERT_TRUE(token.ok()) << token.error().Text();
  auto got = (*issuer)->Verify(*token, kNow + 10, {kIssuer});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->Subject(), "system:serviceaccount:pellow-system:fieldpack");
  EXPECT_EQ(got->serviceAccountUID, claims().serviceAccountUID);
  EXPECT_EQ(got->expiresAt, kNow + 3600);
}

TEST(Tokens, RefusesTokensItShouldNotAccept) {
  KeyFile key("P-521"), other("P-521");
  auto issuer = TokenIssuer::Load(key.path(), kIssuer);
  auto stranger = TokenIssuer::Load(other.path(), kIssuer);
  // Shares the key with issuer, so its signature verifies and only the issuer name can cause the
  // refusal.
  auto elsewhere = TokenIssuer::Load(key.path(), "https://elsewhere:6443");
  ASSERT_TRUE(issuer.ok() && stranger.ok() && elsewhere.ok());
  std::string good = *(*issuer)->Sign(claims());
  TokenClaims otherAudience = claims();
  otherAudience.audiences = {"vault"};
  TokenClaims future = claims();
  future.issuedAt = kNow + 3600;
  future.expiresAt = kNow + 7200;
  std::string flipped = good;
  // Swaps the fifth character of the signature for another base64url letter. The token still
  // decodes, so the refusal comes from the signature check and not from the encoding.
  flipped[good.rfind('.') + 5] = flipped[good.rfind('.') + 5] == 'A' ? 'B' : 'A';
  std::string payloadSwapped = good.substr(0, good.find('.') + 1) +
                               support::Base64RawURLEncode(R"({"iss":"https://localhost:6443","aud":["https://localhost:6443"],"exp":9999999999,"sub":"system:serviceaccount:kube-system:admin","kubernetes.io":{"namespace":"kube-system","serviceaccount":{"name":"admin","uid":"x"}}})") +
                               good.substr(good.rfind('.'));
  // Only the header is replaced. The expected text names the algorithm, so the header must be
  // judged before the signature, which would fail as well.
  std::string noneAlg = support::Base64RawURLEncode(R"({"alg":"none"})") + good.substr(good.find('.'));
  struct Case {
    const char* what;
    std::string token;
    int64_t now;
    std::string why;
  };
  // The texts also fix the order of the checks: the huge token has no dots, yet must be refused
  // for its length and not as a malformed JWT.
  const Case cases[] = {
      {"signed by another key", *(*stranger)->Sign(claims()), kNow, "signature does not verify"},
      {"another issuer", *(*elsewhere)->Sign(claims()), kNow, "token issuer is not accepted"},
      {"another audience", *(*issuer)->Sign(otherAudience), kNow, "token audiences are not accepted"},
      {"expired", good, kNow + 3600, "token has expired"},
      {"issued in the future", *(*issuer)->Sign(future), kNow, "token is not valid yet"},
      {"signature changed", flipped, kNow, "signature does not verify"},
      {"claims swapped", payloadSwapped, kNow, "signature does not verify"},
      {"algorithm none", noneAlg, kNow, "unsupported signing algorithm"},
      {"two parts", good.substr(0, good.rfind('.')), kNow, "not a compact JWT"},
      {"four parts", good + ".x", kNow, "not a compact JWT"},
      {"bad encoding", "a*b.c.d", kNow, "malformed encoding"},
      {"empty", "", kNow, "not a compact JWT"},
      {"huge", std::string(20000, 'a'), kNow, "token too long"},
  };
  for (const auto& c : cases) {
    auto got = (*issuer)->Verify(c.token, c.now, {kIssuer});
    // Stops at the first accepted token, because error() is read next and needs a failed result.
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error().Text(), "invalid bearer token, " + c.why) << c.what;
  }
}

TEST(Tokens, LoadNeedsAP521PrivateKey) {
  // A well-formed EC key, so that the curve alone is what Load objects to.
  KeyFile p256("P-256");
  auto wrongCurve = TokenIssuer::Load(p256.path(), kIssuer);
  ASSERT_FALSE(wrongCurve.ok());
  EXPECT_NE(wrongCurve.error().Text().find("an EC key on P-521 is required"), std::string::npos);
  EXPECT_FALSE(TokenIssuer::Load("/nonexistent/sa-key.pem", kIssuer).ok());
}

}  // namespace
}  // namespace kubeapi::server
