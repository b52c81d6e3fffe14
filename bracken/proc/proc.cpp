/*
 * Finds processes by reading status files under a process folder, and turns the pid it settles on
 * into the path of that process's ns folder. Everything rests on GetProcessStatus: the ancestor
 * search repeats it from child to parent, and the search by name applies it to each numeric
 * folder. If a search by name finds nothing, the host namespace process stands in, and pid 1 if
 * that cannot be found either. No state is kept between calls, so each answer describes the moment
 * its files were read.
 */
#include "bracken/proc/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "bracken/exec/exec.h"
#include "support/log.h"

namespace bracken::proc {
namespace {

// A status file is a few kilobytes; anything past this is not a status file.
constexpr size_t kMaxStatusSize = 1 << 16;

// Reads to end of file rather than asking for the size first, because files in /proc report a size
// of 0.
support::Result<std::string> readSmallFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return support::ErrnoError("open " + path, errno);
  std::string text;
  char buf[4096];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int e = errno;
      close(fd);
      return support::ErrnoError("read " + path, e);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Checked after each append, so text overshoots the limit by at most one buffer. A file of
    // exactly 65536 bytes is still accepted.
    if (text.size() > kMaxStatusSize) {
      close(fd);
      return support::Error::New("read " + path + ": file too large");
    }
  }
  close(fd);
  return text;
}

// The whole string has to be one decimal number: "12a" stops at the letter and is refused, as are
// a sign and a value beyond 64 bits. After a failure out may already hold the leading digits, so
// it must not be used.
bool parseU64(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

// Works on the text of the path alone, so a link such as self is kept and not resolved.
std::string join(const std::string& a, const std::string& b) { return (std::filesystem::path(a) / b).lexically_normal().string(); }

}  // namespace

// Pid is required, but a missing PPid leaves 0, which reads as having no parent. Lines without a
// colon are skipped, and if a key is repeated the last value wins.
support::Result<ProcessStatus> ParseProcessStatus(std::string_view text) {
  ProcessStatus st;
  bool havePid = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a newline still counts; pos then moves past the end and the loop stops.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // Splitting at the first colon keeps a command name that contains colons whole.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    std::string value = trim(line.substr(colon + 1));
    if (key == "Name") {
      st.Name = value;
    } else if (key == "Pid") {
      if (!parseU64(value, &st.Pid)) return support::Error::New("invalid Pid " + value + " in process status");
      havePid = true;
    } else if (key == "PPid") {
      if (!parseU64(value, &st.PPid)) return support::Error::New("invalid PPid " + value + " in process status");
    }
  }
  if (!havePid) return support::Error::New("no Pid in process status");
  return st;
}

support::Result<ProcessStatus> ProcessFinder::GetProcessStatus(const std::string& pid) const {
  auto text = readSmallFile(join(join(procDirectory_, pid), "status"));
  if (!text) return text.error();
  return ParseProcessStatus(*text);
}

support::Result<ProcessStatus> ProcessFinder::FindAncestorByName(const std::string& ancestorProcess,
                                                                 const std::string& pid) const {
  auto st = GetProcessStatus(pid);
  if (!st) return st.error();
  // A process folder can be inconsistent (pid reuse while we walk, a crafted folder): remember the
  // pids seen so that a loop of parents ends the search instead of spinning for ever.
  std::set<uint64_t> seen{st->Pid};
  while (st->Name != ancestorProcess) {
    // insert reports false for a pid already visited. With parents 30, 31, 32 and back to 30, the
    // search ends when 30 comes up again.
    if (st->PPid == 0 || !seen.insert(st->PPid).second) {
      return support::Error::New(fmt::format("failed to find the ancestor process for {}", ancestorProcess));
    }
    st = GetProcessStatus(std::to_string(st->PPid));
    if (!st) return st.error();
  }
  return st;
}

support::Result<std::vector<uint64_t>> GetProcessPIDs(const std::string& processName, const std::string& procDir) {
  std::vector<std::string> names;
  DIR* d = opendir(procDir.c_str());
  if (!d) return support::ErrnoError("open " + procDir, errno);
  while (dirent* ent = readdir(d)) {
    // Some file systems do not report a type, so unknown entries are kept here and settled by
    // is_directory below. Links such as self drop out at this point.
    if (ent->d_type != DT_DIR && ent->d_type != DT_UNKNOWN) continue;
    names.emplace_back(ent->d_name);
  }
  closedir(d);
  // Sorted as text, so 20 and 200 come before 3. This decides which process
  // GetProcessNamespaceDirectory picks when several share a name.
  std::sort(names.begin(), names.end());

  ProcessFinder finder(procDir);
  std::vector<uint64_t> pids;
  for (const auto& name : names) {
    uint64_t pid;
    if (!parseU64(name, &pid) || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (!std::filesystem::is_directory(join(procDir, name))) continue;
    auto st = finder.GetProcessStatus(name);
    // A process can exit between the listing and this read, so a failure skips that one folder and
    // not the whole search.
    if (!st) {
      support::log::Std().WithError(st.error()).Debug(fmt::format("Failed to get PID ({}) status", pid));
      continue;
    }
    if (st->Name == processName) pids.push_back(pid);
  }
  if (pids.empty()) pids.push_back(GetHostNamespacePID("/host/proc"));
  std::vector<std::string> shown;
  for (auto p : pids) shown.push_back(std::to_string(p));
  support::log::Std().Trace(fmt::format("Found PIDs ({}) for process {}", exec::FormatList(shown), processName));
  return pids;
}

uint64_t GetHostNamespacePID(const std::string& hostProcDir) {
  ProcessFinder finder(hostProcDir);
  // Each name gets its own full walk from self, in this order, so a dockerd further up wins over a
  // nearer containerd. A failed walk just moves on to the next name.
  for (const char* name : {"dockerd", "containerd", "containerd-shim"}) {
    auto st = finder.FindAncestorByName(name, "self");
    if (st) return st->Pid;
  }
  return 1;
}

std::string GetHostNamespaceDirectory(const std::string& hostProcDir) {
  return GetNamespaceDirectory(hostProcDir, GetHostNamespacePID(hostProcDir));
}

std::string GetNamespaceDirectory(const std::string& procDir, uint64_t pid) {
  return join(join(procDir, std::to_string(pid)), "ns");
}

support::Result<std::string> GetProcessNamespaceDirectory(const std::string& processName, const std::string& procDir) {
  if (processName.empty()) return GetHostNamespaceDirectory(procDir);
  auto pids = GetProcessPIDs(processName, procDir);
  if (!pids) return pids.error();
  return GetNamespaceDirectory(procDir, pids->front());
}

}  // namespace bracken::proc
