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
    filled_ = false;
    objects_.clear();
    revision_ = 0;
  }
  if (!changes.empty() || ended) changed_.notify_all();
}

bool ResourceCache::ready(std::unique_lock<std::mutex>& lock, int64_t want) {
  want = std::max(want, written_);
  auto deadline = std::chrono::steady_clock::now() + catchUp_;
  for (;;) {
    applyLocked();
    if (!filled_) {
      if (filling_) {
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return false;
        continue;
      }
      filling_ = true;
      lock.unlock();
      auto list = lister_(prefix_);
      std::unique_ptr<ChangeFeed> feed;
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
      applyLocked();
      return filled_ && revision_ >= want;
    }
  }
}

Result<ListResult> ResourceCache::List(const std::string& prefix, int64_t minRevision) {
  std::vector<std::shared_ptr<const json>> found;
  ListResult out;
  {
    std::unique_lock lock(mu_);
    if (!ready(lock, minRevision)) {
      lock.unlock();
      return lister_(prefix);
    }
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
      return getter_(key);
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

}  // namespace kubeapi::storage
