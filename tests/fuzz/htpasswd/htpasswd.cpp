// The htpasswd file of local users, and a sign-in checked against it.
#include <cstdint>
#include <string>
#include <string_view>

#include "portreeve/htpasswd.h"

namespace {

// bcrypt's cost is the file's own choice, two digits after "$2?$"; only cheap costs are checked
// here, to keep runs fast (a cost of 28 takes hours by design).
bool cheap(const std::string& hash) {
  if (hash.size() < 6 || hash[0] != '$' || hash[1] != '2') return true;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return !digit(hash[4]) || !digit(hash[5]) || (hash[4] - '0') * 10 + (hash[5] - '0') <= 4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto file = portreeve::NewHtpasswd(text);
  if (!file.ok()) return 0;
  for (const auto& [user, hash] : (*file)->Users) {
    if (!cheap(hash)) continue;
    (void)(*file)->Validate(user, "password");
    (void)(*file)->Validate(user, hash);
  }
  // The file may name this user too, with a costly hash.
  const std::string nobody = "no such user";
  if (auto it = (*file)->Users.find(nobody); it == (*file)->Users.end() || cheap(it->second)) {
    (void)(*file)->Validate(nobody, "");
  }
  return 0;
}
