// Diagnostic lines of the proxy: standard error, each line prefixed with the local date, the time
// to the second and the source file's base name and line ("2026/12/17 21:03:04 options.cpp:88: "),
// written in one write so concurrent lines never interleave.
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace portreeve::util {

// Writes one line; file is a path (only its base name is shown).
void LogLine(const char* file, int line, std::string_view msg);
// Writes one line and ends the process with status 1.
[[noreturn]] void FatalLine(const char* file, int line, std::string_view msg);

// The prefix of a line, exposed for tests: "2006/01/02 15:04:05 file:line: ".
std::string LinePrefix(const char* file, int line);

}  // namespace portreeve::util

// PR_LOG("format {}", args...) and PR_FATAL(...) take fmt-style format strings.
#define PR_LOG(...) ::portreeve::util::LogLine(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
#define PR_FATAL(...) ::portreeve::util::FatalLine(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
