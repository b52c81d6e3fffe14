// A response writer for handler tests: keeps the headers, the first status and the body, and
// counts flushes.
#pragma once

#include <string>
#include <string_view>

#include "portreeve/util/http.h"

namespace portreeve::upstream {

struct recorder : util::ResponseWriter, util::Flusher {
  util::Header h;
  int status = 0;
  std::string body;
  int flushes = 0;
  util::Header& Hdr() override { return h; }
  void WriteHeader(int code) override {
    if (!status) status = code;
  }
  support::Result<size_t> Write(std::string_view d) override {
    if (!status) status = 200;
    body.append(d);
    return d.size();
  }
  void Flush() override { flushes++; }
};

}  // namespace portreeve::upstream
