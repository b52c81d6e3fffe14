// The simulator's API server: the admin kubeconfig, the client configuration the loader builds
// its clients from, and the run of our own Kubernetes-compatible API server on 127.0.0.1:6443
// over the simulator's etcd, with the API server's signal handling (the first interrupt or
// terminate stops it gracefully, a second ends the process with status 1).
#pragma once

#include <memory>
#include <string>

#include "quillmere/pkg/simulator/certs/certs.h"
#include "quillmere/pkg/simulator/etcd/etcd.h"
#include "support/context.h"
#include "support/error.h"

namespace quillmere::simulator::apiserver {

// A Kubernetes client configuration: where the API server is and how to authenticate.
struct ClientConfig {
  std::string Host;             // "https://localhost:6443"
  std::string CAData;           // PEM of the trusted CA
  std::string CertData;         // PEM of the client certificate
  std::string KeyData;          // PEM of the client key
  float QPS = 0;
  int Burst = 0;
};

struct APIServerConfig {
  const certs::CertInfo* Certs = nullptr;
  const etcd::EtcdConfig* Etcd = nullptr;
  std::string KubeConfig;
  std::shared_ptr<ClientConfig> Config;
  float QPS = 0;
  int Burst = 0;

  // Writes the admin kubeconfig to path and fills Config.
  support::Error GenerateKubeConfig(const std::string& path);
  // Runs the API server until the first signal or until ctx is stopped.
  support::Error RunAPIServer(support::Context ctx, const std::string& clusterIP);
};

// Asks the running API server to stop as if an interrupt had arrived; does nothing when the
// signal handler is not installed or already has a request pending.
void RequestShutdown();

}  // namespace quillmere::simulator::apiserver
