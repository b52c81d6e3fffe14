/*
 * Builds Kubernetes API requests from plain names, sends them over one shared RestClient and
 * returns the parsed JSON or the error. The factories check the configuration before a client
 * exists. JSON calls then go through call, which waits on the token bucket of the request's API
 * group before it runs DoJSON. Log reads take a second route: logRequest packs the connection, a
 * bucket and the request into a LogRequest, and both the wait and the HTTP exchange happen when
 * its Stream runs. The map of buckets fills on demand under a mutex.
 */
#include "quillmere/pkg/manager/client/kubernetes.h"

#include <fmt/format.h>

#include "support/url.h"

namespace quillmere::manager::client {

using support::Error;
using support::Result;

namespace {

// The limiter is built later from both numbers, so they are checked together: QPS 5 with Burst 0
// is refused, while QPS 0 with Burst 0 passes because call and Stream then skip the limiter.
Error checkConfig(const RestConfig& cfg) {
  if (cfg.Host.empty()) return Error::New("host must be a URL or a host:port pair");
  if (cfg.QPS > 0 && cfg.Burst <= 0) return Error::New("burst is required to be greater than 0 when RateLimiter is not set and QPS is set to greater than 0");
  return Error();
}

}  // namespace

Result<std::unique_ptr<KubernetesClient>> NewKubernetesClient(support::Context ctx, const RestConfig& cfg) {
  if (Error e = checkConfig(cfg); e) return e;
  auto c = std::unique_ptr<KubernetesClient>(new KubernetesClient());
  c->Context = std::move(ctx);
  // Shared ownership, because a LogRequest holds its own reference and may be streamed after this
  // client is gone.
  c->rest_ = std::make_shared<RestClient>(cfg);
  return c;
}

Result<std::unique_ptr<MetricsClient>> NewMetricsClient(support::Context ctx, const RestConfig& cfg) {
  if (Error e = checkConfig(cfg); e) return e;
  auto c = std::make_unique<MetricsClient>();
  c->Context = std::move(ctx);
  c->clientset = std::make_shared<RestClient>(cfg);
  return c;
}

// Each API group's client has its own bucket, as the typed client sets of the platform keep one
// per group client.
std::shared_ptr<TokenBucket> KubernetesClient::limiter(const std::string& group) const {
  // The lock covers lookup and creation, so two threads that are first to ask for a group get the
  // same bucket. Callers wait on the returned pointer after the lock is released, so a slow wait
  // in one group does not hold up another.
  std::lock_guard lock(mu_);
  auto& l = limiters_[group];
  if (!l) l = std::make_shared<TokenBucket>(rest_->Config().QPS, rest_->Config().Burst);
  return l;
}

// The context bounds the wait as well as the request. A QPS of zero or below means no client-side
// limit.
Result<Json> KubernetesClient::call(const support::Context& ctx, const std::string& group, Request req) const {
  if (rest_->Config().QPS > 0) {
    if (Error e = limiter(group)->Wait(ctx); e) {
      return Error::WithCause(fmt::format("client rate limiter Wait returned an error: {}", e.Text()), e);
    }
  }
  return rest_->DoJSON(ctx, req);
}

// The path takes the encoded name, while the name field keeps the plain one for error texts.
Result<Json> KubernetesClient::GetNamespace(const std::string& name) const {
  return call(Context, "", {.path = "/api/v1/namespaces/" + support::PercentEncode(name), .resource = "namespaces", .name = name});
}

// With no resource set, a generic error text gets no verb and resource suffix.
Result<Json> KubernetesClient::GetKubernetesVersion() const { return call(Context, "", {.path = "/version"}); }

Result<Json> KubernetesClient::GetAllPodsList(const std::string& ns) const {
  return call(Context, "", {.path = "/api/v1/namespaces/" + support::PercentEncode(ns) + "/pods", .resource = "pods"});
}

// The selector is encoded as one value, since a raw "&" in it would end the query parameter early.
Result<Json> KubernetesClient::GetPodsListByLabels(const std::string& ns, const std::string& selector) const {
  return call(Context, "",
              {.path = "/api/v1/namespaces/" + support::PercentEncode(ns) + "/pods?labelSelector=" + support::PercentEncode(selector),
               .resource = "pods"});
}

// Sends nothing yet. For ns "default", pod "web", container "app" and previous set, the path ends
// in /pods/web/log?container=app&previous=true&timestamps=true. The wide Accept is there because
// logs come back as text, not JSON.
LogRequest KubernetesClient::logRequest(const std::string& ns, const std::string& pod, const std::string& container,
                                        bool previous) const {
  Request req;
  req.path = "/api/v1/namespaces/" + support::PercentEncode(ns) + "/pods/" + support::PercentEncode(pod) + "/log?container=" +
             support::PercentEncode(container) + (previous ? "&previous=true" : "") + "&timestamps=true";
  req.accept = "*/*";
  req.resource = "pods";
  req.name = pod;
  return LogRequest(rest_, limiter(""), std::move(req));
}

LogRequest KubernetesClient::GetPodContainerLogRequest(const std::string& ns, const std::string& pod,
                                                       const std::string& container) const {
  return logRequest(ns, pod, container, false);
}

LogRequest KubernetesClient::GetPodContainerPreviousLogRequest(const std::string& ns, const std::string& pod,
                                                               const std::string& container) const {
  return logRequest(ns, pod, container, true);
}

// Runs under the caller's context, not the client's. The stored request is left unchanged, so each
// call spends a token and opens a new stream.
Result<std::unique_ptr<ByteStream>> LogRequest::Stream(const support::Context& ctx) const {
  if (rest_->Config().QPS > 0) {
    if (Error e = limiter_->Wait(ctx); e) {
      return Error::WithCause(fmt::format("client rate limiter Wait returned an error: {}", e.Text()), e);
    }
  }
  return rest_->Stream(ctx, req_);
}

// A failed read of the pod is an error, but a container without a usable status entry gives 0, so
// 0 does not prove that the container exists. Init containers also give 0, as Kubernetes lists
// them under another field.
Result<int32_t> KubernetesClient::GetPodRestartCount(const std::string& ns, const std::string& pod,
                                                     const std::string& container) const {
  auto p = call(support::Context::Background(), "",
                {.path = "/api/v1/namespaces/" + support::PercentEncode(ns) + "/pods/" + support::PercentEncode(pod), .resource = "pods",
                 .name = pod});
  if (!p.ok()) return p.error();
  const Json* statuses = nullptr;
  // A pod that was only just created may have no containerStatuses yet; statuses then stays null
  // and the result is 0.
  if (auto st = p->find("status"); st != p->end() && st->is_object()) {
    if (auto cs = st->find("containerStatuses"); cs != st->end() && cs->is_array()) statuses = &*cs;
  }
  if (statuses) {
    for (const Json& s : *statuses) {
      if (s.is_object() && s.value("name", "") == container) {
        auto rc = s.find("restartCount");
        if (rc != s.end() && rc->is_number()) return static_cast<int32_t>(rc->get<double>());
      }
    }
  }
  return int32_t{0};
}

// Spends from the "apps" bucket, apart from pod and node reads. As a POST, a 409 without a Status
// object gets the reason AlreadyExists.
Result<Json> KubernetesClient::CreateDaemonSets(const std::string& ns, const Json& ds) const {
  return call(Context, "apps",
              {.method = "POST", .path = "/apis/apps/v1/namespaces/" + support::PercentEncode(ns) + "/daemonsets",
               .body = support::json::Marshal(ds), .contentType = "application/json", .resource = "daemonsets.apps"});
}

// The answer's JSON is dropped, yet it must still parse: a 2xx answer that is not JSON comes back
// as an error even though the server accepted the delete.
Error KubernetesClient::DeleteDaemonSets(const std::string& ns, const std::string& name) const {
  auto r = call(Context, "apps",
                {.method = "DELETE",
                 .path = "/apis/apps/v1/namespaces/" + support::PercentEncode(ns) + "/daemonsets/" + support::PercentEncode(name),
                 .resource = "daemonsets.apps",
                 .name = name});
  return r.error();
}

Result<Json> KubernetesClient::GetDaemonSetBy(const std::string& ns, const std::string& name) const {
  return call(Context, "apps",
              {.path = "/apis/apps/v1/namespaces/" + support::PercentEncode(ns) + "/daemonsets/" + support::PercentEncode(name),
               .resource = "daemonsets.apps",
               .name = name});
}

// Nodes are cluster-scoped, so the path has no namespace part.
Result<Json> KubernetesClient::GetNodeBy(const std::string& name) const {
  return call(Context, "", {.path = "/api/v1/nodes/" + support::PercentEncode(name), .resource = "nodes", .name = name});
}

}  // namespace quillmere::manager::client
