/*
 * Reads settings from the environment, the clock and a mounted file, using a fallback where a
 * lookup finds nothing usable.
 */
#include "quillmere/pkg/utils/env.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string_view>

#include "support/flag.h"
#include "support/timetext.h"
#include "support/text.h"

namespace quillmere::utils {
bool EnvGetBool(const std::string& name, bool fallback) {
  const char* v = std::getenv(name.c_str());
  if (!v) return fallback;
  return support::ParseBool(v).value_or(fallback);
}

std::string Now() { return support::FormatTime(time(nullptr), "%Y-%m-%dT%H:%M:%SZ", true); }

std::string PodNamespace() {
  if (const char* ns = std::getenv("POD_NAMESPACE"); ns && *ns) return ns;
  std::ifstream in(kServiceAccountNamespaceFile);
  if (in) {
    // A namespace name is short; a file that is not one is not read whole.
    std::string data(4096, '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    // A file shorter than 4096 bytes leaves the stream in a failed state although its data
    // arrived, so the byte count decides here, not the stream state.
    data.resize(static_cast<size_t>(in.gcount()));
    std::string_view ns = support::TrimSpace(data);
    if (!ns.empty()) return std::string(ns);
  }
  return "default";
}

}  // namespace quillmere::utils
