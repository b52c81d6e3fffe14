// Session cookie signing, validation windows, the token cipher and the session payload codec,
// checked against OpenSSL's command-line tool as an independent implementation.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "portreeve/cookie/cookie.h"
#include "portreeve/providers/session.h"
#include "support/base64.h"
#include "support/process.h"

namespace {

using namespace portreeve;
using Clock = std::chrono::system_clock;

// Reading the bytes as unsigned keeps values from 0x80 up at two digits, as openssl expects for
// its key and vector arguments.
std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

util::Cookie makeCookie(std::string name, std::string value) {
  util::Cookie c;
  c.Name = std::move(name);
  c.Value = std::move(value);
  return c;
}

// Builds the cookie by hand from its parts, with openssl computing the HMAC, and requires the same
// text from SignedValue. This pins the format byte for byte, so a change to it would invalidate
// cookies already issued.
TEST(CookieTest, ValueMintedByOpensslValidates) {
  // The seed is the cookie secret followed directly by the request host with its port, which binds
  // a cookie to one host.
  const std::string seed = "secret-0123456789proxy.example:8443";
  const std::string payload = "alice@example.com";
  // The time is read once and passed to signing and validation alike, so the result cannot change
  // when a second passes during the test.
  const auto now = Clock::now();
  const std::string secs = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  const std::string encoded = support::Base64URLEncode(payload);
  support::Command cmd{"openssl", {"dgst", "-sha1", "-hmac", seed, "-binary"}};
  // The signed text is the cookie name, the encoded payload and the seconds, joined without
  // separators. The bars appear only in the cookie value.
  cmd.stdinText = "_portreeve" + encoded + secs;
  auto res = support::Run(cmd);
  ASSERT_FALSE(res.error) << res.error.Text() << res.errOut;
  const std::string minted = encoded + "|" + secs + "|" + support::Base64URLEncode(res.out);
  EXPECT_EQ(minted, cookie::SignedValue(seed, "_portreeve", payload, now));

  auto v = cookie::ValidateAt(makeCookie("_portreeve", minted), seed, std::chrono::hours(168), now);
  ASSERT_TRUE(v.ok);
  EXPECT_EQ(v.payload, payload);
  // The same cookie on another port of the same host does not validate.
  EXPECT_FALSE(cookie::ValidateAt(makeCookie("_portreeve", minted), "secret-0123456789proxy.example:8444",
                                  std::chrono::hours(168), now).ok);
  // Nor under another cookie name.
  EXPECT_FALSE(cookie::ValidateAt(makeCookie("_other", minted), seed, std::chrono::hours(168), now).ok);
  // The first host's key signs again after the other's.
  EXPECT_TRUE(cookie::ValidateAt(makeCookie("_portreeve", minted), seed, std::chrono::hours(168), now).ok);
}

TEST(CookieTest, ValidationWindowAndTampering) {
  const std::string seed = "s3cr3thost:1";
  const auto now = Clock::now();
  const auto expire = std::chrono::seconds(3600);
  // Cookies carry whole seconds, so the boundary cases start from a truncated time. Otherwise the
  // fraction of the current second would blur which side of the limit they fall on.
  const auto secsNow = std::chrono::time_point_cast<std::chrono::seconds>(now);
  struct Case {
    std::string name;
    Clock::time_point signedAt;
    bool ok;
  };
  // With a lifetime of 3600 seconds, a cookie signed 3599 seconds ago passes and one signed 3600
  // seconds ago fails, so the limit itself is already expired. Times ahead of the clock are
  // tolerated up to about five minutes.
  const Case cases[] = {
      {"fresh", now, true},
      {"one second before expiry", secsNow - expire + std::chrono::seconds(1), true},
      {"exactly expired", secsNow - expire, false},
      {"one second past expiry", secsNow - expire - std::chrono::seconds(1), false},
      {"four minutes ahead", now + std::chrono::minutes(4), true},
      {"five minutes ahead", secsNow + std::chrono::minutes(5) + std::chrono::seconds(1), false},
  };
  for (const auto& c : cases) {
    std::string v = cookie::SignedValue(seed, "n", "bob", c.signedAt);
    EXPECT_EQ(cookie::ValidateAt(makeCookie("n", v), seed, expire, now).ok, c.ok) << c.name;
  }
  std::string good = cookie::SignedValue(seed, "n", "bob", now);
  auto first = good.find('|');
  auto second = good.find('|', first + 1);
  // The new payload keeps the old time and signature, so nothing but the HMAC tells it from a
  // genuine cookie.
  std::string changedPayload = support::Base64URLEncode("eve") + good.substr(first);
  // One second earlier: inside the window, so only the signature can refuse it.
  std::string changedTime = good;
  // This is the last digit of the seconds, just before the second bar. A final 5 becomes 4, while
  // a final 0 becomes 1, one second later, which is also inside the window.
  char& last = changedTime[second - 1];
  last = last == '0' ? '1' : static_cast<char>(last - 1);
  // The remaining entries break the shape: the signature missing, a fourth field, an empty value,
  // and three fields that hold no valid time.
  const std::string tampered[] = {changedPayload, changedTime, good.substr(0, second), good + "|x", "", "a|b|c"};
  for (const auto& t : tampered) EXPECT_FALSE(cookie::ValidateAt(makeCookie("n", t), seed, expire, now).ok) << t;
}

TEST(CookieTest, CheckHmac) {
  std::string a = cookie::cookieSignature("k", {"x"});
  // A SHA-1 HMAC has 20 bytes, and base64 turns every started group of 3 into 4 characters: 7
  // groups make 28.
  EXPECT_EQ(a.size(), 28u);
  EXPECT_TRUE(cookie::checkHmac(a, a));
  EXPECT_FALSE(cookie::checkHmac(a, cookie::cookieSignature("k", {"y"})));
  // Text that is not base64, and a decoded value of the wrong length, count as a mismatch and do
  // not raise an error.
  EXPECT_FALSE(cookie::checkHmac("!!!", a));
  EXPECT_FALSE(cookie::checkHmac(support::Base64URLEncode("short"), a));
}

TEST(CipherTest, TokenDecryptsWithOpenssl) {
  // The key length selects the AES variant: 32 bytes here match the aes-256-cfb passed to openssl
  // below.
  const std::string key = "0123456789abcdef0123456789abcdef";
  auto c = cookie::Cipher::New(key);
  ASSERT_TRUE(c.ok());
  const std::string token = "an access token that spans more than one AES block";
  auto enc = (*c)->Encrypt(token);
  ASSERT_TRUE(enc.ok());
  auto enc2 = (*c)->Encrypt(token);
  EXPECT_NE(*enc, *enc2);  // fresh vector each time
  auto raw = support::Base64Decode(*enc);
  ASSERT_TRUE(raw.ok());
  // The decoded text starts with the 16-byte vector, and the ciphertext follows. CFB works as a
  // stream, so there is no padding to remove.
  support::Command cmd{"openssl", {"enc", "-d", "-aes-256-cfb", "-K", hex(key), "-iv", hex(raw->substr(0, 16)), "-nopad"}};
  cmd.stdinText = raw->substr(16);
  auto res = support::Run(cmd);
  ASSERT_FALSE(res.error) << res.errOut;
  EXPECT_EQ(res.out, token);
  EXPECT_EQ(*(*c)->Decrypt(*enc), token);

  // A vector alone decrypts to an empty text; fewer than 16 bytes fail with the length.
  EXPECT_EQ(*(*c)->Decrypt(support::Base64Encode(std::string(16, 'v'))), "");
  auto shortText = (*c)->Decrypt(support::Base64Encode(std::string(15, 'v')));
  ASSERT_FALSE(shortText.ok());
  EXPECT_EQ(shortText.error().Text(), "encrypted cookie value should be at least 16 bytes, but is only 15 bytes");
  EXPECT_FALSE((*c)->Decrypt("not base64!").ok());
  // AES takes keys of 16, 24 or 32 bytes, so New refuses 17.
  EXPECT_FALSE(cookie::Cipher::New("17 bytes of key!!").ok());
}

TEST(CipherTest, Nonce) {
  auto a = cookie::Nonce();
  auto b = cookie::Nonce();
  ASSERT_TRUE(a.ok() && b.ok());
  // The 32 hex digits stand for 16 random bytes. The login tests cut the state at this length.
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

TEST(SessionTest, PayloadCodec) {
  auto cipher = *cookie::Cipher::New("0123456789abcdef");
  providers::SessionState s;
  s.AccessToken = "tok";
  s.Email = "carol@example.com";
  auto payload = s.EncodeSessionState(cipher.get());
  ASSERT_TRUE(payload.ok());
  // Three bars separate four fields: the identity, the encrypted access token, the expiry in
  // seconds and the refresh token. The email comes first and is readable without the cipher.
  EXPECT_EQ(std::count(payload->begin(), payload->end(), '|'), 3);
  EXPECT_EQ(payload->substr(0, payload->find('|')), "carol@example.com");
  // ExpiresOn was never set on this session, yet a number is still written for it. After decoding,
  // IsExpired must read that number as no expiry.
  EXPECT_NE(payload->find("|-62135596800|"), std::string::npos);
  // An empty refresh token is written as an empty field, not as the encryption of an empty text.
  EXPECT_EQ(payload->back(), '|');
  auto back = providers::DecodeSessionState(*payload, cipher.get());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->AccessToken, "tok");
  EXPECT_EQ(back->RefreshToken, "");
  // Only Email was set before encoding; the user name is derived from the part before the @.
  EXPECT_EQ(back->User, "carol");
  EXPECT_FALSE(back->IsExpired());

  // Without a cipher the tokens stay empty, and the identity alone is written.
  auto plain = providers::DecodeSessionState(*payload, nullptr);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->AccessToken, "");
  EXPECT_EQ(*s.EncodeSessionState(nullptr), "carol@example.com");
  EXPECT_FALSE(s.EncryptedString(nullptr).ok());

