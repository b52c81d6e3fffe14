// The manager's cluster-facing phase bodies: the clients of "init", made from the pod's service
// account, and the bundle writer of "cluster bundle".
#include "quillmere/pkg/manager/client/discovery.h"
#include "quillmere/pkg/manager/client/kubernetes.h"
#include "quillmere/pkg/manager/collectors/cluster.h"
#include "quillmere/pkg/manager/manager.h"
#include "quillmere/pkg/utils/env.h"

namespace quillmere::manager {

// The three clients share one configuration, so restConfig is stored before any of them is made. A
// failure returns at once and leaves the members set so far in place: if the metrics client cannot
// be made, k8s is already replaced while discovery is untouched.
support::Error FieldpackManager::newClusterClients() {
  auto cfg = client::InClusterConfig();
  if (!cfg.ok()) return cfg.error();
  restConfig = std::make_shared<client::RestConfig>(std::move(*cfg));
  auto k = client::NewKubernetesClient(context, *restConfig);
  if (!k.ok()) return k.error();
  k8s = std::move(*k);
  auto m = client::NewMetricsClient(context, *restConfig);
  if (!m.ok()) return m.error();
  k8sMetrics = std::move(*m);
  auto d = client::NewDiscoveryClient(context, *restConfig);
  if (!d.ok()) return d.error();
  discovery = std::move(*d);
  return support::Error();
}

support::Result<std::string> FieldpackManager::generateClusterBundle(const std::string& workingDir) {
  collectors::ClusterSettings s;
  s.BundleName = BundleName;
  s.IssueURL = IssueURL;
  s.Description = Description;
  s.PodNamespace = PodNamespace;
  s.Namespaces = Namespaces;
  s.BundleCollectors = BundleCollectors;
  s.ExcludeResources = ExcludeResources;
  // The collector borrows both clients as raw pointers and the manager keeps ownership. They have
  // to be set before this call, because GenerateClusterBundle dereferences k8s in its first step.
  s.k8s = k8s.get();
  s.discovery = discovery.get();
  s.context = context;
  s.now = utils::Now;
  return collectors::Cluster(std::move(s)).GenerateClusterBundle(workingDir);
}

}  // namespace quillmere::manager
