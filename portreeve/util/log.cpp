#include "portreeve/util/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace portreeve::util {

std::string LinePrefix(const char* file, int line) {
  const char* base = std::strrchr(file, '/');
  base = base ? base + 1 : file;
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return fmt::format("{} {}:{}: ", buf, base, line);
}

void LogLine(const char* file, int line, std::string_view msg) {
  std::string out = LinePrefix(file, line);
  out.append(msg);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  // One write per line: stdio's stderr is unbuffered and may split a long line.
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::write(2, out.data() + off, out.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

void FatalLine(const char* file, int line, std::string_view msg) {
  LogLine(file, line, msg);
  std::fflush(stdout);
  // Request tasks may still run; leave without running static destructors under them.
  std::_Exit(1);
}

}  // namespace portreeve::util