  // A payload with a single field is a bare identity. Without an @ it is taken as the user name,
  // and Email stays empty.
  auto user = providers::DecodeSessionState("dave", nullptr);
  EXPECT_EQ(user->User, "dave");
  EXPECT_EQ(user->Email, "");
  // Only one field or four are accepted, so two fields are an error that reports the count.
  auto bad = providers::DecodeSessionState("a|b", nullptr);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "invalid number of fields (got 2 expected 4)");
  // A non-numeric expiry reads as the Unix epoch, which lies in the past.
  auto epoch = providers::DecodeSessionState("x|||", nullptr);
  EXPECT_TRUE(epoch->IsExpired());
}

TEST(SessionTest, StringNeverShowsTokens) {
  providers::SessionState s;
  s.User = "erin";
  s.AccessToken = "secret-access";
  s.RefreshToken = "secret-refresh";
  s.ExpiresOn = providers::Seconds(std::chrono::seconds(2000000000));
  std::string t = s.String();
  // Both tokens contain "secret", so one search covers the two of them.
  EXPECT_EQ(t.find("secret"), std::string::npos);
  // rfind from position 0 tests for a prefix. It stops after the month because 2000000000 falls on
  // 18 May 2033, and the day and hour may depend on the time zone.
  EXPECT_EQ(t.rfind("Session{erin token:true expires:2033-05-", 0), 0u) << t;
  EXPECT_NE(t.find(" refresh_token:true}"), std::string::npos);
}

}  // namespace
