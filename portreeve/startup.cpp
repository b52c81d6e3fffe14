#include "portreeve/startup.h"

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "portreeve/handler.h"
#include "portreeve/htpasswd.h"
#include "portreeve/options.h"
#include "portreeve/server.h"
#include "portreeve/util/flagset.h"
#include "portreeve/util/log.h"
#include "portreeve/util/engine.h"
#include "portreeve/validator.h"
#include "support/quote.h"

namespace portreeve {
namespace {

// The debug listener: a small process view under /debug/pprof/. It deliberately serves neither
// the command line nor the environment, which carry the cookie and client secrets.
class debugHandler : public util::Handler {
 public:
  void ServeHTTP(util::ResponseWriter& w, util::Request& r) override {
    const std::string& p = r.Url.Path;
    if (p == "/debug/pprof/") {
      std::ifstream in("/proc/self/status");
      std::string body = "portreeve process status\n\n", line;
      while (std::getline(in, line)) {
        if (line.rfind("Threads:", 0) == 0 || line.rfind("Vm", 0) == 0 || line.rfind("voluntary", 0) == 0 ||
            line.rfind("nonvoluntary", 0) == 0) {
          body += line + "\n";
        }
      }
      w.Hdr().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(200);
      (void)w.Write(body);
      return;
    }
    util::WriteError(w, "404 page not found", 404);
  }
};

std::shared_ptr<support::http::Server> serveDebug(const std::string& addr, std::shared_ptr<support::http::Loop> loop,
                                                  std::shared_ptr<support::http::WorkerPool> pool) {
  auto srv = std::make_shared<support::http::Server>(util::EngineHandler(std::make_shared<debugHandler>(), pool),
                                                     util::EngineOptions(), loop);
  auto l = srv->Listen("tcp", addr);
  if (!l.ok()) PR_FATAL("FATAL: unable to serve debug {}: {}", addr, l.error().Text());
  srv->Start(*l);
  return srv;
}

// Threads of the worker pool: what blocks (platform calls, bcrypt, files, pages, proxying to
// HTTP/2 or through a forward proxy) shares them, while the proxy road of cookie sessions runs on
// the loop. Twice the usable cores, at least 4 and at most 16, so that the process keeps to a
// small fixed number of threads however many clients connect.
size_t workerThreads() {
  cpu_set_t set;
  size_t cores = sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<size_t>(CPU_COUNT(&set)) : 1;
  return std::clamp<size_t>(2 * cores, 4, 16);
}

std::string signInMessage(const Options& o) {
  if (o.EmailDomains.empty() || !o.AuthenticatedEmailsFile.empty()) return "";
  if (o.EmailDomains.size() > 1) {
    std::string joined;
    for (size_t i = 0; i < o.EmailDomains.size(); i++) joined += (i ? ", " : "") + o.EmailDomains[i];
    return "Authenticate using one of the following domains: " + joined;
  }
  if (o.EmailDomains[0] != "*") return "Authenticate using " + o.EmailDomains[0];
  return "";
}

}  // namespace

void requireFIPSBackend() {
  std::ifstream in("/proc/sys/crypto/fips_enabled");
  std::string v;
  if (!(in >> v) || v != "1") return;
  OSSL_PROVIDER* fips = OSSL_PROVIDER_load(nullptr, "fips");
  if (fips == nullptr || EVP_default_properties_enable_fips(nullptr, 1) != 1) {
    std::fprintf(stderr, "FIPS mode is enabled, but the required OpenSSL backend is unavailable\n");
    std::_Exit(1);
  }
  // The base provider supplies encoders and decoders (PEM keys) beside the FIPS algorithms.
  OSSL_PROVIDER_load(nullptr, "base");
}

int Main(int argc, char** argv) {
  // Signals are taken by one task; block them before any other thread exists.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);

  requireFIPSBackend();

  util::FlagSet flags("portreeve");
  Options flagValues;
  std::string config, verdaneGroup;
  bool showVersion = false;
  RegisterOptionFlags(flags, flagValues);
  flags.String(&config, "config", "", "path to config file");
  flags.Bool(&showVersion, "version", false, "print version string");
  flags.String(&verdaneGroup, "verdane-group", "", "(deprecated) ignored");

  std::shared_ptr<providers::PlatformProvider> provider = newPlatformProvider();
  provider->Bind(flags);

  std::vector<std::string> args(argv + 1, argv + argc);
  flags.ParseOrExit(args);

  provider->SetClientCAFile(flags.IsSet("tls-client-ca") ? flagValues.TLSClientCAFile : "");
  provider->SetReviewCAs(flags.IsSet("verdane-ca") ? flagValues.VerdaneCAs : std::vector<std::string>{});

  if (showVersion) {
    std::printf("portreeve was built with gcc %s\n", __VERSION__);
    std::fflush(stdout);
    return 0;
  }

  Options opts;
  EnvOptions env;
  if (!config.empty()) {
    if (auto err = env.LoadFile(config)) PR_FATAL("ERROR: failed to load config file {} - {}", config, err.Text());
  }
  env.LoadEnvForStruct();
  if (auto err = ResolveOptions(opts, flagValues, flags, env)) PR_FATAL("ERROR: {}", err.Text());

  if (opts.Provider != "verdane") {
    PR_LOG("Invalid configuration: provider {} is not recognized", support::Quote(opts.Provider));
    return 1;
  }
  if (auto err = Validate(opts, provider)) {
    PR_LOG("{}", err.Text());
    return 1;
  }

  HandlerSettings hs;
  hs.validator = newValidatorImpl(opts.EmailDomains, opts.AuthenticatedEmailsFile, [] {});
  hs.signInMessage = signInMessage(opts);
  if (!opts.HtpasswdFile.empty()) {
    PR_LOG("using htpasswd file {}", opts.HtpasswdFile);
    auto h = NewHtpasswdFromFile(opts.HtpasswdFile);
    if (!h.ok()) PR_FATAL("FATAL: unable to open {} {}", opts.HtpasswdFile, h.error().Text());
    hs.htpasswd = *h;
    hs.displayHtpasswdForm = opts.DisplayHtpasswdForm;
  }
  std::shared_ptr<util::Handler> handler = newRequestHandler(opts, hs);

  // One event loop carries every listener's connections; handlers that block run on a bounded
  // pool, so neither grows with the number of clients.
  auto loop = std::make_shared<support::http::Loop>();
  auto pool = std::make_shared<support::http::WorkerPool>(workerThreads());
  std::shared_ptr<support::http::Server> debug;
  if (!opts.DebugAddress.empty()) debug = serveDebug(opts.DebugAddress, loop, pool);

  std::promise<void> stop;
  std::shared_future<void> done = stop.get_future().share();
  std::thread([&stop, sigs] {
    int sig = 0;
    sigwait(&sigs, &sig);
    PR_LOG("received SIGTERM, exiting gracefully...");
    stop.set_value();
  }).detach();

  if (opts.RequestLogging) handler = std::make_shared<loggingHandler>(1, handler, true);

  Server s;
  s.Handler = handler;
  s.Opts = &opts;
  s.Loop = loop;
  s.Pool = pool;
  s.ListenAndServe(done);
  // The idle upstream connections the handler keeps wait through the loop: they go before it.
  s.Handler.reset();
  handler.reset();
  return 0;
}

}  // namespace portreeve
