// Our own Kubernetes-compatible API server: HTTPS with client-certificate or service-account token
// authentication, the resource types of the registry stored in etcd, discovery, tables, selectors,
// watch, garbage collection of owned objects, and pod logs read from the kubelet on 127.0.0.1:10250.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "kubeapi/server/http.h"
#include "kubeapi/storage/gateway.h"
#include "support/error.h"

namespace kubeapi::server {

struct Options {
  HTTPSConfig https;
  storage::Endpoint etcd;
  // The service range, "10.53.0.1/16": its first address becomes the "kubernetes" Service's.
  std::string serviceClusterIPRange = "10.53.0.1/16";
  // The kubelet's serving certificate must be signed by this CA and name "localhost".
  std::string kubeletCAFile;
  int kubeletPort = 10250;
  // When set, GET "/metrics" answers with this text exposition (authenticated like every path).
  std::function<std::string()> metricsText;
  // The private key that signs service-account tokens and verifies bearer tokens; empty: the
  // server hands out no tokens and accepts none.
  std::string serviceAccountKeyFile;
  // The issuer named in the tokens; also the one audience the server accepts.
  std::string serviceAccountIssuer = "https://localhost:6443";
};

// The first address of a range given as "address/prefix" ("10.43.0.1/16" gives 10.43.0.1).
support::Result<std::string> FirstServiceAddress(const std::string& cidr);

class APIServer {
 public:
  static support::Result<std::unique_ptr<APIServer>> New(Options opts);
  ~APIServer();

  // Registers the stored CRDs, creates the bootstrap namespaces and Service, and starts serving.
  support::Error Start();
  void Shutdown();

 private:
  APIServer() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kubeapi::server
