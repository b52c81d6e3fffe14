/*
 * Brings up a local Kubernetes control plane, fills it from a bundle and serves it until its tasks
 * end. Certificates come first because etcd, the API server and the kubelet all take them; the API
 * server also needs the etcd configuration and a service IP taken from the bundle. The API server
 * and the kubelet run on threads of a TaskGroup, while the calling thread loads the objects and
 * then waits. Those threads use locals of Run by address, so Run must join them before it returns.
 */
#include "quillmere/cmd/simulator/simulator.h"

#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "ostrand/pkg/data/convert/value.h"
#include "quillmere/pkg/simulator/apiserver/apiserver.h"
#include "quillmere/pkg/simulator/certs/certs.h"
#include "quillmere/pkg/simulator/etcd/etcd.h"
#include "quillmere/pkg/simulator/kubelet/kubelet.h"
#include "quillmere/pkg/simulator/objects/objects.h"
#include "quillmere/pkg/simulator/objects/reader.h"
#include "quillmere/pkg/bundle/bundle.h"
#include "support/context.h"
#include "support/duration.h"
#include "support/log.h"

namespace quillmere::cmd::simulator {

namespace convert = ostrand::data::convert;
namespace sim = quillmere::simulator;
using support::Error;

namespace {

// Tasks that run side by side; the first error ends the group's context.
class TaskGroup {
 public:
  explicit TaskGroup(const support::Context& parent) : group_(support::Context::WithCancel(parent)) {}
  support::Context Context() const { return group_.ctx; }
  // The thread captures this, so the group must stay in place until Wait has joined it; destroying
  // a std::thread that is still joinable terminates the process. The thread list has no lock, so
  // Go and Wait belong on one thread.
  void Go(std::function<Error()> f) {
    threads_.emplace_back([this, f = std::move(f)] {
      Error err = f();
      if (err) {
        std::lock_guard lock(mu_);
        // Only the first error is kept, since later ones may merely result from the cancel below.
        if (!first_) first_ = err;
        group_.cancel();
      }
    });
  }
  // Joins every task, so it returns only when all have ended; a task that ends without an error
  // does not stop the others. Call it once, as a joined thread cannot be joined again.
  Error Wait() {
    for (auto& t : threads_) t.join();
    group_.cancel();
    std::lock_guard lock(mu_);
    return first_;
  }

