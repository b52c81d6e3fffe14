// The htpasswd file of local users, and a sign-in checked against it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "portreeve/htpasswd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto file = portreeve::NewHtpasswd(text);
  if (!file.ok()) return 0;
  for (const auto& [user, hash] : (*file)->Users) {
    // bcrypt's cost is the file's own choice; only cheap costs are checked here, to keep runs fast.
    if (hash.size() > 6 && hash[0] == '$' && hash[1] == '2' && std::atoi(hash.c_str() + 4) > 4) continue;
    (void)(*file)->Validate(user, "password");
    (void)(*file)->Validate(user, hash);
  }
  (void)(*file)->Validate("no such user", "");
  return 0;
}
