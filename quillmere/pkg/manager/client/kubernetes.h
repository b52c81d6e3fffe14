// The manager's typed cluster client: namespaces, pods and their logs, DaemonSets and nodes, read
// and written as JSON objects of the Kubernetes API. Calls run under the client's context and the
// per-group rate limit (5 per second, bursts of 10); errors are the API's Status errors as they come.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "quillmere/pkg/manager/client/rest.h"
#include "support/context.h"
#include "support/error.h"
#include "support/json.h"

namespace quillmere::manager::client {

using support::json::Json;

// A prepared container-log request; Stream opens it.
class LogRequest {
 public:
  LogRequest(std::shared_ptr<const RestClient> rest, std::shared_ptr<TokenBucket> limiter, Request req)
      : rest_(std::move(rest)), limiter_(std::move(limiter)), req_(std::move(req)) {}
  support::Result<std::unique_ptr<ByteStream>> Stream(const support::Context& ctx) const;
  const std::string& Path() const { return req_.path; }

 private:
  std::shared_ptr<const RestClient> rest_;
  std::shared_ptr<TokenBucket> limiter_;
  Request req_;
};

class KubernetesClient {
 public:
  support::Context Context;

  support::Result<Json> GetNamespace(const std::string& name) const;
  // The version record of the API server (gitVersion among it).
  support::Result<Json> GetKubernetesVersion() const;
  support::Result<Json> GetAllPodsList(const std::string& ns) const;
  support::Result<Json> GetPodsListByLabels(const std::string& ns, const std::string& labelSelector) const;
  LogRequest GetPodContainerLogRequest(const std::string& ns, const std::string& pod, const std::string& container) const;
  LogRequest GetPodContainerPreviousLogRequest(const std::string& ns, const std::string& pod,
                                               const std::string& container) const;
  // Reads the pod under a context that never ends.
  support::Result<int32_t> GetPodRestartCount(const std::string& ns, const std::string& pod,
                                              const std::string& container) const;
  support::Result<Json> CreateDaemonSets(const std::string& ns, const Json& daemonSet) const;
  support::Error DeleteDaemonSets(const std::string& ns, const std::string& name) const;
  support::Result<Json> GetDaemonSetBy(const std::string& ns, const std::string& name) const;
  support::Result<Json> GetNodeBy(const std::string& name) const;

  const RestClient& Rest() const { return *rest_; }

 private:
  friend support::Result<std::unique_ptr<KubernetesClient>> NewKubernetesClient(support::Context, const RestConfig&);
  support::Result<Json> call(const support::Context& ctx, const std::string& group, Request req) const;
  std::shared_ptr<TokenBucket> limiter(const std::string& group) const;
  LogRequest logRequest(const std::string& ns, const std::string& pod, const std::string& container,
                        bool previous) const;

  std::shared_ptr<const RestClient> rest_;
  mutable std::mutex mu_;
  mutable std::map<std::string, std::shared_ptr<TokenBucket>> limiters_;
};

// A configuration that cannot serve a client (no host, a rate without a burst) is the error.
support::Result<std::unique_ptr<KubernetesClient>> NewKubernetesClient(support::Context ctx, const RestConfig& cfg);

// The client of the metrics API: made from the same configuration and never used.
struct MetricsClient {
  support::Context Context;
  std::shared_ptr<const RestClient> clientset;
};
support::Result<std::unique_ptr<MetricsClient>> NewMetricsClient(support::Context ctx, const RestConfig& cfg);

}  // namespace quillmere::manager::client
