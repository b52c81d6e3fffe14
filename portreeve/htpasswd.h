// Local users from an htpasswd file: "{SHA}" (base64 SHA-1) and bcrypt "$2a$", "$2x$", "$2y$"
// hashes. Read once at start-up; read-only afterwards and shared by all requests.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "support/error.h"

namespace portreeve {

class HtpasswdFile {
 public:
  std::map<std::string, std::string> Users;  // user -> hash
  // True when the user exists and the password matches the user's hash.
  bool Validate(const std::string& user, const std::string& password) const;
};

support::Result<std::shared_ptr<const HtpasswdFile>> NewHtpasswdFromFile(const std::string& path);
support::Result<std::shared_ptr<const HtpasswdFile>> NewHtpasswd(std::string_view content);

}  // namespace portreeve
