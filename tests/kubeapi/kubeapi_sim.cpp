// Test entry: the simulator's control plane without a bundle. Generates the certificates under
// the given home, starts etcd, writes admin.kubeconfig and runs the API server until the first
// interrupt or terminate signal; then stops etcd and waits for it. Given a bundle folder, the fake
// kubelet serves its logs beside the API server.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "quillmere/pkg/simulator/apiserver/apiserver.h"
#include "quillmere/pkg/simulator/certs/certs.h"
#include "quillmere/pkg/simulator/etcd/etcd.h"
#include "quillmere/pkg/simulator/kubelet/kubelet.h"
#include "support/context.h"
#include "support/log.h"

using namespace quillmere::simulator;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kubeapi_sim <home> [cluster-ip [bundle]]\n");
    return 2;
  }
  std::string home = argv[1];
  std::string clusterIP = argc > 2 ? argv[2] : "10.53.0.1";
  support::log::Std().SetOutput(stdout);
  auto certs = certs::GenerateCerts({"localhost"}, home);
  if (!certs.ok()) support::log::Std().Fatal("Error generating certificates " + certs.error().Text());
  auto command = support::Context::WithCancel(support::Context::Background());
  auto etcdCfg = etcd::RunEmbeddedEtcd(command.ctx, home, &*certs);
  if (!etcdCfg.ok()) support::log::Std().Fatal("Error setting up embedded etcdserver " + etcdCfg.error().Text());
  apiserver::APIServerConfig cfg;
  cfg.QPS = 100;
  cfg.Burst = 100;
  cfg.Certs = &*certs;
  cfg.Etcd = &*etcdCfg;
  if (auto err = cfg.GenerateKubeConfig((std::filesystem::path(home) / "admin.kubeconfig").string()))
    support::log::Std().Fatal("Error generating kubeconfig " + err.Text());
  auto group = support::Context::WithCancel(support::Context::Background());
  std::unique_ptr<kubelet::KubeletSimulator> kubeletSim;
  std::thread kubeletTask;
  if (argc > 3) {
    auto k = kubelet::KubeletSimulator::New(group.ctx, &*certs, argv[3]);
    if (!k.ok()) support::log::Std().Fatal("Error creating kubelet " + k.error().Text());
    kubeletSim = std::move(*k);
    kubeletTask = std::thread([sim = kubeletSim.get()] { sim->RunFakeKubelet(); });
  }
  auto err = cfg.RunAPIServer(group.ctx, clusterIP);
  group.cancel();
  if (kubeletTask.joinable()) kubeletTask.join();
  command.cancel();
  etcdCfg->Done.wait();
  if (err) support::log::Std().Fatal("Error from apiserver or kublet subroutine: " + err.Text());
  support::log::Std().Info("stopped");
  return 0;
}
