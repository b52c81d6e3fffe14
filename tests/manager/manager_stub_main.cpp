// quillmere with the cluster-facing phase bodies replaced by stand-ins, so that the command line,
// the phase sequence, packing, signals and the HTTP API can be driven without a cluster. The
// stand-ins are steered by environment variables:
//   STUB_CLUSTER_SLEEP  seconds the cluster phase takes (it ignores cancellation, like a phase
//                       whose requests are already under way)
//   STUB_CLUSTER_FAIL   the cluster phase fails with this text
//   STUB_NODES          comma-separated nodes the node phase waits for
//   STUB_NODE_TIMEOUT   seconds the node phase waits (default 30)
//   STUB_HOLD_LOCK      seconds the node phase holds the node lock before it starts waiting
//   STUB_PROM_FAIL      the alerts phase fails with this text
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "quillmere/cmd/root.h"
#include "support/log.h"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

int envSeconds(const char* name, int def) {
  std::string v = env(name);
  return v.empty() ? def : std::atoi(v.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  auto& m = quillmere::cmd::Manager();
  m.hooks.initClients = [] { return support::Error(); };
  m.hooks.generateClusterBundle = [](const std::string& dir) -> support::Result<std::string> {
    std::this_thread::sleep_for(std::chrono::seconds(envSeconds("STUB_CLUSTER_SLEEP", 0)));
    if (!env("STUB_CLUSTER_FAIL").empty()) return support::Error::New(env("STUB_CLUSTER_FAIL"));
    std::ofstream(dir + "/metadata.yaml") << "bundlename: stub\n";
    return std::string("fieldpack_0b5c2f7e_2024-05-01T09-30-00Z.zip");
  };
  m.hooks.collectNodeBundles = [&m]() -> support::Error {
    std::string nodes = env("STUB_NODES");
    if (nodes.empty()) return support::Error::New("no nodes are found");
    auto [ch, closeCh] = support::Context::WithCancel(support::Context::Background());
    {
      std::lock_guard lock(m.nodesLock);
      m.ch = ch;
      m.closeCh = closeCh;
      std::map<std::string, std::string> expected;
      size_t start = 0;
      for (;;) {
        auto comma = nodes.find(',', start);
        expected[nodes.substr(start, comma - start)] = "";
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      std::this_thread::sleep_for(std::chrono::seconds(envSeconds("STUB_HOLD_LOCK", 0)));
      m.expectedNodes = expected;
    }
    if (ch.WaitFor(std::chrono::seconds(envSeconds("STUB_NODE_TIMEOUT", 30)))) {
      support::log::Std().Info("All node bundles are received.");
    } else {
      support::log::Std().Info("Some nodes are timeout, not all node bundles are received.");
    }
    return {};
  };
  m.hooks.collectPrometheusBundle = []() -> support::Error {
    if (!env("STUB_PROM_FAIL").empty()) return support::Error::New(env("STUB_PROM_FAIL"));
    return {};
  };
  quillmere::cmd::Execute(argc, argv);
  return 0;
}
