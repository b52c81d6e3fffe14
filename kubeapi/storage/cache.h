// The objects of one resource kept in memory, as the API server's watch cache: filled by one list
// from etcd and kept current by the changes of the resource's one watch, so lists and gets are
// answered without reading and decoding every value again.
//
// Freshness: every write of this server under the resource is noted with its revision, and a read
// waits until the cache has applied the changes up to the newest noted write, so a client always
// reads what it wrote. A read that asks for a newer revision waits for the cache to reach it, for
// a bounded time; past it, or while the cache cannot follow its feed, the read goes to etcd, and
// a revision that etcd has not reached either is refused (TooLargeRevision).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kubeapi/storage/broadcaster.h"
#include "kubeapi/storage/store.h"
#include "support/error.h"

namespace kubeapi::storage {

// Payload of the error of a read asking for a revision newer than etcd's after the wait.
struct TooLargeRevision {
  int64_t wanted = 0;
  int64_t current = 0;
};

// One change below a resource's prefix; object is the stored form with its resourceVersion set,
// absent for a deletion.
struct CacheChange {
  int64_t revision = 0;
  std::string key;
  std::optional<nlohmann::json> object;
};

// The changes below a prefix, from a revision on, as the resource's watch delivers them.
class ChangeFeed {
 public:
  virtual ~ChangeFeed() = default;
  // The changes queued since the last call. ended turns true once the feed delivers no more (it
  // fell behind, its start was compacted away, or the server stops).
  virtual std::vector<CacheChange> Take(bool& ended) = 0;
};
// Opens a feed of the changes below prefix from revision from on; notify is called whenever the
// feed has something new to take, and must only hand the news on.
using FollowFunc =
    std::function<std::unique_ptr<ChangeFeed>(const std::string& prefix, int64_t from, std::function<void()> notify)>;

class ResourceCache {
 public:
  // Reads straight from etcd (Store::List and Store::Get).
  using ListFunc = std::function<support::Result<ListResult>(const std::string& prefix)>;
  using GetFunc = std::function<support::Result<nlohmann::json>(const std::string& key)>;
  ResourceCache(std::string prefix, ListFunc lister, GetFunc getter, FollowFunc follow,
                std::chrono::milliseconds catchUp = std::chrono::milliseconds(3000));
  ResourceCache(const ResourceCache&) = delete;
  ResourceCache& operator=(const ResourceCache&) = delete;

  // The objects below prefix (the resource's or one namespace's), in key order, with the
  // revision they reflect, which is at least minRevision (0: no wish beyond the client's writes).
  support::Result<ListResult> List(const std::string& prefix, int64_t minRevision = 0);
  // The object under key at a revision at least minRevision; a NotFound error when absent.
  support::Result<nlohmann::json> Get(const std::string& key, int64_t minRevision = 0);
  // A write of this server below the prefix succeeded at revision.
  void Written(int64_t revision);
  // Applies what the feed has queued; called when the feed notifies.
  void Drain();

  int64_t Revision();

 private:
  // Fills the cache once (or again after its feed ended), then waits until it has applied
  // revision want. False when the cache cannot serve: the caller reads etcd instead.
  bool ready(std::unique_lock<std::mutex>& lock, int64_t want);
  void applyLocked();
  // etcd's answer for a read the cache could not serve; keyOnly keeps the item under prefix itself.
  support::Result<ListResult> fromEtcd(const std::string& prefix, int64_t minRevision, bool keyOnly);

  const std::string prefix_;
  ListFunc lister_;
  GetFunc getter_;
  FollowFunc follow_;
  std::chrono::milliseconds catchUp_;

  std::mutex mu_;
  std::condition_variable changed_;
  bool filled_ = false;
  bool filling_ = false;
  int64_t revision_ = 0;  // every change up to here is applied
  int64_t written_ = 0;   // the newest write of this server below the prefix
  std::map<std::string, std::shared_ptr<const nlohmann::json>> objects_;
  std::unique_ptr<ChangeFeed> feed_;
};

// The caches of every resource read so far, each filled by its first read and following the
// resource's one shared watch. A thread of its own applies the changes as they arrive, so a cache
// nobody reads for a while does not fall behind its feed and need a new list.
class CacheSet {
 public:
  CacheSet(Store& store, Broadcaster& watches, std::chrono::milliseconds catchUp = std::chrono::milliseconds(3000));
  ~CacheSet();  // Stop()
  CacheSet(const CacheSet&) = delete;
  CacheSet& operator=(const CacheSet&) = delete;

  // The cache of the objects below prefix (one resource's, ending in '/').
  ResourceCache& For(const std::string& prefix);
  // Store's write observer: notes the write in every cache it touches.
  void Written(const std::string& key, const std::string& rangeEnd, int64_t revision);
  void Stop();

 private:
  void drainLoop();

  Store& store_;
  Broadcaster& watches_;
  std::chrono::milliseconds catchUp_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<ResourceCache>> caches_;
  // Caches whose feed has news, for the drain thread.
  std::mutex newsMu_;
  std::condition_variable news_;
  std::set<std::string> pending_;
  bool stopping_ = false;
  std::thread drainer_;
};

}  // namespace kubeapi::storage
