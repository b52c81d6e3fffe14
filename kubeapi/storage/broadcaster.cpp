/*
 * Runs one thread per key prefix that turns a stream of etcd events into shared Change objects and
 * queues them for subscribers. Subscribe() finds or creates the feed and asks for a start revision
 * through restartFrom; run() picks that up, opens the source and hands each batch to deliver(),
 * and Take() empties the queue. The broadcaster's mutex guards the feed map and stream count, each
 * feed's own mutex guards its subscribers and history, and this code never holds both at once.
 * Feeds stay in the map until the broadcaster is destroyed, so a subscription must not outlive it.
 */
#include "kubeapi/storage/broadcaster.h"

#include <algorithm>
#include <chrono>

#include "kubeapi/storage/store.h"

namespace kubeapi::storage {

using support::Error;

struct Subscription::Feed {
  std::string prefix;
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::vector<Subscription*> subs;
  // Every change from revision floor up to seen, unless the stream is to start over.
  std::deque<std::shared_ptr<const Change>> history;
  int64_t floor = 0;
  int64_t seen = 0;
  int64_t restartFrom = 0;  // > 0: the stream must (re)start from this revision
  // Set from the moment run() claims a start revision until the source returns. With restartFrom
  // at 0 as well, a false value means the feed is idle.
  bool streaming = false;
  std::thread thread;
};

// Notifications are made under the same lock, so none can be running once this returns. The stream
// is not woken: it finds subs empty the next time it asks whether to stop.
Subscription::~Subscription() {
  std::lock_guard lock(feed_->mu);
  std::erase(feed_->subs, this);
}

// Stopped can arrive together with the last queued changes, since Stop() leaves the queue alone;
// TooSlow and Expired come with an empty batch.
Subscription::Batch Subscription::Take() {
  std::lock_guard lock(feed_->mu);
  Batch b;
  b.changes.assign(queue_.begin(), queue_.end());
  queue_.clear();
  b.end = end_;
  return b;
}

Subscription::End Subscription::Ending() const {
  std::lock_guard lock(feed_->mu);
  return end_;
}

// A queue limit of 0 becomes 1, as otherwise the first change would overflow every queue.
Broadcaster::Broadcaster(WatchSource source, size_t queueLimit, size_t historyLimit)
    : source_(std::move(source)), queueLimit_(std::max<size_t>(1, queueLimit)), historyLimit_(historyLimit) {}

Broadcaster::~Broadcaster() { Stop(); }

size_t Broadcaster::Streams() const {
  std::lock_guard lock(mu_);
  return streams_;
}

std::shared_ptr<Subscription> Broadcaster::Subscribe(const std::string& prefix, int64_t start, std::function<void()> notify) {
  start = std::max<int64_t>(start, 1);
  Feed* f;
  {
    std::lock_guard lock(mu_);
    auto& slot = feeds_[prefix];
    if (!slot) {
      slot = std::make_unique<Feed>();
      slot->prefix = prefix;
      slot->stopping = stopping_;
      // Started under mu_, where Stop() also sets stopping_: either Stop() finds this feed and
      // joins its thread, or the feed is born stopping and has none.
      if (!stopping_) slot->thread = std::thread([this, f = slot.get()] { run(*f); });
    }
    f = slot.get();
  }
  std::shared_ptr<Subscription> sub(new Subscription());
  sub->feed_ = f;
  sub->notify_ = std::move(notify);
  std::lock_guard lock(f->mu);
  // A subscription that ends here never joins subs and gets no notification, so the caller must
  // call Take() once before it waits.
  if (f->stopping) {
    sub->end_ = Subscription::End::Stopped;
    return sub;
  }
  bool idle = !f->streaming && f->restartFrom == 0;
  if (idle) {
    f->restartFrom = start;
    sub->next_ = start;
  } else if (start >= f->floor && f->restartFrom == 0) {
    // What the history holds from start on comes first; the stream brings the rest.
    for (const auto& c : f->history) {
      if (c->revision >= start) sub->queue_.push_back(c);
    }
    if (sub->queue_.size() > queueLimit_) {
      sub->queue_.clear();
      sub->end_ = Subscription::End::TooSlow;
      return sub;
    }
    // With revisions 3 and 4 in the history and a start of 3, both are queued and next_ becomes 5.
    // A start of 9 stays 9, and earlier changes are skipped.
    sub->next_ = std::max(start, f->seen + 1);
  } else {
    // The lowest request wins: a pending 7 and a new 4 restart at 4, and next_ keeps the others
    // from seeing repeats.
    f->restartFrom = f->restartFrom == 0 ? start : std::min(f->restartFrom, start);
    sub->next_ = start;
  }
  f->subs.push_back(sub.get());
  f->cv.notify_all();
  return sub;
}

void Broadcaster::Stop() {
  std::vector<Feed*> feeds;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& [p, f] : feeds_) feeds.push_back(f.get());
  }
  // Joins without holding mu_, because run() needs it to count its stream down before it can
  // finish. It must not be called from a feed's thread, which would join itself.
  for (Feed* f : feeds) {
    {
      std::lock_guard lock(f->mu);
      f->stopping = true;
      for (Subscription* s : f->subs) {
        s->end_ = Subscription::End::Stopped;
        if (s->notify_) s->notify_();
      }
      f->subs.clear();
      f->cv.notify_all();
    }
    if (f->thread.joinable()) f->thread.join();
  }
}

