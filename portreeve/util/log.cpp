#include "portreeve/util/log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "support/log.h"

namespace portreeve::util {

std::string LinePrefix(const char* file, int line) {
  const char* base = std::strrchr(file, '/');
  base = base ? base + 1 : file;
  return fmt::format("{} {}:{}: ", support::log::PlainTime(), base, line);
}

void LogLine(const char* file, int line, std::string_view msg) {
  support::log::WriteLine(stderr, LinePrefix(file, line).append(msg));
}

void FatalLine(const char* file, int line, std::string_view msg) {
  LogLine(file, line, msg);
  std::fflush(stdout);
  // Request tasks may still run; leave without running static destructors under them.
  std::_Exit(1);
}

}  // namespace portreeve::util