 private:
  support::Context::WithCancelResult group_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  Error first_;
};

// Wraps the JSON form for error texts: an object {"a":1} becomes &{{"a":1}}, and a value that
// cannot be marshalled becomes &{}.
std::string defaultText(const convert::Value& v) {
  auto j = convert::MarshalJSON(v);
  return j.ok() ? "&{" + *j + "}" : "&{}";
}

}  // namespace

support::Result<std::string> GetServiceClusterIP(const std::string& bundlePath) {
  // The arguments lead to a path ending in "default/v1/services.yaml" below the bundle.
  auto path = sim::objects::Abs(bundle::NamespacedResourceFile(bundlePath, "default", "v1", "services"));
  if (!path.ok()) return Error::WithCause("failed to generate absolute path: " + path.error().Text(), path.error());
  auto objs = sim::objects::GenerateObjects(*path);
  if (!objs.ok()) return objs.error();
  for (const auto& o : *objs) {
    if (o->GetName() != "kubernetes") continue;
    auto spec = o->Object.find("spec");
    const convert::Map* sm = spec != o->Object.end() ? spec->second.As<convert::Map>() : nullptr;
    auto ip = sm ? sm->find("clusterIP") : convert::Map::const_iterator();
    // A missing spec leaves sm null. The !sm test must stay first, because the placeholder
    // iterator may not be compared with one from a real map.
    if (!sm || ip == sm->end()) {
      return Error::New(fmt::format("could not find spec.clusterIP for service {}\n{}", o->GetName(), defaultText(convert::Value(o->Object))));
    }
    if (!ip->second.Is<std::string>()) {
      return Error::New(fmt::format("failed to fetch spec.clusterIP for service {}: .spec.clusterIP accessor error: value is not a string",
                                    o->GetName()));
    }
    return *ip->second.As<std::string>();
  }
  return Error::New("cannot find service kubernetes");
}

void Run(const Settings& s) {
  auto& log = support::log::Std();
  if (s.Reset) {
    // Runs before any later step is given the directory. A directory that does not exist yet is no
    // error for remove_all.
    std::error_code ec;
    std::filesystem::remove_all(s.SimHome, ec);
    if (ec) log.Fatal("Error during reset of sim-home: " + support::ErrnoError("unlinkat " + s.SimHome, ec.value()).Text());
  }
  auto command = support::Context::WithCancel(support::Context::Background());
  sim::apiserver::APIServerConfig cfg;
  cfg.QPS = s.ClientQPS;
  cfg.Burst = s.ClientBurst;

  auto certs = sim::certs::GenerateCerts({"localhost"}, s.SimHome);
  if (!certs.ok()) log.Fatal("Error generating certificates " + certs.error().Text());
  // cfg keeps plain pointers to certs and, below, to etcdCfg, so both must live until the API
  // server task has been joined.
  cfg.Certs = &*certs;
  auto etcdCfg = sim::etcd::RunEmbeddedEtcd(command.ctx, s.SimHome, &*certs);
  if (!etcdCfg.ok()) log.Fatal("Error setting up embedded etcdserver " + etcdCfg.error().Text());
  cfg.Etcd = &*etcdCfg;
  if (Error err = cfg.GenerateKubeConfig(bundle::JoinPath(s.SimHome, "admin.kubeconfig"))) log.Fatal("Error generating kubeconfig " + err.Text());

  TaskGroup group(command.ctx);
  auto kubelet = sim::kubelet::KubeletSimulator::New(group.Context(), &*certs, s.BundlePath);
  if (!kubelet.ok()) log.Fatal("Error initialisting kubelet simulator: " + kubelet.error().Text());

  std::string clusterIP;
  auto ip = GetServiceClusterIP(s.BundlePath);
  if (!ip.ok()) {
    log.WithError(ip.error()).Warning("Failed to get service cluster IP");
  } else {
    clusterIP = *ip;
  }
  // Covers a failed lookup as well as a service whose clusterIP is an empty string, which the
  // lookup returns as a success.
  if (clusterIP.empty()) {
    log.Warning(fmt::format("Cannot find service cluster IP, using default: {}", kDefaultServiceClusterIP));
    clusterIP = kDefaultServiceClusterIP;
  }

  // clusterIP is copied into the task, but cfg is shared by reference and must outlive it.
  group.Go([&cfg, ctx = group.Context(), clusterIP] { return cfg.RunAPIServer(ctx, clusterIP); });
  group.Go([k = kubelet->get()] { return k->RunFakeKubelet(); });

  // The client sees the settings the flags gave.
  if (cfg.Config) {
    cfg.Config->QPS = s.ClientQPS;
    cfg.Config->Burst = s.ClientBurst;
  }
  auto om = sim::objects::ObjectManager::New(command.ctx, cfg.Config, s.BundlePath);
  if (!om.ok()) log.Fatal("Error creating object manager " + om.error().Text());
  // The API server starts on another thread and may not answer yet, so loading waits for the
  // namespaces, for up to 30 seconds.
  if (Error err = (*om)->WaitForNamespaces(std::chrono::seconds(30))) log.Fatal(err.Text());

  if (!s.SkipLoad) {
    auto start = std::chrono::steady_clock::now();
    // Cluster-scoped objects go first because they include the namespaces, without which the API
    // server rejects namespaced objects.
    if (Error err = (*om)->CreateUnstructuredClusterObjects()) log.Fatal("Error loading cluster scoped objects " + err.Text());
    if (Error err = (*om)->CreateUnstructuredObjects()) log.Fatal("Error loading namespacedobjects " + err.Text());
    if (Error err = (*om)->CreateNodeZipObjects()) log.Fatal("Error loading node zip objects " + err.Text());
    if (Error err = (*om)->CreatedFailedObjectsList()) {
      log.WithError(err).Error("Error storing the list of failed objects");
    } else {
      log.Info("All resources loaded successfully");
    }
    auto elapsed = std::chrono::duration_cast<support::Duration>(std::chrono::steady_clock::now() - start);
    log.Info(fmt::format("Time to load all objects: {} seconds", support::FormatDuration(elapsed)));
  }

  // The simulator spends its serving time blocked here, until both tasks have ended.
  if (Error err = group.Wait()) log.Fatal("Error from apiserver or kublet subroutine: " + err.Text());
  // etcd runs on the outer context, so it is stopped only after the API server that depends on it
  // has ended; the wait then keeps its configuration alive until it is done.
  command.cancel();
  etcdCfg->Done.wait();
}

}  // namespace quillmere::cmd::simulator
