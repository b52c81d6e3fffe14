// Cluster client configuration: where the Kubernetes API is and how to authenticate to it, loaded
// from a kubeconfig file (its current context) or from the pod's in-cluster service account.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "portreeve/kube/transport.h"
#include "support/error.h"

namespace portreeve::kube {

// The in-cluster service account files.
inline constexpr const char* kServiceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount";

struct Config {
  std::string Host;             // "https://host:port"
  std::string BearerToken;
  std::string BearerTokenFile;  // read again for every request when set (tokens rotate)
  std::string CAData;           // PEM; empty means the system store
  std::string CertData, KeyData;  // client certificate PEM
  bool Insecure = false;
  double QPS = 5;
  int Burst = 10;
  std::chrono::milliseconds Timeout{0};
};

// The current context of a kubeconfig file. Relative file references are resolved against the
// file's folder.
support::Result<Config> LoadKubeConfigFile(const std::string& path);

// The configuration of a pod: KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT, the service
// account's token and CA under saDir.
support::Result<Config> InClusterConfig(const std::string& saDir = kServiceAccountDir);

// The transport that a configuration describes.
std::shared_ptr<Transport> NewTransport(const Config& c);

}  // namespace portreeve::kube
