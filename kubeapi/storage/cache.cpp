/*
 * Answers lists and gets from memory, going to etcd to fill a cache or when one cannot catch up. A
 * read passes through ready(), which fills an empty cache, applies what the feed has queued and
 * waits for the revision it needs; then the objects are picked out under the same lock. CacheSet
 * keeps one cache per prefix and lets news from its feed reach both the readers waiting in ready()
 * and a drain thread, which applies changes while nobody reads.
 */
#include "kubeapi/storage/cache.h"

#include <algorithm>

namespace kubeapi::storage {

using nlohmann::json;
using support::Error;
using support::Result;

ResourceCache::ResourceCache(std::string prefix, ListFunc lister, GetFunc getter, FollowFunc follow,
                             std::chrono::milliseconds catchUp)
    : prefix_(std::move(prefix)),
      lister_(std::move(lister)),
      getter_(std::move(getter)),
      follow_(std::move(follow)),
      catchUp_(catchUp) {}

// Needs mu_ held. The caller that takes the changes empties the feed for everyone, so others
// waiting in ready() must be woken: the revision they want may have come in this batch.
void ResourceCache::applyLocked() {
  if (!feed_) return;
  bool ended = false;
  std::vector<CacheChange> changes = feed_->Take(ended);
  for (auto& c : changes) {
    if (c.object) objects_[c.key] = std::make_shared<const json>(std::move(*c.object));
    else objects_.erase(c.key);
    revision_ = std::max(revision_, c.revision);
  }
  if (ended) {
    // The feed can no longer say what changed: the next read fills the cache anew.
    feed_.reset();
    // written_ stays as it is, so the next fill still has to reach the newest noted write before
    // it may serve.
    filled_ = false;
    objects_.clear();
    revision_ = 0;
  }
  if (!changes.empty() || ended) changed_.notify_all();
}

bool ResourceCache::ready(std::unique_lock<std::mutex>& lock, int64_t want) {
  // Fixed on entry: a write noted while this read waits does not move its target.
  want = std::max(want, written_);
  auto deadline = std::chrono::steady_clock::now() + catchUp_;
  int fills = 0;
  for (;;) {
    applyLocked();
    if (!filled_) {
      // A feed that ends as soon as it is opened again: etcd answers instead of a list per turn.
      if (fills == 2) return false;
      if (filling_) {
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return false;
        continue;
      }
      filling_ = true;
      fills++;
      // Listing and subscribing run without mu_, so writes can still be noted meanwhile; filling_
      // makes other readers wait on changed_ instead of listing too. After a failed fill they wake
      // and may try for themselves.
      lock.unlock();
      auto list = lister_(prefix_);
      std::unique_ptr<ChangeFeed> feed;
      // A list at revision 10 holds everything up to 10, so the feed starts at 11, leaving no gap.
      // The callback only wakes waiters, who take the changes themselves.
      if (list.ok()) feed = follow_(prefix_, list->revision + 1, [this] { changed_.notify_all(); });
      lock.lock();
      filling_ = false;
      changed_.notify_all();
      if (!list.ok() || !feed) return false;
      objects_.clear();
      for (size_t i = 0; i < list->items.size() && i < list->keys.size(); i++)
        objects_[std::move(list->keys[i])] = std::make_shared<const json>(std::move(list->items[i]));
      revision_ = list->revision;
      feed_ = std::move(feed);
      filled_ = true;
      continue;
    }
    if (revision_ >= want) return true;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // More may have been queued since the last look. Taking it can also end the feed and empty
      // the cache, hence the check of filled_.
      applyLocked();
      return filled_ && revision_ >= want;
    }
  }
}

Result<ListResult> ResourceCache::fromEtcd(const std::string& prefix, int64_t minRevision, bool keyOnly) {
  auto list = lister_(prefix);
  if (!list.ok()) return list;
  if (list->revision < minRevision)
    return Error::WithPayload("too large resource version", TooLargeRevision{minRevision, list->revision});
  if (keyOnly) {
    // The list of a key as prefix also holds the keys that merely begin with it.
    ListResult one;
    one.revision = list->revision;
    for (size_t i = 0; i < list->items.size() && i < list->keys.size(); i++) {
      if (list->keys[i] != prefix) continue;
      one.items.push_back(std::move(list->items[i]));
      one.keys.push_back(std::move(list->keys[i]));
    }
    return one;
  }
  return list;
}

