/*
 * Runs a bundle collection from checked settings to a finished zip archive. Run builds three
 * groups of phases and hands them to runAllPhases, which calls the bodies through runPhase, and
 * that keeps the status record up to date. Data moves between phases through members: phaseInit
 * sets up the context, clients and state store, the cluster phase records the archive name, and
 * compressBundle derives the folder and file names from it. The steps that reach the cluster go
 * through hooks, so they can be replaced before Run.
 */
#include "quillmere/pkg/manager/manager.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "ostrand/pkg/signals/signals.h"
#include "quillmere/pkg/manager/server.h"
#include "quillmere/pkg/bundle/bundle.h"
#include "quillmere/pkg/utils/env.h"
#include "support/log.h"
#include "support/process.h"
#include "support/dir.h"

namespace quillmere::manager {
namespace {

auto& logger() { return support::log::Std(); }

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

}  // namespace

FieldpackManager::FieldpackManager() {
  // The default hooks capture this, so they are tied to this one object; in a copy they would
  // still call the manager they were made in.
  hooks.initClients = [this] { return newClusterClients(); };
  hooks.generateClusterBundle = [this](const std::string& dir) { return generateClusterBundle(dir); };
  hooks.collectNodeBundles = [this] { return collectNodeBundles(); };
  hooks.collectPrometheusBundle = [this] { return collectPrometheusBundle(); };
}

std::string FieldpackManager::getWorkingDir() const { return bundle::JoinPath(OutputDir, bundle::kWorkingDirName); }

std::string FieldpackManager::getBundlefile() const { return bundle::JoinPath(OutputDir, bundleFileName()); }

support::Error FieldpackManager::Run() {
  std::vector<Phase> required = {
      {kPhaseInit, [this] { return phaseInit(); }},
      {kPhaseClusterBundle, [this] { return phaseCollectClusterBundle(); }},
      {kPhaseNodeBundle, [this] { return phaseCollectNodeBundles(); }},
  };
  std::vector<Phase> optional = {
      {kPhasePrometheusBundle, [this] { return phaseCollectPrometheusBundle(); }},
  };
  std::vector<Phase> post = {
      {kPhasePackage, [this] { return phasePackaging(); }},
      {kPhaseDone, [this] { return phaseDone(); }},
  };
  support::Error err = runAllPhases(required, optional, post);
  // Without signal handling "init" failed at its settings: there is nothing to serve and nothing
  // to wait for, so the command reports the failure and ends.
  if (!hasContext) return err;
  // A run that failed after the signal setup also waits here and returns no error; its failure is
  // found in the log and the status record.
  context.Wait();
  return {};
}

support::Error FieldpackManager::runAllPhases(const std::vector<Phase>& required, const std::vector<Phase>& optional,
                                              const std::vector<Phase>& post) {
  // The total spans all three groups, so progress grows evenly over the whole run and not per
  // group.
  int total = static_cast<int>(required.size() + optional.size() + post.size());
  int count = 0;
  for (const auto& p : required) {
    if (auto err = runPhase(p.name, p.run, &count, total, true)) {
      logger().Error(fmt::format("Failed to run requiredPhases {}: {}", p.name, err.Text()));
      return err;
    }
  }
  for (const auto& p : optional) {
    if (auto err = runPhase(p.name, p.run, &count, total, false)) {
      logger().Error(fmt::format("Failed to run optionalPhases {}: {}, but error is skiped", p.name, err.Text()));
    }
  }
  for (const auto& p : post) {
    if (auto err = runPhase(p.name, p.run, &count, total, true)) {
      logger().Error(fmt::format("Failed to run postPhases {}: {}", p.name, err.Text()));
      return err;
    }
  }
  return {};
}

support::Error FieldpackManager::runPhase(const std::string& name, const std::function<support::Error()>& fn, int* count,
                                          int total, bool stopOnError) {
  logger().Info(fmt::format("Running phase {}", name));
  status.SetPhase(name);
  support::Error err = fn();
  // With stopOnError false the error still goes back to the caller for logging, but the status
  // record does not show it.
  if (err && stopOnError) {
    status.SetError(err.Text());
    logger().Error(fmt::format("Failed to run phase {}: {}", name, err.Text()));
    return err;
  }
  (*count)++;
  // With six phases the integer division gives 16, 33, 50, 66, 83 and 100. A failed optional phase
  // is counted too, so the run can still reach 100; a failure that stops the run leaves the value
  // where it was.
  int64_t progress = static_cast<int64_t>(*count) * 100 / total;
  status.SetProgress(progress);
  if (!err) logger().Info(fmt::format("Succeed to run phase {}. Progress ({}).", name, progress));
  return err;
}

support::Error FieldpackManager::phaseInit() {
  BundleCollectors.push_back("cluster");
  BundleCollectors.push_back("default");

  // Assigned rather than appended, so earlier content is discarded and the core group's secrets
  // come first.
  ExcludeResources = {{"", "secrets"}};
  for (const auto& entry : ExcludeResourceList) {
    GroupResource gr;
    // The first dot separates resource from group: "ingresses.networking.k8s.io" gives "ingresses"
    // and "networking.k8s.io", while "events" leaves the group empty. An entry of "" or "." yields
    // neither and is skipped below.
    auto dot = entry.find('.');
    if (dot == std::string::npos) {
      gr.Resource = entry;
    } else {
      gr.Resource = entry.substr(0, dot);
      gr.Group = entry.substr(dot + 1);
    }
    if (gr.Resource.empty() && gr.Group.empty()) continue;
    ExcludeResources.push_back(gr);
  }

  // Has to run before hasContext is set: Run then returns a settings error at once instead of
  // waiting for a signal.
  if (auto err = check()) return err;

  context = ostrand::signals::SetupSignalContext();
  hasContext = true;

  if (auto err = initClients()) return err;

  // Must be set before the state store is made, which is keyed by this namespace and the bundle
  // name.
  PodNamespace = utils::PodNamespace();

  initStateStore();
  auto st = state->GetState(PodNamespace, BundleName);
  if (!st.ok()) return st.error();
  if (*st != types::StateGenerating) return support::Error::New(fmt::format("invalid start state {}", *st));

  // The last step, because the server thread works on this manager and needs its context, clients
  // and state store in place.
  startHTTPServer();
  return {};
}

support::Error FieldpackManager::check() {
  if (Namespaces.empty() || Namespaces[0].empty()) return support::Error::New("namespace is not specified");
  if (BundleName.empty()) return support::Error::New("fieldpack name is not specified");
  if (ManagerPodIP.empty()) return support::Error::New("manager pod IP is not specified");
  if (ImageName.empty()) return support::Error::New("image name is not specified");
  if (ImagePullPolicy.empty()) return support::Error::New("image pull policy is not specified");
  if (OutputDir.empty()) OutputDir = bundle::JoinPath(tempDir(), "quillmere");
  // zip is run inside OutputDir with the archive's path joined to it, which only works when the
  // path is absolute.
  std::error_code ec;
  auto abs = std::filesystem::absolute(OutputDir, ec);
  if (!ec) OutputDir = abs.lexically_normal().string();
  // lexically_normal keeps a trailing slash, so "/data/out/" is cut to "/data/out"; the size test
  // leaves the root "/" alone.
  if (OutputDir.size() > 1 && OutputDir.back() == '/') OutputDir.pop_back();
  return support::MkdirAll(getWorkingDir(), bundle::kDirMode);
}

support::Error FieldpackManager::initClients() { return hooks.initClients(); }

void FieldpackManager::initStateStore() { state = NewLocalStore(PodNamespace, BundleName); }

support::Error FieldpackManager::phaseCollectClusterBundle() {
  auto name = hooks.generateClusterBundle(getWorkingDir());
  if (!name.ok()) return support::Error::Wrap("fail to generate cluster bundle", name.error());
  // Packaging depends on this name: getBundlefile and compressBundle read it back from the status
  // record.
  status.SetBundleFileName(*name);
  return {};
}

support::Error FieldpackManager::phaseCollectNodeBundles() {
  // The error is logged and not returned, so missing node bundles do not stop the run although
  // this phase is in the required group.
  if (auto err = hooks.collectNodeBundles()) logger().WithError(err).Error("Failed to collect node bundles");
  return {};
}

support::Error FieldpackManager::phaseCollectPrometheusBundle() { return hooks.collectPrometheusBundle(); }

support::Error FieldpackManager::phasePackaging() { return compressBundle(); }

support::Error FieldpackManager::phaseDone() {
  logger().Info(fmt::format("Fieldpack {} ready to download", getBundlefile()));
  return {};
}

support::Error FieldpackManager::compressBundle() {
  std::string fileName = bundleFileName();
  std::string folder = bundle::BundleFolderName(fileName);

  std::string from = getWorkingDir();
  std::string to = bundle::JoinPath(OutputDir, folder);
  // The working folder takes the archive's folder name, so that unpacking gives a folder named
  // after the bundle. From here on getWorkingDir points to a path that has been moved away.
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return support::Error::Wrap("fail to compress bundle", support::ErrnoError("rename " + from + " " + to, errno));
  }

  // The folder is passed relative to OutputDir, which keeps the directories above it out of the
  // archive's entry names.
  support::Command zip{.program = "zip", .args = {"-r", getBundlefile(), folder}, .dir = OutputDir};
  if (auto res = support::Run(zip); res.error) return support::Error::Wrap("fail to compress bundle", res.error);

  auto size = getBundlefilesize();
  if (!size.ok()) return support::Error::Wrap("fail to get bundle file size", size.error());
  // Reached only after zip succeeded and the file could be measured, so a failed packaging records
  // no file info.
  status.SetFileinfo(fileName, *size);
  return {};
}

support::Result<int64_t> FieldpackManager::getBundlefilesize() const {
  std::string path = getBundlefile();
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return support::ErrnoError("stat " + path, errno);
  return static_cast<int64_t>(st.st_size);
}

void FieldpackManager::startHTTPServer() {
  // The thread is detached and uses this, so the manager must stay alive for as long as the server
  // runs.
  std::thread([this] { HttpServer(context, this).Run(); }).detach();
}

}  // namespace quillmere::manager
