/*
 * Builds the cluster part of the bundle inside a working directory. GenerateClusterBundle first
 * reads the namespace and the version, then opens the error log, writes the metadata, runs the
 * collector modules and finally copies the container logs. Manifests, metadata and logs go through
 * writeFile, which turns a failure into an entry of the shared error log, so one file that cannot
 * be written does not stop the others. Modules and log copying both write to that stream, so it
 * has to stay open until they are done.
 */
#include "quillmere/pkg/manager/collectors/cluster.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "quillmere/pkg/bundle/bundle.h"
#include "quillmere/pkg/utils/files.h"
#include "quillmere/pkg/bundle/yaml.h"
#include "support/log.h"
#include "support/dir.h"

namespace quillmere::manager::collectors {

using support::Error;
using support::Result;
namespace log = support::log;
namespace utils = quillmere::utils;

namespace {

void recordFailure(std::ostream& errorLog, const std::string& path, const Error& err) {
  errorLog << fmt::format("Fieldpack: failed to generate {}: {}\n", path, err.Text());
  errorLog.flush();
}

// Folder, file, content through write, close; the first failure is recorded after the close.
void writeFile(const std::string& path, std::ostream& errorLog, const std::function<Error(utils::FdOStream&)>& body) {
  // Creates the parent folder on demand, so callers can pass nested paths without preparing them.
  // A failure here skips the creation of the file and goes straight to the error log.
  Error failure = support::MkdirAll(utils::Dir(path), bundle::kDirMode);
  if (!failure) {
    auto fd = utils::CreateFile(path, bundle::kFileMode, O_WRONLY);
    if (!fd.ok()) {
      failure = fd.error();
    } else {
      {
        // The inner scope destroys the stream before the descriptor is closed; without it the
        // stream would outlive its descriptor.
        utils::FdOStream out(*fd, path);
        failure = body(out);
        // Buffered bytes may fail only when they are flushed, so the stream's error is read after
        // this. An error returned by the body takes precedence over it.
        out.flush();
        if (!failure) failure = out.Error();
      }
      close(*fd);
    }
  }
  if (failure) recordFailure(errorLog, path, failure);
}

// Gives an empty string for a non-object, a missing key or a value that is not a string, so an
// incomplete API answer leaves a field blank instead of throwing.
std::string str(const Json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Returns a reference into j, or to one shared empty value when there is nothing to find. Calls
// can therefore be nested without checks: a pod without "spec" gives the empty value twice and
// then fails the caller's is_array test. The reference is valid only as long as j is.
const Json& member(const Json& j, const char* key) {
  static const Json none;
  if (!j.is_object()) return none;
  auto it = j.find(key);
  return it != j.end() ? *it : none;
}

}  // namespace

void encodeToYAMLFile(const Json& value, const std::string& path, std::ostream& errorLog) {
  writeFile(path, errorLog, [&](utils::FdOStream& out) {
    // No error is returned from here because a failed write stays recorded in the stream, where
    // writeFile looks after its flush.
    bundle::WriteYAML(out, value);
    return Error();
  });
}

void encodeToYAMLFile(const support::json::OrderedJson& value, const std::string& path, std::ostream& errorLog) {
  writeFile(path, errorLog, [&](utils::FdOStream& out) {
    bundle::WriteYAML(out, value, false);
    return Error();
  });
}

void streamLogToFile(client::ByteStream& stream, const std::string& path, std::ostream& errorLog) {
  writeFile(path, errorLog, [&](utils::FdOStream& out) {
    // The fixed buffer keeps memory use independent of the log's size. If every read fills it, a
    // log of 150000 bytes is copied as 65536, 65536 and 18928 bytes, and the next read gives 0,
    // which marks the end.
    std::vector<char> buf(64 * 1024);
    while (true) {
      auto n = stream.Read(buf.data(), buf.size());
      if (!n.ok()) return n.error();
      if (*n == 0) return Error();
      out.write(buf.data(), static_cast<std::streamsize>(*n));
      // Checked after each piece so that a full disk ends the copy instead of draining the rest of
      // the stream.
      if (out.Error()) return out.Error();
    }
  });
}

Error getLogToFile(const std::string& podLogDir, const std::string& pod, const std::string& container,
                   const client::LogRequest& req, const support::Context& ctx, std::ostream& errorLog, bool previous) {
  std::string path = bundle::ContainerLogFile(podLogDir, container, previous);
  // The stream is opened before the file is created, so a container whose log cannot be opened
  // leaves an error-log entry and no empty file.
  auto stream = req.Stream(ctx);
  if (!stream.ok()) {
    errorLog << fmt::format("BUG: Fieldpack: cannot get log for pod {} container {}: {}\n", pod, container,
                            stream.error().Text());
    errorLog.flush();
    return Error();
  }
  log::Std().Debug(fmt::format("Prepare to log to file: {}", path));
  streamLogToFile(**stream, path, errorLog);
  return (*stream)->Close();
}

void Cluster::generateFieldpackLogs(const std::string& logsDir, std::ostream& errorLog) {
  // The fixed namespaces come first, then the chosen ones. A pod list that cannot be read ends the
  // whole pass, while a missing items or containers array skips just that namespace or pod.
  std::vector<std::string> namespaces(std::begin(kFixedNamespaces), std::end(kFixedNamespaces));
  namespaces.insert(namespaces.end(), sbm.Namespaces.begin(), sbm.Namespaces.end());
  for (const auto& ns : namespaces) {
    auto pods = sbm.k8s->GetAllPodsList(ns);
    if (!pods.ok()) {
      errorLog << fmt::format("Fieldpack: cannot get pod list: {}\n", pods.error().Text());
      errorLog.flush();
      return;
    }
    const Json& items = member(*pods, "items");
    if (!items.is_array()) continue;
    for (const Json& pod : items) {
      std::string podName = str(member(pod, "metadata"), "name");
      std::string podLogDir = bundle::JoinPath(bundle::JoinPath(logsDir, ns), podName);
      const Json& containers = member(member(pod, "spec"), "containers");
      if (!containers.is_array()) continue;
      for (const Json& container : containers) {
        std::string name = str(container, "name");
        getLogToFile(podLogDir, podName, name, sbm.k8s->GetPodContainerLogRequest(ns, podName, name), sbm.context,
                     errorLog, false);
        auto restarts = sbm.k8s->GetPodRestartCount(ns, podName, name);
        if (!restarts.ok()) {
          errorLog << fmt::format("Cannot get pod `{}` info (error: {}), just continue", podName,
                                  restarts.error().Text());
          errorLog.flush();
          continue;
        }
        // Only a restarted container has an earlier run to read. A count of 0 asks for the current
        // log alone; a count of 2 asks for the current log and one previous log, not for two.
        if (*restarts > 0) {
          getLogToFile(podLogDir, podName, name, sbm.k8s->GetPodContainerPreviousLogRequest(ns, podName, name),
                       sbm.context, errorLog, true);
        }
      }
    }
  }
}

bool Cluster::matchesExcludeResources(const client::GroupVersion& gv, const client::APIResource& res) const {
  for (const auto& ex : sbm.ExcludeResources) {
    // Group and name must both match: an exclusion of "deployments" in group "apps" covers each
    // version of that group, but not a resource of the same name in another group.
    if (ex.Group == gv.Group && ex.Resource == res.Name) return true;
  }
  return false;
}

Result<std::string> Cluster::GenerateClusterBundle(const std::string& workingDir) {
  log::Std().Debug("Generating cluster bundle...");
  // Both reads come before any file is created, so when one of them fails this method has written
  // nothing to workingDir.
  auto ns = sbm.k8s->GetNamespace(sbm.PodNamespace);
  if (!ns.ok()) return Error::Wrap("cannot get deployed namespace", ns.error());
  auto version = sbm.k8s->GetKubernetesVersion();
  if (!version.ok()) return Error::Wrap("cannot get kubernetes version", version.error());

  bundle::BundleMeta meta;
  meta.BundleName = sbm.BundleName;
  meta.BundleVersion = std::string(bundle::kBundleVersion);
  meta.KubernetesVersion = str(*version, "gitVersion");
  meta.ProjectNamespaceUUID = str(member(*ns, "metadata"), "uid");
  // The clock is read once, and the metadata record and the archive name share that one value.
  meta.BundleCreatedAt = sbm.now();
  meta.IssueURL = sbm.IssueURL;
  meta.IssueDescription = sbm.Description;
  std::string archive = bundle::BundleArchiveName(meta.ProjectNamespaceUUID, meta.BundleCreatedAt);

  std::string errorLogPath = bundle::JoinPath(workingDir, bundle::kErrorLogFile);
  auto fd = utils::CreateFile(errorLogPath, bundle::kFileMode, O_RDWR);
  // Later steps have no other place in the bundle to record their failures, so the run ends here.
  if (!fd.ok()) {
    log::Std().Error(fmt::format("Failed to create bundle generation log: {}", fd.error().Text()));
    return fd.error();
  }
  {
    // Unbuffered beyond one entry: every entry is flushed as it is written.
    utils::FdOStream errorLog(*fd, errorLogPath, 4096);
    encodeToYAMLFile(bundle::BundleMetaToJSON(meta), bundle::JoinPath(workingDir, bundle::kMetadataFile), errorLog);

    std::string yamlsDir = bundle::YamlsDir(workingDir);
    std::vector<std::unique_ptr<moduleCollector>> modules;
    for (const auto& name : sbm.BundleCollectors) {
      // The modules keep the address of errorLog and a lambda that captures this. They are
      // declared after the stream in the same scope and so are destroyed before it. The encode
      // lambda also selects the Json overload of encodeToYAMLFile.
      modules.push_back(InitModuleCollector(
          name, yamlsDir, sbm.Namespaces, sbm.discovery,
          [this](const client::GroupVersion& gv, const client::APIResource& r) { return matchesExcludeResources(gv, r); },
          [](const Json& v, const std::string& path, std::ostream& el) { encodeToYAMLFile(v, path, el); }, errorLog));
    }
    GetAllFieldpackYAMLs(modules);
    generateFieldpackLogs(bundle::JoinPath(workingDir, bundle::kLogsDir), errorLog);
    errorLog.flush();
  }
  // Closed only after the scope above has destroyed the stream that uses the descriptor.
  close(*fd);
  return archive;
}

}  // namespace quillmere::manager::collectors
