// The `simulator` command and its flags, hung below the root.
#include "quillmere/cmd/simulator/simulator.h"


#include <cstdlib>

#include "quillmere/cmd/root.h"
#include "support/log.h"

namespace quillmere::cmd {

namespace {

// The flags write into this object and Run reads it later through the same function, so it must
// outlive the command that registered them.
simulator::Settings& settings() {
  static simulator::Settings s;
  return s;
}

// Accepts only a non-empty HOME, with no fallback to the password database. Fatal ends the
// process, which is why no return follows it.
std::string userHomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  support::log::Std().Fatal("Error querying home directory $HOME is not defined");
}

}  // namespace

std::unique_ptr<Command> NewSimulatorCommand() {
  auto c = std::make_unique<Command>();
  c->Use = "simulator";
  c->Short = "Simulate a fieldpack";
  c->Long =
      "Simulate a fieldpack by loading into an empty apiserver\n"
      "The simulator will \trun an embedded etcd, apiserver and a minimal virtual kubelet.\n"
      "It will then load the fieldpack into this setup, allowing users to browse and interact with\n"
      "fieldpack contents using native k8s tooling like kubectl";
  c->Run = [](Command&, const std::vector<std::string>&) { simulator::Run(settings()); };
  auto& s = settings();
  auto& f = c->PersistentFlags();
  // The default is worked out while the tree is built, before the command word is known, so HOME
  // is read whichever command runs. With HOME=/home/u it is "/home/u/.sim".
  f.String(&s.SimHome, "sim-home", userHomeDir() + "/.sim", "default home directory where sim stores its configuration. default is $HOME/.sim");
  f.String(&s.BundlePath, "bundle-path", ".", "location to fieldpack. default is .");
  f.Bool(&s.Reset, "reset", false, "reset sim-home, will clear the contents and start a clean etcd + apiserver instance");
  f.Bool(&s.SkipLoad, "skip-load", false, "skip load / re-load of bundle. this will ensure current etcd contents are only accessible");
  f.Float32(&s.ClientQPS, "client-qps", 100, "QPS for the kubernete client to push objects to the api server");
  f.Int(&s.ClientBurst, "client-burst", 100, "Burst for the kubernete client to push objects to the api server");
  return c;
}

}  // namespace quillmere::cmd
