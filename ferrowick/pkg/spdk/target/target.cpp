/*
 * Starts spdk_tgt through the caller's execute function unless a target already answers on the
 * socket. The probe has to both create a client and list the bdevs; if either fails, its error is
 * dropped and the start goes ahead.
 */
#include "ferrowick/pkg/spdk/target/target.h"

#include <filesystem>

#include "ferrowick/pkg/spdk/client/client.h"
#include "support/log.h"

namespace ferrowick::spdk::target {

support::Error StartTarget(const std::string& spdkDir, const std::vector<std::string>& args, support::Duration timeout,
                           const ExecuteFunc& execute) {
  return internal::StartTargetWithSocket(client::kDefaultSocketPath, spdkDir, args, timeout, execute);
}

namespace internal {

support::Error StartTargetWithSocket(const std::string& socketPath, const std::string& spdkDir,
                                     const std::vector<std::string>& args, support::Duration timeout,
                                     const ExecuteFunc& execute) {
  {
    // The enclosing block destroys the probe client before the target is started.
    auto cli = client::internal::NewClientOnPath(jsonrpc::Context::Background(), socketPath);
    if (cli && (*cli)->BdevGetBdevs("", 0)) {
      support::log::Std().Info("Detected running spdk_tgt, skipped the target starting");
      return {};
    }
  }
  std::string opts;
  for (const auto& a : args) opts += " " + a;
  // With no directory the bare name is left for the shell to find on its PATH.
  std::string program = spdkDir.empty() ? "spdk_tgt" : (std::filesystem::path(spdkDir) / "spdk_tgt").lexically_normal().string();
  return execute({}, "sh", {"-c", program + " " + opts}, timeout).err;
}

}  // namespace internal
}  // namespace ferrowick::spdk::target
