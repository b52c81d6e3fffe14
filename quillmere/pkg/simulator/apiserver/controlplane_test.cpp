// The control plane's interfaces in a private network namespace: etcd's settings as its command
// line shows them, the kubeconfig, and the graceful stop of the API server when its context ends.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/base64.h"

#include "quillmere/pkg/simulator/apiserver/apiserver.h"
#include "quillmere/pkg/simulator/certs/certs.h"
#include "quillmere/pkg/simulator/etcd/etcd.h"
#include "support/log.h"
#include "support/process.h"
#include "tests/testsupport/tempdir.h"

namespace quillmere::simulator {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PrivateNetwork : public ::testing::Environment {
 public:
  // The servers use fixed ports (2379, 2380, 6443), so a network namespace of our own keeps them
  // from clashing with the host's. Only the calling thread moves, but threads and child processes
  // started later inherit the namespace. Its loopback interface starts down and must be brought up
  // before localhost works.
  void SetUp() override {
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "needs root for a private network namespace";
    auto up = support::Run({.program = "ip", .args = {"link", "set", "lo", "up"}});
    ASSERT_TRUE(up.error.ok()) << up.errOut;
  }
};
// Registered during static initialisation, so it is in place before the tests start; gtest takes
// ownership of the object.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The command line of our etcd child, arguments joined by spaces.
std::string etcdCommandLine() {
  std::string me = std::to_string(getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process can end between the listing and this read; the text is then empty and the entry is
    // skipped below.
    std::string stat = readFile(e.path() / "stat");
    // The name in parentheses may itself hold spaces or parentheses, so fields are counted from
    // the last one. In "812 (etcd) S 40" it is at 9, and the text from 11 on gives state "S" and
    // parent "40".
    auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(etcd)") == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid != me) continue;
    std::string cmd = readFile(e.path() / "cmdline");
    // The kernel separates the arguments with NUL bytes.
    for (auto& c : cmd)
      if (c == '\0') c = ' ';
    return cmd;
  }
  // Empty when no such child is left; an exited child not yet reaped also reads as empty.
  return "";
}

using Home = tests::TempDir;

TEST(RunEmbeddedEtcd, WithoutCertificatesServesHTTPAndKeepsFsync) {
  Home home;
  // "yes" must not switch fsync off; the next test shows that "true" does.
  setenv("UNSAFE_E2E_HACK_DISABLE_ETCD_FSYNC", "yes", 1);
  auto ctx = support::Context::WithCancel(support::Context::Background());
  auto cfg = etcd::RunEmbeddedEtcd(ctx.ctx, home.dir().string(), nullptr);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  EXPECT_EQ(cfg->Endpoints, std::vector<std::string>{"http://localhost:2379"});
  std::string cmd = etcdCommandLine();
  EXPECT_NE(cmd.find("--listen-peer-urls=http://localhost:2380"), std::string::npos) << cmd;
  EXPECT_EQ(cmd.find("--unsafe-no-fsync"), std::string::npos) << cmd;
  EXPECT_EQ(cmd.find("cert-file"), std::string::npos) << cmd;
  struct stat st;
  ASSERT_EQ(stat((home.dir() / "embedded").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ctx.cancel();
  // Waiting for Done first gives etcd time to exit, so the process lookup after it does not race
  // with the shutdown.
  EXPECT_EQ(cfg->Done.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(etcdCommandLine(), "");
}

TEST(ControlPlane, KubeconfigAndGracefulStopWhenTheGroupContextEnds) {
  Home home;
  setenv("UNSAFE_E2E_HACK_DISABLE_ETCD_FSYNC", "true", 1);
  auto certs = certs::GenerateCerts({"localhost"}, home.dir().string());
  ASSERT_TRUE(certs.ok());
  // etcd runs under this context and the API server under a second one, so the server can be
  // stopped while its storage is still up.
  auto command = support::Context::WithCancel(support::Context::Background());
  auto etcdCfg = etcd::RunEmbeddedEtcd(command.ctx, home.dir().string(), &*certs);
  ASSERT_TRUE(etcdCfg.ok()) << etcdCfg.error().Text();
  std::string cmd = etcdCommandLine();
  EXPECT_NE(cmd.find("--unsafe-no-fsync"), std::string::npos) << cmd;
  EXPECT_NE(cmd.find("--client-cert-auth"), std::string::npos) << cmd;
  EXPECT_NE(cmd.find("--peer-client-cert-auth"), std::string::npos) << cmd;
  EXPECT_EQ(etcdCfg->TLS.ServerName, "localhost");

  apiserver::APIServerConfig cfg;
  cfg.QPS = 100;
  cfg.Burst = 100;
  cfg.Certs = &*certs;
  cfg.Etcd = &*etcdCfg;
  std::string kubeconfig = (home.dir() / "admin.kubeconfig").string();
  {
    // The file exists beforehand, so GenerateKubeConfig has to replace old content.
    std::ofstream old(kubeconfig);
    old << "stale";
  }
  FILE* logFile = std::tmpfile();
  // Captures the log line that reports the client limits; output returns to stderr before the
  // temporary file is read and closed.
  support::log::Std().SetOutput(logFile);
  ASSERT_FALSE(cfg.GenerateKubeConfig(kubeconfig));
  support::log::Std().SetOutput(stderr);
  std::fflush(logFile);
  std::rewind(logFile);
  char line[512] = {};
  ASSERT_NE(std::fgets(line, sizeof line, logFile), nullptr);
  EXPECT_NE(std::string(line).find("Client will be configured with QPS: 100.000000, Burst: 100"), std::string::npos) << line;
  std::fclose(logFile);
  ASSERT_TRUE(cfg.Config);
  EXPECT_EQ(cfg.Config->Host, "https://localhost:6443");
  EXPECT_EQ(cfg.Config->CertData, readFile(certs->AdminCert));
  std::string text = readFile(kubeconfig);
  EXPECT_NE(text.find("client-certificate-data: " + support::Base64Encode(readFile(certs->AdminCert))), std::string::npos);
  EXPECT_NE(text.find("current-context: default"), std::string::npos);

  auto group = support::Context::WithCancel(support::Context::Background());
  std::promise<support::Error> result;
  // RunAPIServer blocks until it is stopped, hence the thread and the promise. It installs a
  // process-wide signal handler that can be installed only once, so a second successful run in
  // this test binary is not possible.
  std::thread server([&] { result.set_value(cfg.RunAPIServer(group.ctx, "10.53.0.1")); });
  bool up = false;
  // Up to 100 attempts with 100 ms between them, so at least ten seconds in total. An answer alone
  // is not enough: the list must already contain kube-node-lease.
  for (int i = 0; i < 100 && !up; i++) {
    auto list = support::Run({.program = "curl",
                              .args = {"-s", "--cacert", certs->CACert, "--cert", certs->AdminCert, "--key",
                                       certs->AdminCertKey, "https://localhost:6443/api/v1/namespaces"}});
    up = list.out.find("\"NamespaceList\"") != std::string::npos && list.out.find("kube-node-lease") != std::string::npos;
    if (!up) std::this_thread::sleep_for(100ms);
  }
  // A failed expectation lets the test go on to stop the server; returning here would destroy a
  // joinable thread, which terminates the process.
  EXPECT_TRUE(up);
  group.cancel();
  auto fut = result.get_future();
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  // A stop through the context counts as success, so no error comes back.
  EXPECT_FALSE(fut.get());
  server.join();
  command.cancel();
  EXPECT_EQ(etcdCfg->Done.wait_for(15s), std::future_status::ready);

  // Missing certificate files name the file that failed.
  certs::CertInfo missing = *certs;
  // The CA is the first file read, so its absence decides the error; rfind from position 0 makes
  // this a prefix check.
  missing.CACert = (home.dir() / "nope.pem").string();
  apiserver::APIServerConfig bad;
  bad.Certs = &missing;
  support::Error err = bad.GenerateKubeConfig(kubeconfig);
  EXPECT_EQ(err.Text().rfind("error read ca cert ", 0), 0u) << err.Text();
}

}  // namespace
}  // namespace quillmere::simulator
