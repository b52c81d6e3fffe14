// The `simulator` command's run: certificates, etcd, the admin kubeconfig, the API server and the
// fake kubelet as the two tasks of a task group, then the load of the bundle, then waiting until
// both tasks have ended.
#pragma once

#include <string>

#include "support/error.h"

namespace quillmere::cmd::simulator {

// The command-wide settings, filled from the flags.
struct Settings {
  std::string SimHome;
  std::string BundlePath = ".";
  bool Reset = false;
  bool SkipLoad = false;
  float ClientQPS = 100;
  int ClientBurst = 100;
};

inline constexpr char kDefaultServiceClusterIP[] = "10.53.0.1";

// Runs the simulator; every failure ends the process with a fatal log line.
void Run(const Settings& s);

// The cluster IP of the Service "kubernetes" of namespace default in the bundle.
support::Result<std::string> GetServiceClusterIP(const std::string& bundlePath);

}  // namespace quillmere::cmd::simulator
