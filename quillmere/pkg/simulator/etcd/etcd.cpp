#include "quillmere/pkg/simulator/etcd/etcd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "kubeapi/storage/gateway.h"
#include "support/flag.h"
#include "support/log.h"
#include "support/process.h"
#include "support/dir.h"

extern char** environ;

namespace quillmere::simulator::etcd {
namespace {

using support::Error;
using support::Result;
using namespace std::chrono_literals;

constexpr auto kReadyTimeout = 60s;
constexpr auto kStopGrace = 10s;

// What the child and its watcher share.
struct Child {
  std::atomic<int> pid{0};
  std::atomic<bool> exited{false};
  std::atomic<int> status{0};
};

// Starts the program in its own process group with SIGKILL as its parent-death signal. It must
// run on the thread that outlives the child (the death signal follows the forking thread).
Result<int> spawn(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t parent = getpid();
  int errPipe[2];
  if (pipe2(errPipe, O_CLOEXEC) != 0) return support::ErrnoError("pipe", errno);
  pid_t pid = fork();
  if (pid < 0) {
    close(errPipe[0]);
    close(errPipe[1]);
    return support::ErrnoError("fork", errno);
  }
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(path.c_str(), argv.data(), environ);
    int e = errno;
    ssize_t ignored = write(errPipe[1], &e, sizeof e);
    (void)ignored;
    _exit(127);
  }
  close(errPipe[1]);
  int childErr = 0;
  ssize_t n = read(errPipe[0], &childErr, sizeof childErr);
  close(errPipe[0]);
  if (n == sizeof childErr) {
    waitpid(pid, nullptr, 0);
    return support::ErrnoError("exec " + path, childErr);
  }
  return static_cast<int>(pid);
}

// Stops the child's process group: SIGTERM, then SIGKILL after the grace period.
void stopChild(Child& c) {
  int pid = c.pid.load();
  if (pid <= 0 || c.exited.load()) return;
  kill(-pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      c.status = status;
      c.exited = true;
      kill(-pid, SIGKILL);  // stray helpers of the group
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  kill(-pid, SIGKILL);
  int status;
  waitpid(pid, &status, 0);
  c.status = status;
  c.exited = true;
}

std::string exitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal: " + support::SignalText(WTERMSIG(status));
  return "ended";
}

}  // namespace

Result<EtcdConfig> RunEmbeddedEtcd(support::Context ctx, const std::string& home, const certs::CertInfo* certs) {
  support::log::Std().Info("Creating embedded etcd server");
  std::string scheme = certs ? "https" : "http";
  std::string peerURL = scheme + "://localhost:2380";
  std::string clientURL = scheme + "://localhost:2379";
  std::string dataDir = (std::filesystem::path(home) / "embedded").string();
  std::vector<std::string> args = {
      "--name=default",
      "--data-dir=" + dataDir,
      "--logger=zap",
      "--log-level=error",
      "--listen-peer-urls=" + peerURL,
      "--initial-advertise-peer-urls=" + peerURL,
      "--listen-client-urls=" + clientURL,
      "--advertise-client-urls=" + clientURL,
      "--initial-cluster=default=" + peerURL,
  };
  if (certs) {
    for (const char* side : {"", "peer-"}) {
      args.push_back(std::string("--") + side + "cert-file=" + certs->EtcdPeerCert);
      args.push_back(std::string("--") + side + "key-file=" + certs->EtcdPeerCertKey);
      args.push_back(std::string("--") + side + "trusted-ca-file=" + certs->CACert);
      args.push_back(std::string("--") + side + "client-cert-auth");
    }
  }
  if (const char* v = std::getenv("UNSAFE_E2E_HACK_DISABLE_ETCD_FSYNC"); v && support::ParseBool(v).value_or(false)) args.push_back("--unsafe-no-fsync");

  if (Error err = support::MkdirAll(dataDir, 0700)) return err;
  auto path = support::LookPath("etcd");
  if (!path.ok()) return path.error();

  // The watcher thread forks etcd (so the parent-death signal follows it), then waits for the
  // context to end or etcd to exit. It is detached: it ends after etcd has been reaped.
  auto child = std::make_shared<Child>();
  std::promise<Error> started;
  auto startedFuture = started.get_future();
  std::promise<void> done;
  std::shared_future<void> doneFuture = done.get_future().share();
  std::thread([child, ctx, exe = *path, args, started = std::move(started), done = std::move(done)]() mutable {
    auto pid = spawn(exe, args);
    if (!pid.ok()) {
      started.set_value(pid.error());
      done.set_value();
      return;
    }
    child->pid = *pid;
    started.set_value(Error());
    while (!ctx.Done()) {
      int status;
      if (waitpid(*pid, &status, WNOHANG) == *pid) {
        child->status = status;
        child->exited = true;
        kill(-*pid, SIGKILL);
        done.set_value();
        return;
      }
      ctx.WaitFor(50ms);
    }
    stopChild(*child);
    done.set_value();
  }).detach();
  if (Error err = startedFuture.get()) return err;

  EtcdConfig cfg;
  cfg.Endpoints = {clientURL};
  cfg.Done = doneFuture;
  if (certs) cfg.TLS = {certs->EtcdPeerCert, certs->EtcdPeerCertKey, certs->CACert, "localhost"};

  kubeapi::storage::Gateway probe({clientURL, cfg.TLS.CertFile, cfg.TLS.KeyFile, cfg.TLS.CAFile});
  auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
  while (true) {
    if (child->exited.load()) return Error::New("etcd exited: " + exitText(child->status.load()));
    if (ctx.Done()) return support::Context::Canceled();
    if (probe.Health().ok()) return cfg;
    if (std::chrono::steady_clock::now() >= deadline) break;
    ctx.WaitFor(100ms);
  }
  int pid = child->pid.load();
  if (pid > 0 && !child->exited.load()) kill(-pid, SIGTERM);
  return Error::New("server took too long to start");
}

}  // namespace quillmere::simulator::etcd
