// One etcd watch per key prefix, shared by every client watching below it. Each prefix has a feed:
// a thread that holds the one watch stream while anyone watches, decodes each change once, keeps a
// bounded history of recent changes and copies them into the bounded queue of every subscriber.
// A subscriber whose queue is full when a change arrives is too slow to keep up: its queue is
// dropped and it is told so, and the client is closed. A subscriber asking for changes older than
// the history holds makes the feed start its stream over from that revision; the others skip what
// they have already had.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kubeapi/storage/gateway.h"
#include "support/error.h"

namespace kubeapi::storage {

// One change, decoded once for every subscriber. Objects are in their stored form, with the
// resourceVersion of the revision that wrote them.
struct Change {
  int64_t revision = 0;
  bool deleted = false;
  std::string key;
  std::optional<nlohmann::json> before;  // the object before the change, when etcd gave it
  std::optional<nlohmann::json> after;   // absent for a deletion
};

// Streams the changes of [key, rangeEnd) from a revision, as Gateway::Watch does.
using WatchSource = std::function<support::Error(
    const std::string& key, const std::string& rangeEnd, int64_t startRevision,
    const std::function<bool(const std::vector<WatchEvent>&, int64_t)>& onEvents, std::function<bool()> stopped)>;

class Broadcaster;

class Subscription {
 public:
  enum class End {
    None,     // still served
    TooSlow,  // the queue overflowed
    Expired,  // the revision asked for has been compacted away
    Stopped,  // the server is stopping
  };
  struct Batch {
    std::vector<std::shared_ptr<const Change>> changes;
    End end = End::None;
  };
  ~Subscription();  // leaves the feed
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Every change queued so far, and how the subscription ended once it has.
  Batch Take();
  // How it ended, without taking anything.
  End Ending() const;

 private:
  friend class Broadcaster;
  struct Feed;
  Subscription() = default;
  Feed* feed_ = nullptr;
  std::function<void()> notify_;
  // Guarded by the feed's mutex.
  std::deque<std::shared_ptr<const Change>> queue_;
  int64_t next_ = 0;  // the first revision still to be queued
  End end_ = End::None;
};

class Broadcaster {
 public:
  // queueLimit: changes a subscriber may have waiting; historyLimit: recent changes kept per feed.
  explicit Broadcaster(WatchSource source, size_t queueLimit = 1000, size_t historyLimit = 1000);
  ~Broadcaster();  // Stop()
  Broadcaster(const Broadcaster&) = delete;
  Broadcaster& operator=(const Broadcaster&) = delete;

  // Subscribes to the changes below prefix from startRevision (at least 1) on. notify is called,
  // from the feed's thread and with a lock held, whenever the subscription has something new to
  // Take(); it must only hand the news on.
  std::shared_ptr<Subscription> Subscribe(const std::string& prefix, int64_t startRevision, std::function<void()> notify);

  // Ends every subscription (Stopped) and every stream, and joins the feeds' threads.
  void Stop();

  // etcd watch streams open now.
  size_t Streams() const;

 private:
  using Feed = Subscription::Feed;
  void run(Feed& f);
  void deliver(Feed& f, const std::vector<WatchEvent>& events);

  WatchSource source_;
  size_t queueLimit_, historyLimit_;
  mutable std::mutex mu_;
  bool stopping_ = false;
  std::map<std::string, std::unique_ptr<Feed>> feeds_;
  size_t streams_ = 0;
};

}  // namespace kubeapi::storage
