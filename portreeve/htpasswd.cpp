/*
 * Turns "user:hash" records into a map and checks passwords against it. Loading goes from file to
 * text to ReadRecords to map, and an error in any of these steps is returned without a user list.
 * At validation, the prefix of the stored hash picks the SHA-1 or the bcrypt check.
 */
#include "portreeve/htpasswd.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>


#include "portreeve/csv.h"
#include "support/base64.h"
#include "portreeve/util/file.h"
#include "portreeve/util/log.h"

namespace portreeve {
namespace {

constexpr size_t kMaxFileBytes = 64 << 20;

// The stored hash doubles as the setting that carries salt and cost, so a matching password
// reproduces it in full. crypt_rn reports failure with null or a text starting with '*'.
bool bcryptMatches(const std::string& password, const std::string& hash) {
  struct crypt_data data{};
  const char* out = crypt_rn(password.c_str(), hash.c_str(), &data, sizeof data);
  if (out == nullptr || out[0] == '*') return false;
  std::string_view got(out);
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must be compared
  // first.
  return got.size() == hash.size() && CRYPTO_memcmp(got.data(), hash.data(), hash.size()) == 0;
}

}  // namespace

bool HtpasswdFile::Validate(const std::string& user, const std::string& password) const {
  auto it = Users.find(user);
  if (it == Users.end()) return false;
  const std::string& hash = it->second;
  if (hash.size() >= 5 && hash.compare(0, 5, "{SHA}") == 0) {
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(password.data()), password.size(), d);
    // The comparison is between encoded texts: a 20-byte digest gives 28 characters including
    // padding, and a stored hash of another length is refused.
    std::string want = support::Base64Encode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
    std::string_view have = std::string_view(hash).substr(5);
    return have.size() == want.size() && CRYPTO_memcmp(have.data(), want.data(), want.size()) == 0;
  }
  if (hash.size() >= 5 && (hash.compare(0, 4, "$2a$") == 0 || hash.compare(0, 4, "$2x$") == 0 ||
                           hash.compare(0, 4, "$2y$") == 0)) {
    return bcryptMatches(password, hash);
  }
  PR_LOG("Invalid htpasswd entry for {}. Must be a SHA or bcrypt entry.", user);
  return false;
}

support::Result<std::shared_ptr<const HtpasswdFile>> NewHtpasswd(std::string_view content) {
  auto records = ReadRecords(content, ':');
  if (!records.ok()) return records.error();
  auto h = std::make_shared<HtpasswdFile>();
  for (const auto& r : *records) {
    // A record without a hash can never admit anyone.
    if (r.size() < 2) continue;
    // When a user appears twice, the later record wins; fields after the second are ignored.
    h->Users[r[0]] = r[1];
  }
  return std::shared_ptr<const HtpasswdFile>(std::move(h));
}

support::Result<std::shared_ptr<const HtpasswdFile>> NewHtpasswdFromFile(const std::string& path) {
  auto text = util::ReadFile(path, kMaxFileBytes);
  if (!text.ok()) return text.error();
  return NewHtpasswd(*text);
}

}  // namespace portreeve
