// portreeve's TOML configuration file, read and resolved over the flag defaults.
#include <cstdint>
#include <string_view>

#include "portreeve/options.h"
#include "portreeve/util/flagset.h"

// Text that fails to load ends the run early; otherwise the flags are registered but no command
// line is parsed, and the outcome of resolving is dropped, since only a crash counts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  portreeve::EnvOptions env;
  if (env.LoadText(text, "portreeve.toml")) return 0;
  portreeve::util::FlagSet flags("portreeve");
  portreeve::Options flagValues;
  portreeve::RegisterOptionFlags(flags, flagValues);
  portreeve::Options out;
  (void)portreeve::ResolveOptions(out, flagValues, flags, env);
  return 0;
}
