/*
 * Builds the command that runs the process-wide collector and the command that prints the build's
 * version. The collector's flags write straight into the object returned by Manager(), so by the
 * time Run is called that object holds the settings and nothing has to be passed along. Defaults
 * come from the environment at the moment the command is built; an option on the command line
 * replaces them. Each builder hands ownership of its Command to the caller, which hangs it into
 * the tree.
 */
#include <cstdio>
#include <cstdlib>

#include "quillmere/cmd/root.h"
#include "quillmere/pkg/types/types.h"

namespace quillmere::cmd {

std::unique_ptr<Command> NewManagerCommand() {
  auto c = std::make_unique<Command>();
  c->Use = "manager";
  c->Short = "Quillmere manager";
  c->Long =
      "Quillmere manager\n"
      "\n"
      "The manager collects following items:\n"
      "- Cluster level bundle. Including resource manifests and pod logs.\n"
      "- Any external bundles. e.g., Quenby fieldpack.\n"
      "\n"
      "And it also waits for reports from fieldpack agents. The reports contain:\n"
      "- Logs of each node.";
  // No PersistentPreRun is set on this command, so the root's one still runs first and logging is
  // configured before the collector starts.
  c->Run = [](Command&, const std::vector<std::string>&) {
    if (auto err = Manager().Run()) {
      std::fprintf(stderr, "%s\n", err.Text().c_str());
      std::exit(1);
    }
    // The HTTP API serves until the process ends: end it here, before the manager's record is
    // torn down under a request that may still be running.
    std::fflush(nullptr);
    // _Exit runs no static destructors or atexit handlers and need not flush stdio, so the flush
    // just before it is what keeps buffered output from being lost.
    std::_Exit(0);
  };

  // getenv gives null for an unset variable, and a std::string must not be built from null; unset
  // and empty therefore both become an empty default.
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  auto& m = Manager();
  auto& f = c->PersistentFlags();
  f.StringSlice(&m.Namespaces, "namespaces", getEnvStringSlice("FIELDPACK_TARGET_NAMESPACES"),
                "List of namespaces delimited by ,");
  f.String(&m.BundleName, "bundlename", env("FIELDPACK_NAME"), "The fieldpack name");
  f.String(&m.OutputDir, "outdir", env("FIELDPACK_OUTPUT_DIR"), "The directory to store the bundle");
  f.String(&m.ManagerPodIP, "manager-pod-ip", env("FIELDPACK_MANAGER_POD_IP"),
           "The fieldpack manager's IP (pod runs this app)");
  f.String(&m.ImageName, "image-name", env("FIELDPACK_IMAGE"), "The fieldpack image");
  f.String(&m.ImagePullPolicy, "image-pull-policy", env("FIELDPACK_IMAGE_PULL_POLICY"),
           "Pull policy of the fieldpack image");
  f.String(&m.NodeSelector, "node-selector", env("FIELDPACK_NODE_SELECTOR"),
           "NodeSelector of agent DaemonSet. e.g., key1=value1,key2=value2");
  f.String(&m.TaintToleration, "taint-toleration", env("FIELDPACK_TAINT_TOLERATION"),
           "Toleration of agent DaemonSet. e.g., key1=value1:NoSchedule,key2=value2:NoSchedule");
  f.String(&m.RegistrySecret, "registry-secret", env("FIELDPACK_REGISTRY_SECRET"), "The registry secret for image pull");
  f.String(&m.SpecifyCollector, "specify-collector", env("FIELDPACK_COLLECTOR"),
           "Execute specify collector script. e.g., quenby");
  f.StringSlice(&m.ExcludeResourceList, "exclude-resources", getEnvStringSlice("FIELDPACK_EXCLUDE_RESOURCES"),
                std::string("List of resources to exclude. e.g., settings.") + types::kMarrowbyAPIGroup + ",secrets");
  f.StringSlice(&m.BundleCollectors, "extra-collectors", getEnvStringSlice("FIELDPACK_EXTRA_COLLECTORS"),
                "Get extra resource for the specific components e.g., marrowby");
  f.String(&m.Description, "description", env("FIELDPACK_DESCRIPTION"), "The fieldpack description");
  f.String(&m.IssueURL, "issue-url", env("FIELDPACK_ISSUE_URL"), "The fieldpack issue url");
  // An unset or unparsable variable gives a default of zero, without a message.
  f.Duration(&m.NodeTimeout, "node-timeout", parseDurationString(env("FIELDPACK_NODE_TIMEOUT")),
             "The fieldpack node collection time out");
  return c;
}

std::unique_ptr<Command> NewVersionCommand() {
  auto c = std::make_unique<Command>();
  c->Use = "version";
  c->Short = "Get application version";
  c->Long = "Get application version";
  c->Run = [](Command&, const std::vector<std::string>&) {
    std::fprintf(stdout, "%s (%s)\n", AppVersion.c_str(), GitCommit.c_str());
  };
  return c;
}

}  // namespace quillmere::cmd
