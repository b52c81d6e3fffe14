// Request paths of the manager's HTTP API: the escaped path the router matches and the cleaned
// path it redirects to. Both are stable when applied again, and a cleaned path stays rooted.
#include <cstdint>
#include <string>
#include <string_view>

#include "quillmere/pkg/manager/httpd.h"
#include "support/url.h"

namespace httpd = quillmere::manager::httpd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  std::string clean = support::CleanRequestPath(raw);
  if (clean.empty() || clean[0] != '/' || support::CleanRequestPath(clean) != clean) __builtin_trap();
  auto escaped = httpd::EscapedPath(raw);
  if (!escaped.ok()) return 0;
  auto again = httpd::EscapedPath(*escaped);
  if (!again.ok() || *again != *escaped) __builtin_trap();
  return 0;
}
