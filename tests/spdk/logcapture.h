// Test helper: captures the process-wide log for the length of a scope.
#pragma once

#include <cstdio>
#include <string>

#include "support/log.h"

namespace spdktest {

class LogCapture {
 public:
  LogCapture() : f_(std::tmpfile()) { support::log::Std().SetOutput(f_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() {
    support::log::Std().SetOutput(stderr);
    std::fclose(f_);
  }
  std::string Text() {
    std::fflush(f_);
    std::rewind(f_);
    std::string s;
    char b[4096];
    size_t n;
    while ((n = std::fread(b, 1, sizeof b, f_)) > 0) s.append(b, n);
    return s;
  }

 private:
  FILE* f_;
};

}  // namespace spdktest