// Queues a batch of changes for every subscriber that has not had them; decodes each change once.
void Broadcaster::deliver(Feed& f, const std::vector<WatchEvent>& events) {
  // Decoding is done before the lock is taken, so large objects do not hold up Take() or
  // Subscribe().
  std::vector<std::shared_ptr<const Change>> changes;
  changes.reserve(events.size());
  for (const auto& ev : events) {
    auto c = std::make_shared<Change>();
    c->revision = ev.kv.modRevision;
    c->deleted = ev.deleted;
    c->key = ev.kv.key;
    if (ev.prev) {
      if (auto o = Store::Decode(*ev.prev); o.ok()) c->before = std::move(*o);
    }
    if (!ev.deleted) {
      auto o = Store::Decode(ev.kv);
      if (!o.ok()) continue;
      c->after = std::move(*o);
    }
    changes.push_back(std::move(c));
  }
  if (changes.empty()) return;
  std::lock_guard lock(f.mu);
  int64_t last = f.seen;
  for (const auto& c : changes) {
    last = std::max(last, c->revision);
    f.history.push_back(c);
    while (f.history.size() > historyLimit_) {
      // With a limit of 2, revisions 1 to 4 leave 3 and 4 in the history and floor at 3.
      f.floor = f.history.front()->revision + 1;
      f.history.pop_front();
    }
  }
  if (historyLimit_ == 0) f.floor = last + 1;
  for (auto it = f.subs.begin(); it != f.subs.end();) {
    Subscription* s = *it;
    size_t before = s->queue_.size();
    bool overflow = false;
    for (const auto& c : changes) {
      // Hides the replay of a restarted stream: a subscriber with next_ at 5 passes over 2, 3 and
      // 4.
      if (c->revision < s->next_) continue;
      if (s->queue_.size() >= queueLimit_) {
        overflow = true;
        break;
      }
      s->queue_.push_back(c);
    }
    if (overflow) {
      // Too slow to keep up: the client is closed rather than let its backlog grow.
      s->queue_.clear();
      s->end_ = Subscription::End::TooSlow;
      if (s->notify_) s->notify_();
      it = f.subs.erase(it);
      continue;
    }
    s->next_ = std::max(s->next_, last + 1);
    if (s->queue_.size() != before && s->notify_) s->notify_();
    ++it;
  }
  f.seen = last;
}

void Broadcaster::run(Feed& f) {
  for (;;) {
    int64_t from;
    {
      std::unique_lock lock(f.mu);
      f.cv.wait(lock, [&] { return f.stopping || (!f.subs.empty() && f.restartFrom > 0); });
      if (f.stopping) return;
      from = f.restartFrom;
      // Cleared before the stream opens, so that a later non-zero value means a subscriber needs
      // an older revision and the stream must give way.
      f.restartFrom = 0;
      // A start of 2 with floor at 3 empties the history and sets floor to 2 and seen to 1, for
      // the replay to fill again. Resuming just after seen keeps the history, as it continues the
      // same range.
      if (from <= f.floor || f.history.empty()) {
        f.history.clear();
        f.floor = from;
        f.seen = from - 1;
      }
      f.streaming = true;
    }
    {
      std::lock_guard lock(mu_);
      streams_++;
    }
    // Called with no lock held, since both callbacks take the feed's mutex.
    Error err = source_(
        f.prefix, PrefixEnd(f.prefix), from,
        [&](const std::vector<WatchEvent>& events, int64_t) {
          deliver(f, events);
          return true;
        },
        [&] {
          std::lock_guard lock(f.mu);
          return f.stopping || f.subs.empty() || f.restartFrom > 0;
        });
    {
      std::lock_guard lock(mu_);
      streams_--;
    }
    std::unique_lock lock(f.mu);
    f.streaming = false;
    if (f.stopping) return;
    if (err.As<Compacted>()) {
      // The history asked for is gone: every watcher starts over from a new list.
      for (Subscription* s : f.subs) {
        s->queue_.clear();
        s->end_ = Subscription::End::Expired;
        if (s->notify_) s->notify_();
      }
      f.subs.clear();
      f.history.clear();
      f.restartFrom = 0;
      continue;
    }
    if (f.subs.empty()) {
      // Nobody left: the next subscriber starts the stream anew.
      f.restartFrom = 0;
      f.history.clear();
      continue;
    }
    if (f.restartFrom == 0) {
      // The stream ended or failed: resume after the last change seen, after a pause on failure.
      f.restartFrom = f.seen + 1;
      // The wait releases the feed's mutex, so subscribers can still join and lower restartFrom
      // during the pause; stopping cuts it short.
      if (err) f.cv.wait_for(lock, std::chrono::seconds(1), [&] { return f.stopping; });
    }
  }
}

}  // namespace kubeapi::storage
