// Test driver of the cluster bundle writer: builds the clients from the pod's in-cluster
// configuration and runs one "cluster bundle" into a working folder, as the manager's phase does.
//   collect_driver WORKDIR POD_NAMESPACE [--namespaces a,b] [--exclude res.group,...]
//                  [--extra-collectors a,b] [--bundlename n] [--debug]
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "quillmere/pkg/manager/client/discovery.h"
#include "quillmere/pkg/manager/client/kubernetes.h"
#include "quillmere/pkg/manager/collectors/cluster.h"
#include "quillmere/pkg/utils/env.h"
#include "support/log.h"

namespace client = quillmere::manager::client;
namespace col = quillmere::manager::collectors;

// Turns the command line into one settings record, makes the Kubernetes and discovery clients from
// the same in-cluster configuration, and hands everything to the collector, which works in
// WORKDIR. Comma lists go through one splitter that keeps empty pieces, so "a,,b" gives three
// entries and an empty text gives one empty entry. The exit status is 2 for missing arguments, 1
// for a failed step and 0 after the ARCHIVE line.
static std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t c = s.find(',', start);
    out.push_back(s.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos) break;
    start = c + 1;
  }
  return out;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: collect_driver WORKDIR POD_NAMESPACE [options]\n");
    return 2;
  }
  col::ClusterSettings s;
  s.PodNamespace = argv[2];
  s.BundleName = "test-bundle";
  s.IssueURL = "";
  s.Description = "collected by the test driver";
  std::vector<std::string> extra;
  for (int i = 3; i < argc; i++) {
    std::string a = argv[i];
    // A flag given last gets an empty value; the extra i++ of a flag that takes one then just ends
    // the loop.
    std::string v = i + 1 < argc ? argv[i + 1] : "";
    if (a == "--namespaces") {
      s.Namespaces = splitList(v), i++;
    } else if (a == "--exclude") {
      for (const auto& e : splitList(v)) {
        // Cuts at the first dot, so "ingresses.networking.k8s.io" gives resource "ingresses" and
        // group "networking.k8s.io"; "pods" has no dot and gets the empty core group. Blank
        // entries are dropped below.
        size_t dot = e.find('.');
        client::GroupResource gr{dot == std::string::npos ? "" : e.substr(dot + 1), e.substr(0, dot)};
        if (!gr.Group.empty() || !gr.Resource.empty()) s.ExcludeResources.push_back(gr);
      }
      i++;
    } else if (a == "--extra-collectors") {
      extra = splitList(v), i++;
    } else if (a == "--bundlename") {
      s.BundleName = v, i++;
    } else if (a == "--debug") {
      support::log::Std().SetLevel(support::log::Level::Trace);
    }
  }
  // Core secrets are put on the exclude list whatever the options say.
  s.ExcludeResources.insert(s.ExcludeResources.begin(), client::GroupResource{"", "secrets"});
  s.BundleCollectors = extra;
  s.BundleCollectors.push_back("cluster");
  s.BundleCollectors.push_back("default");
  support::log::Std().SetOutput(stdout);

  auto cfg = client::InClusterConfig();
  if (!cfg.ok()) {
    std::fprintf(stderr, "%s\n", cfg.error().Text().c_str());
    return 1;
  }
  auto k8s = client::NewKubernetesClient(support::Context::Background(), *cfg);
  auto disc = client::NewDiscoveryClient(support::Context::Background(), *cfg);
  if (!k8s.ok() || !disc.ok()) return 1;
  // The settings hold raw pointers here, so k8s and disc must outlive the bundle run.
  s.k8s = k8s->get();
  s.discovery = disc->get();
  s.now = quillmere::utils::Now;
  col::Cluster c(s);
  auto name = c.GenerateClusterBundle(argv[1]);
  if (!name.ok()) {
    std::fprintf(stderr, "%s\n", name.error().Text().c_str());
    return 1;
  }
  std::printf("ARCHIVE %s\n", name->c_str());
  return 0;
}
