// The bundle loader of one simulator run: reads the bundle's manifests and node archives and
// creates their objects, one at a time, in the simulator's API server, replaying each object's
// recorded status; objects the server refuses are gathered and stored at the end as one
// FailedObject.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "quillmere/pkg/simulator/apis/simulator.quillmere.io/v1/types.h"
#include "quillmere/pkg/simulator/apiserver/apiserver.h"
#include "quillmere/pkg/simulator/objects/client.h"
#include "quillmere/pkg/simulator/objects/reader.h"
#include "support/context.h"
#include "support/error.h"

namespace quillmere::simulator::objects {

using ostrand::unstructured::ObjectPtr;

// The name of the namespace holding one Pod and one NodeConfig per node archive.
inline constexpr char kNodeInfoNamespace[] = "fieldpack-node-info";

// Prints "[label] current/total" lines and, after the last object, the time the list took.
class ProgressManager {
 public:
  explicit ProgressManager(std::string label) : label_(std::move(label)) {}
  void progress(int current, int total);

 private:
  std::string label_;
  std::chrono::steady_clock::time_point start_;
};

struct GroupVersionResource {
  std::string Group, Version, Resource;
};

class ObjectManager {
 public:
  static support::Result<std::unique_ptr<ObjectManager>> New(support::Context ctx, std::shared_ptr<apiserver::ClientConfig> config,
                                                             std::string path);

  // Polls the namespace list every 5 seconds until it holds a namespace.
  support::Error WaitForNamespaces(std::chrono::milliseconds timeout);

  support::Error CreateUnstructuredClusterObjects();
  support::Error CreateUnstructuredObjects();
  support::Error CreateNodeZipObjects();
  support::Error CreatedFailedObjectsList();

  // (objects loaded without status, objects loaded with status).
  support::Result<std::pair<std::vector<ObjectPtr>, std::vector<ObjectPtr>>> ProcessNodeZipObjects();

  using ProgressFunc = std::function<void(int, int)>;
  support::Error ApplyObjects(const std::vector<ObjectPtr>& objs, bool updateStatus, const std::optional<GroupVersionResource>& skip,
                              const ProgressFunc& progress);

  const std::vector<apis::v1::FailedObjectSpec>& FailedObjects() const { return failedObjs_; }

 private:
  ObjectManager() = default;
  void addToFailedObjects(const ostrand::unstructured::Unstructured& obj, const support::Error& err);
  // Objects the reader refused (too large to create) join the failed objects, each logged.
  void addRefused(const Refused& refused);
  support::Error applyLabelled(const std::vector<ObjectPtr>& objs, bool updateStatus, const std::string& label);

  support::Context ctx_;
  std::string path_;
  std::shared_ptr<apiserver::ClientConfig> config_;
  std::shared_ptr<Client> kc_;  // the namespace list
  std::shared_ptr<Client> dc_;  // create, get and status updates of any kind
  std::vector<apis::v1::FailedObjectSpec> failedObjs_;
};

// The REST mapping of a kind, cached for the life of the process; a miss reads discovery afresh.
support::Result<RESTMapping> findGVR(const std::string& group, const std::string& version, const std::string& kind,
                                     Client& client, support::Context ctx);

// Upcasts a list of unstructured objects.
std::vector<ObjectPtr> AsObjects(const Objects& objs);

}  // namespace quillmere::simulator::objects
