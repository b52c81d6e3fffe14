// The node agents: a DaemonSet that runs the collector script of the manager's own image on every
// node, each agent uploading its node's archive to the manager's HTTP API, and the parsing of the
// node selector and toleration settings that place it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/json.h"

namespace quillmere::manager {

class FieldpackManager;

inline constexpr const char* kAgentApp = "fieldpack-agent";
inline constexpr const char* kManagerApp = "fieldpack-manager";
inline constexpr const char* kBundleLabel = "corvane/fieldpack";
inline constexpr const char* kCollectorScript = "/usr/bin/fieldpack-collector.sh";

class AgentDaemonSet {
 public:
  explicit AgentDaemonSet(FieldpackManager* m) : m_(m) {}

  std::string Name() const;
  // Creates the DaemonSet owned by the one manager pod of this bundle.
  support::Result<support::json::Json> Create(const std::string& image, const std::string& managerURL) const;
  // Deletes the DaemonSet; one that is already gone counts as deleted.
  support::Error Cleanup() const;
  // The DaemonSet object for image and managerURL, owned by managerPod.
  support::json::Json Build(const std::string& image, const std::string& managerURL,
                            const support::json::Json& managerPod) const;

 private:
  FieldpackManager* m_;
};

// "http://<ip>:8080", an IPv6 address in brackets.
std::string ManagerURL(const std::string& podIP);

// One "key[=value]:effect" entry of the toleration setting.
support::Result<support::json::Json> parseToleration(const std::string& text);

}  // namespace quillmere::manager