Result<ListResult> ResourceCache::List(const std::string& prefix, int64_t minRevision) {
  std::vector<std::shared_ptr<const json>> found;
  ListResult out;
  {
    std::unique_lock lock(mu_);
    if (!ready(lock, minRevision)) {
      lock.unlock();
      return fromEtcd(prefix, minRevision, false);
    }
    // Keys with a common prefix lie side by side in the ordered map, so the first mismatch ends
    // the scan: for "/a/" it stops at "/ab/x".
    for (auto it = objects_.lower_bound(prefix); it != objects_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
      found.push_back(it->second);
    out.revision = revision_;
  }
  // Copied outside the lock: the stored objects are never changed, only replaced.
  out.items.reserve(found.size());
  for (const auto& obj : found) out.items.push_back(*obj);
  return out;
}

Result<json> ResourceCache::Get(const std::string& key, int64_t minRevision) {
  std::shared_ptr<const json> found;
  {
    std::unique_lock lock(mu_);
    if (!ready(lock, minRevision)) {
      lock.unlock();
      if (minRevision == 0) return getter_(key);
      // Only a list tells etcd's revision.
      auto one = fromEtcd(key, minRevision, true);
      if (!one.ok()) return one.error();
      if (one->items.empty()) return CodeError(Code::NotFound, "not found");
      return std::move(one->items.front());
    }
    auto it = objects_.find(key);
    if (it == objects_.end()) return CodeError(Code::NotFound, "not found");
    found = it->second;
  }
  return json(*found);
}

void ResourceCache::Written(int64_t revision) {
  std::lock_guard lock(mu_);
  written_ = std::max(written_, revision);
}

void ResourceCache::Drain() {
  std::lock_guard lock(mu_);
  applyLocked();
}

int64_t ResourceCache::Revision() {
  std::lock_guard lock(mu_);
  return revision_;
}

namespace {

// A subscription to the resource's shared watch, as the cache's feed.
class SubscriptionFeed : public ChangeFeed {
 public:
  explicit SubscriptionFeed(std::shared_ptr<Subscription> sub) : sub_(std::move(sub)) {}
  std::vector<CacheChange> Take(bool& ended) override {
    Subscription::Batch batch = sub_->Take();
    ended = batch.end != Subscription::End::None;
    std::vector<CacheChange> out;
    out.reserve(batch.changes.size());
    for (const auto& c : batch.changes) out.push_back({c->revision, c->key, c->deleted ? std::nullopt : c->after});
    return out;
  }

 private:
  std::shared_ptr<Subscription> sub_;
};

}  // namespace

CacheSet::CacheSet(Store& store, Broadcaster& watches, std::chrono::milliseconds catchUp)
    : store_(store), watches_(watches), catchUp_(catchUp), drainer_([this] { drainLoop(); }) {}

// Stop() comes first because the drain thread uses caches through plain pointers without holding
// mu_.
CacheSet::~CacheSet() {
  Stop();
  // The caches leave their feeds while the news of those feeds still has somewhere to go.
  caches_.clear();
}

ResourceCache& CacheSet::For(const std::string& prefix) {
  std::lock_guard lock(mu_);
  auto& slot = caches_[prefix];
  if (!slot) {
    auto follow = [this](const std::string& p, int64_t from, std::function<void()> notify) -> std::unique_ptr<ChangeFeed> {
      // pending_ is a set, so many changes under one prefix between two rounds cost one drain. It
      // has its own mutex, so this callback does not wait for a thread that holds mu_.
      auto sub = watches_.Subscribe(p, from, [this, p, notify = std::move(notify)] {
        notify();
        std::lock_guard news(newsMu_);
        pending_.insert(p);
        news_.notify_one();
      });
      // A feed that ended at once (the server stops) cannot keep a cache current.
      if (sub->Ending() != Subscription::End::None) return nullptr;
      return std::make_unique<SubscriptionFeed>(std::move(sub));
    };
    slot = std::make_unique<ResourceCache>(
        prefix, [this](const std::string& p) { return store_.List(p); },
        [this](const std::string& key) { return store_.Get(key); }, std::move(follow), catchUp_);
  }
  return *slot;
}

// A cache the write does not touch must stay unmarked, or its reads would wait for a revision its
// own feed may not bring. Deleting from "/r/" up to "/r0" marks the cache of "/r/pods/", which
// sorts between the two.
void CacheSet::Written(const std::string& key, const std::string& rangeEnd, int64_t revision) {
  std::lock_guard lock(mu_);
  for (auto& [prefix, cache] : caches_) {
    bool inside = key.compare(0, prefix.size(), prefix) == 0;
    // A deleted range that holds the whole prefix (every object of a resource).
    bool covers = !rangeEnd.empty() && key <= prefix && prefix < rangeEnd;
    if (inside || covers) cache->Written(revision);
  }
}

void CacheSet::drainLoop() {
  for (;;) {
    std::set<std::string> prefixes;
    {
      std::unique_lock news(newsMu_);
      news_.wait(news, [this] { return stopping_ || !pending_.empty(); });
      if (stopping_) return;
      // Swapping leaves pending_ empty for news that arrives during the drain, which the next
      // round handles.
      prefixes.swap(pending_);
    }
    for (const auto& p : prefixes) {
      ResourceCache* cache;
      {
        std::lock_guard lock(mu_);
        auto it = caches_.find(p);
        if (it == caches_.end()) continue;
        cache = it->second.get();
      }
      cache->Drain();
    }
  }
}

// May be called ahead of the destructor, whose own call then finds nothing to join. Reads can
// still follow the feed afterwards, since ready() applies changes itself.
void CacheSet::Stop() {
  {
    std::lock_guard news(newsMu_);
    stopping_ = true;
    news_.notify_all();
  }
  if (drainer_.joinable()) drainer_.join();
}

}  // namespace kubeapi::storage
