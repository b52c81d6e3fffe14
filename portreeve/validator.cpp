/*
 * Admits e-mail addresses by domain suffix or by a set loaded from a file, and reloads that set
 * when the file changes. newValidatorImpl returns a closure that shares ownership of the UserMap,
 * while the detached watch thread holds it weakly. NewUserMap starts the watch before the first
 * load, so an edit between the two still causes a reload. That first load runs on the caller's
 * thread and may overlap one on the watch thread; both build a separate set and publish it with
 * one atomic store.
 */
#include "portreeve/validator.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "portreeve/csv.h"
#include "portreeve/util/file.h"
#include "portreeve/util/log.h"
#include "support/error.h"
#include "support/quote.h"
#include "support/text.h"

namespace portreeve {
namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative char values.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// E-mail lists are text; a bound keeps a wrong or hostile file from taking the memory.
constexpr size_t kMaxEmailsFileBytes = 64 << 20;
constexpr uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;

// Joins the names of the set bits with "|", so a write together with an attribute change reads
// "WRITE|CHMOD".
std::string eventText(const std::string& path, uint32_t mask) {
  std::string kinds;
  auto add = [&](uint32_t bit, const char* name) {
    if (mask & bit) kinds += (kinds.empty() ? "" : "|") + std::string(name);
  };
  add(IN_CREATE, "CREATE");
  add(IN_MODIFY, "WRITE");
  add(IN_DELETE_SELF, "REMOVE");
  add(IN_MOVE_SELF, "RENAME");
  add(IN_ATTRIB, "CHMOD");
  return support::Quote(path) + ": " + kinds;
}

// An inotify watch follows the inode, not the name, so a new file under the same path needs a new
// watch. This blocks until the path exists and can be watched, however long that takes. Unlinking
// a file can show up as an attribute change, hence the first pause, which gives a replacement time
// to appear.
void waitForReplacement(const std::string& path, uint32_t mask, int fd) {
  if (mask & IN_ATTRIB) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (;;) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && inotify_add_watch(fd, path.c_str(), kWatchMask) >= 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  PR_LOG("watching resumed for {}", path);
}

}  // namespace

// The path is normalised first: "/etc/a/../emails/" becomes "/etc/emails", while "/" alone is
// kept.
void WatchForUpdates(const std::string& rawPath, std::function<void()> action) {
  std::string path = std::filesystem::path(rawPath).lexically_normal().string();
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  int fd = inotify_init1(IN_CLOEXEC);
  if (fd < 0) PR_FATAL("failed to create watcher for {}: {}", path, support::ErrnoText(errno));
  if (inotify_add_watch(fd, path.c_str(), kWatchMask) < 0) {
    PR_FATAL("failed to add {} to watcher: {}", path, support::ErrnoText(errno));
  }
  // The action runs on this thread, not the caller's, and further events wait in the queue until
  // it returns.
  std::thread([fd, path, action = std::move(action)] {
    alignas(struct inotify_event) char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        PR_LOG("error watching {}: {}", path, support::ErrnoText(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      // One read can return several events of varying length. The pointer moves on before any
      // event is skipped, so a skipped event cannot stall the loop.
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(p);
        p += sizeof(struct inotify_event) + ev->len;
        if (ev->mask & IN_IGNORED) continue;
        if (ev->mask & IN_Q_OVERFLOW) {
          PR_LOG("error watching {}: {}", path, "queue or buffer overflow");
          continue;
        }
        uint32_t mask = ev->mask & kWatchMask;
        if (mask == 0) continue;
        std::string text = eventText(path, mask);
        // The watch is renewed before the reload, so a change made during the reload raises a new
        // event.
        if (mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB)) {
          PR_LOG("watching interrupted on event: {}", text);
          waitForReplacement(path, mask, fd);
        }
        PR_LOG("reloading after event: {}", text);
        action();
      }
    }
  }).detach();
  PR_LOG("watching {} for updates", path);
}

// Storing an empty set keeps IsValid from meeting a null pointer before the first load.
UserMap::UserMap(std::string usersFile) : usersFile_(std::move(usersFile)) {
  std::atomic_store(&m_, std::make_shared<const std::set<std::string>>());
}

// The local shared_ptr keeps this set alive if a reload swaps it meanwhile. Entries are stored in
// lower case, so email must be too.
bool UserMap::IsValid(const std::string& email) const {
  auto m = std::atomic_load(&m_);
  return m->count(email) != 0;
}

// A file that cannot be opened is fatal on reloads as well. One that opens but cannot be parsed is
// logged, and the previous set stays in force.
void UserMap::LoadAuthenticatedEmailsFile() {
  bool opened = false;
  auto text = util::ReadFile(usersFile_, kMaxEmailsFileBytes, &opened);
  if (!opened) PR_FATAL("failed opening authenticated-emails-file={}, {}", support::Quote(usersFile_), text.error().Text());
  // A file that is not a regular one, or is too large, is read as a malformed one.
  auto records = text.ok() ? ReadRecords(*text, ',') : support::Result<std::vector<Record>>(text.error());
  if (!records.ok()) {
    PR_LOG("error reading authenticated-emails-file={}, {}", support::Quote(usersFile_), records.error().Text());
    return;
  }
  auto set = std::make_shared<std::set<std::string>>();
  for (const auto& r : *records) set->insert(lower(std::string(support::TrimSpace(r[0]))));
  std::atomic_store(&m_, std::shared_ptr<const std::set<std::string>>(std::move(set)));
}

std::shared_ptr<UserMap> NewUserMap(const std::string& usersFile, std::function<void()> onUpdate) {
  auto um = std::make_shared<UserMap>(usersFile);
  if (usersFile.empty()) return um;
  PR_LOG("using authenticated emails file {}", usersFile);
  // A strong reference would keep the map alive for as long as the watch thread runs.
  std::weak_ptr<UserMap> weak = um;
  WatchForUpdates(usersFile, [weak, onUpdate = std::move(onUpdate)] {
    if (auto m = weak.lock()) m->LoadAuthenticatedEmailsFile();
    if (onUpdate) onUpdate();
  });
  um->LoadAuthenticatedEmailsFile();
  return um;
}

EmailValidator newValidatorImpl(std::vector<std::string>& domains, const std::string& usersFile,
                                std::function<void()> onUpdate) {
  auto users = NewUserMap(usersFile, std::move(onUpdate));
  bool allowAll = false;
  // The caller's vector is changed: "Example.com" becomes "@example.com". Passing it in twice
  // would give "@@example.com".
  for (auto& d : domains) {
    if (d == "*") {
      allowAll = true;
    } else {
      d = "@" + lower(d);
    }
  }
  std::vector<std::string> suffixes;
  for (const auto& d : domains) {
    if (d != "*") suffixes.push_back(d);
  }
  return [users, allowAll, suffixes](const std::string& email) {
    if (email.empty()) return false;
    std::string e = lower(email);
    for (const auto& s : suffixes) {
      if (e.size() >= s.size() && e.compare(e.size() - s.size(), s.size(), s) == 0) return true;
    }
    return allowAll || users->IsValid(e);
  };
}

}  // namespace portreeve
