// The e-mail validator: an address is admitted by its domain ("@domain" suffixes, or "*" for
// all), or by its presence in the authenticated-e-mails file, which is watched with inotify and
// replaced whole on every change. Readers load the current set atomically without locks; the
// watch task is the only writer.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace portreeve {

using EmailValidator = std::function<bool(const std::string& email)>;

class UserMap {
 public:
  // An empty set; NewUserMap starts the watch and the first load.
  explicit UserMap(std::string usersFile);
  bool IsValid(const std::string& email) const;
  void LoadAuthenticatedEmailsFile();

 private:
  std::string usersFile_;
  std::shared_ptr<const std::set<std::string>> m_;  // accessed with std::atomic_load/store
};

// With a path: logs, starts watching the file (reloading and calling onUpdate on each change)
// and loads it once. A file that cannot be opened ends the process.
std::shared_ptr<UserMap> NewUserMap(const std::string& usersFile, std::function<void()> onUpdate);

// Builds the validator; rewrites every entry of domains other than "*" into "@" + lower case.
EmailValidator newValidatorImpl(std::vector<std::string>& domains, const std::string& usersFile,
                                std::function<void()> onUpdate);

// Watches one file for the life of the process and runs action after each change; a removed or
// replaced file is waited for and watched again.
void WatchForUpdates(const std::string& path, std::function<void()> action);

}  // namespace portreeve
