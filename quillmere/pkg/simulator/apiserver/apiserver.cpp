#include "quillmere/pkg/simulator/apiserver/apiserver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "kubeapi/server/apiserver.h"
#include "pennet/pkg/metrics/registry.h"

namespace quillmere::simulator::apiserver {

using support::Error;

namespace {

// The API server's signal handler is process-wide and installed once: its pipe carries the
// first stop request to the running server; a second signal ends the process.
std::atomic<bool> handlerInstalled{false};
std::atomic<int> signalCount{0};
int stopPipe[2] = {-1, -1};

void onSignal(int) {
  if (signalCount.fetch_add(1) >= 1) _exit(1);
  int saved = errno;
  ssize_t n = write(stopPipe[1], "s", 1);
  (void)n;
  errno = saved;
}

Error installSignalHandler() {
  if (handlerInstalled.exchange(true)) return Error::New("the API server's signal handler can be installed only once");
  if (pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return support::ErrnoError("pipe", errno);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  return Error();
}

}  // namespace

void RequestShutdown() {
  if (!handlerInstalled.load() || stopPipe[1] < 0) return;
  // The request counts like a first signal; a full pipe means one is already pending.
  if (signalCount.fetch_add(1) >= 1) {
    signalCount.fetch_sub(1);
    return;
  }
  ssize_t n = write(stopPipe[1], "r", 1);
  (void)n;
}

Error APIServerConfig::RunAPIServer(support::Context ctx, const std::string& clusterIP) {
  if (!Certs || !Etcd) return Error::New("the API server needs certificates and an etcd server");
  kubeapi::server::Options opts;
  opts.https.address = "127.0.0.1";
  opts.https.port = 6443;
  opts.https.certFile = Certs->APICert;
  opts.https.keyFile = Certs->APICertKey;
  opts.https.clientCAFile = Certs->CACert;
  opts.etcd.url = Etcd->Endpoints.empty() ? "" : Etcd->Endpoints.front();
  opts.etcd.certFile = Certs->EtcdPeerCert;
  opts.etcd.keyFile = Certs->EtcdPeerCertKey;
  opts.etcd.caFile = Certs->CACert;
  opts.serviceClusterIPRange = clusterIP + "/16";
  opts.kubeletCAFile = Certs->CACert;
  opts.metricsText = [] { return pennet::metrics::DefaultRegistry().Gather(); };
  opts.serviceAccountKeyFile = Certs->ServiceAccountCertKey;
  opts.serviceAccountIssuer = "https://localhost:6443";
  auto server = kubeapi::server::APIServer::New(opts);
  if (!server.ok()) return server.error();

  support::Context::Subscription watcher = ctx.OnDone([] { RequestShutdown(); });
  if (Error err = installSignalHandler()) return err;
  if (ctx.Done()) RequestShutdown();  // the callback found no handler to wake when it ran at once
  if (Error err = (*server)->Start()) return err;
  while (true) {
    pollfd p{stopPipe[0], POLLIN, 0};
    if (poll(&p, 1, -1) > 0) break;
    if (errno != EINTR) break;
  }
  (*server)->Shutdown();
  return Error();
}

}  // namespace quillmere::simulator::apiserver
