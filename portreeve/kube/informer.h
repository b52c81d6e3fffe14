// A watched local copy of one configuration map: a task lists it (by namespace and a
// metadata.name field selector), then follows the watch from the list's resource version, lists
// again when the watch breaks or the resynchronisation period ends, and keeps the latest copy for
// readers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "portreeve/kube/client.h"

namespace portreeve::kube {

struct ConfigMap {
  std::string Namespace;
  std::string Name;
  std::string ResourceVersion;
  std::map<std::string, std::string> Data;
};

// Reads the watched copy; safe for concurrent readers.
class ConfigMapLister {
 public:
  virtual ~ConfigMapLister() = default;
  // The map when the copy holds it; none when it does not exist (or is not known yet).
  virtual std::optional<ConfigMap> Get(const std::string& name) const = 0;
};

class ConfigMapInformer : public ConfigMapLister {
 public:
  ConfigMapInformer(std::shared_ptr<Client> client, std::string ns, std::string name, std::chrono::seconds resync);
  ~ConfigMapInformer() override;

  // Starts the watching task.
  void Run();
  // Ends the task (the program never does; tests and destructors do).
  void Stop();
  std::optional<ConfigMap> Get(const std::string& name) const override;
  bool HasSynced() const { return synced_.load(); }

 private:
  void loop();
  support::Error listOnce(std::string& rv);
  support::Error watchFrom(std::string& rv, std::chrono::steady_clock::time_point until);
  void store(std::optional<ConfigMap> m);
  bool sleepUnlessStopped(std::chrono::milliseconds d);

  std::shared_ptr<Client> client_;
  std::string ns_, name_;
  std::chrono::seconds resync_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<ConfigMap> copy_;
  std::atomic<bool> synced_{false};
  std::atomic<bool> stop_{false};
  // Ends a running watch when the informer stops.
  support::Context::WithCancelResult watchCtx_ = support::Context::WithCancel(support::Context::Background());
  std::thread task_;
};

}  // namespace portreeve::kube
