/*
 * Tests the TokenRequest decoder against messages built by hand. Small encoders for varints, byte
 * fields and number fields are nested to form messages, and envelope() wraps the result the way a
 * client would. One test compares the whole decoded JSON, the other checks the exact refusal for
 * each kind of broken input.
 */
#include "kubeapi/server/protobuf.h"

#include <string>

#include <gtest/gtest.h>

namespace kubeapi::server {
namespace {

using nlohmann::json;

// The loop body runs at least once, so 0 still encodes as one byte. 300 becomes ac 02: the high
// bit marks that more bytes follow.
std::string varint(uint64_t v) {
  std::string out;
  do {
    unsigned char b = v & 0x7f;
    v >>= 7;
    out += static_cast<char>(v ? b | 0x80 : b);
  } while (v);
  return out;
}
std::string bytes(uint32_t field, const std::string& data) { return varint(field << 3 | 2) + varint(data.size()) + data; }
// number(4, 7200) gives the key 0x20 followed by a0 38, as 7200 is 56 * 128 + 32.
std::string number(uint32_t field, uint64_t v) { return varint(field << 3) + varint(v); }

std::string envelope(const std::string& kind, const std::string& raw) {
  // The explicit length keeps the NUL that ends the magic.
  return std::string("k8s\0", 4) + bytes(1, bytes(1, "authentication.k8s.io/v1") + bytes(2, kind)) + bytes(2, raw) +
         bytes(4, "application/vnd.kubernetes.protobuf");
}

TEST(DecodeTokenRequest, ReadsTheFieldsKubectlSends) {
  std::string meta = bytes(1, "fp") + bytes(3, "t") + number(15, 7);  // an unknown varint is passed over
  std::string ref = bytes(1, "Secret") + bytes(2, "v1") + bytes(3, "s") + bytes(4, "u-1");
  std::string spec = bytes(1, "vault") + bytes(1, "https://localhost:6443") + bytes(3, ref) + number(4, 7200) +
                     varint(5 << 3 | 1) + std::string(8, '\x01');  // and a fixed64 one
  auto got = DecodeTokenRequest(envelope("TokenRequest", bytes(1, meta) + bytes(2, spec) + bytes(3, "")));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, json::parse(R"({"apiVersion":"authentication.k8s.io/v1","kind":"TokenRequest",
    "metadata":{"name":"fp","namespace":"t"},
    "spec":{"audiences":["vault","https://localhost:6443"],"expirationSeconds":7200,
            "boundObjectRef":{"kind":"Secret","apiVersion":"v1","name":"s","uid":"u-1"}}})"));

  // Here the object field is present with length zero, which is a valid empty message, unlike the
  // "no object" case below where the field is missing.
  auto empty = DecodeTokenRequest(envelope("TokenRequest", ""));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ((*empty)["spec"], json::object());
}

TEST(DecodeTokenRequest, RefusesWhatItCannotRead) {
  std::string good = envelope("TokenRequest", bytes(2, bytes(1, "a")));
  struct Case {
    const char* what;
    std::string body;
    const char* why;
  };
  // The cut falls in the envelope's last field, whose stated length then exceeds what remains.
  // Eleven 0xff bytes outrun the ten a varint may have. In "bad nested spec" a string claims 5
  // bytes but 2 follow; its literal is split so that "ab" is not read as part of the hex escape.
  const Case cases[] = {
      {"JSON", R"({"kind":"TokenRequest"})", "it does not begin with the Kubernetes envelope"},
      {"another kind", envelope("Namespace", ""), "a TokenRequest is expected"},
      {"no object", std::string("k8s\0", 4) + bytes(1, bytes(2, "TokenRequest")), "the envelope holds no object"},
      {"cut short", good.substr(0, good.size() - 1), "field longer than the message"},
      {"endless varint", std::string("k8s\0", 4) + std::string(11, '\xff'), "varint too long"},
      {"group wire type", std::string("k8s\0", 4) + varint(1 << 3 | 3), "unsupported wire type 3"},
      {"bad nested spec", envelope("TokenRequest", bytes(2, "\x0a\x05" "ab")), "field longer than the message"},
      {"many audiences", envelope("TokenRequest", bytes(2, [] {
                                    std::string s;
                                    // 100 is above the limit of 64 for one field number but below
                                    // the 256 for a whole message, so the repeat limit is the one
                                    // that answers.
                                    for (int i = 0; i < 100; i++) s += bytes(1, "a");
                                    return s;
                                  }())),
       "too many repeated fields"},
      {"invalid UTF-8 audience", envelope("TokenRequest", bytes(2, bytes(1, "a\xc8" "b"))), "a string field holds invalid UTF-8"},
      {"invalid UTF-8 name", envelope("TokenRequest", bytes(1, bytes(1, "\xff"))), "a string field holds invalid UTF-8"},
  };
  for (const auto& c : cases) {
    auto got = DecodeTokenRequest(c.body);
    ASSERT_FALSE(got.ok()) << c.what;
    // Comparing the full text shows that each body fails for its own reason and not at an earlier
    // check.
    EXPECT_EQ(got.error().Text(), std::string("the protobuf request body cannot be read: ") + c.why) << c.what;
  }
}

}  // namespace
}  // namespace kubeapi::server
