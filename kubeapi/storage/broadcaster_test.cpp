/*
 * Tests stream sharing, history, overflow, compaction and shutdown without an etcd server. Changes
 * put into a fake log pass through its source function on the feed's thread into the subscribers'
 * queues, which the tests empty by polling Take() for a bounded time. Declaration order matters:
 * the log comes before the broadcaster, whose thread uses it until joined, and subscriptions come
 * after, so that they are destroyed first.
 */
#include "kubeapi/storage/broadcaster.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kubeapi::storage {
namespace {

using namespace std::chrono_literals;
using support::Error;

// A store's change log standing in for etcd: a stream replays the log from its start revision,
// then follows new changes until it is stopped. Records the start revision of every stream.
class FakeLog {
 public:
  // The caller picks the revisions and must add them in rising order. No previous object is
  // supplied, so a deletion arrives with both before and after empty.
  void Put(const std::string& key, int64_t rev, bool deleted = false) {
    std::lock_guard lock(mu_);
    WatchEvent ev;
    ev.deleted = deleted;
    ev.kv.key = key;
    ev.kv.value = deleted ? "" : R"({"metadata":{"name":")" + key + R"("}})";
    ev.kv.modRevision = rev;
    log_.push_back(ev);
    cv_.notify_all();
  }
  void Compact(int64_t rev) {
    std::lock_guard lock(mu_);
    compacted_ = rev;
  }
  std::vector<int64_t> Starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }
  WatchSource Source() {
    return [this](const std::string& key, const std::string&, int64_t from,
                  const std::function<bool(const std::vector<WatchEvent>&, int64_t)>& onEvents,
                  std::function<bool()> stopped) -> Error {
      // Each stream has its own position and rereads the log from the beginning; the revision
      // filter below gives it its start.
      size_t next = 0;
      {
        std::lock_guard lock(mu_);
        starts_.push_back(from);
        // Checked only when a stream opens. After Compact(10), starts of 5 and 10 are refused and
        // 11 is served.
        if (from <= compacted_) return Error::WithPayload("etcd watch: required revision has been compacted", Compacted{});
      }
      while (!stopped()) {
        std::vector<WatchEvent> batch;
        {
          std::unique_lock lock(mu_);
          // The short timeout makes the loop ask stopped() again even when no change arrives.
          // Without it a quiet stream would never notice that its subscribers left, and joining
          // its thread would hang.
          cv_.wait_for(lock, 5ms, [&] { return next < log_.size(); });
          for (; next < log_.size(); next++) {
            if (log_[next].kv.modRevision >= from && log_[next].kv.key.rfind(key, 0) == 0) batch.push_back(log_[next]);
          }
        }
        // Runs outside the log's lock, so Put() is not held up while the broadcaster delivers.
        if (!batch.empty() && !onEvents(batch, batch.back().kv.modRevision)) return Error();
      }
      return Error();
    };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<WatchEvent> log_;
  std::vector<int64_t> starts_;
  int64_t compacted_ = 0;
};

// Collects what a subscription is given until a condition holds.
struct Watcher {
  std::shared_ptr<Subscription> sub;
  std::vector<int64_t> revisions;
  Subscription::End end = Subscription::End::None;

  // Polls up to 2000 times with 2 ms pauses, so a failure shows after about four seconds. Taken
  // changes pile up in revisions across calls, which is why the tests compare the whole list and
  // not just the newest part.
  bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); i++) {
      auto b = sub->Take();
      for (const auto& c : b.changes) revisions.push_back(c->revision);
      end = b.end;
      if (!done()) std::this_thread::sleep_for(2ms);
    }
    return done();
  }
};

TEST(Broadcaster, WatchersOfOnePrefixShareOneStreamAndSeeEveryChange) {
  FakeLog log;
  Broadcaster b(log.Source());
  // Atomic because the feed's thread increments it while the test thread reads it.
  std::atomic<int> notified{0};
  std::vector<Watcher> ws(3);
  // Whichever way the feed's thread is scheduled, one stream results: a later subscriber either
  // merges with the pending start of 1 or joins the stream already running from 1.
  for (auto& w : ws) w.sub = b.Subscribe("/registry/pods/", 1, [&] { notified++; });
  log.Put("/registry/pods/a", 1);
  log.Put("/registry/services/s", 2);  // another prefix
  log.Put("/registry/pods/b", 3);
  log.Put("/registry/pods/a", 4, true);
  for (auto& w : ws) {
    ASSERT_TRUE(w.WaitFor([&] { return w.revisions.size() == 3; }));
    EXPECT_EQ(w.revisions, (std::vector<int64_t>{1, 3, 4}));
  }
  EXPECT_EQ(b.Streams(), 1u);
  EXPECT_EQ(log.Starts(), std::vector<int64_t>{1});
  EXPECT_GT(notified.load(), 0);

  // Destroying the subscriptions empties the feed, and the stream closes at its next stopped()
  // poll.
  ws.clear();
  // Without subscribers the stream closes.
  for (int i = 0; i < 2000 && b.Streams() > 0; i++) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(b.Streams(), 0u);
}

TEST(Broadcaster, DecodesObjectsOnce) {
  FakeLog log;
  Broadcaster b(log.Source());
  auto s1 = b.Subscribe("/registry/cm/", 1, nullptr);
  auto s2 = b.Subscribe("/registry/cm/", 1, nullptr);
  log.Put("/registry/cm/x", 7);
  std::vector<std::shared_ptr<const Change>> c1, c2;
  for (int i = 0; i < 2000 && (c1.empty() || c2.empty()); i++) {
    for (auto& c : s1->Take().changes) c1.push_back(c);
    for (auto& c : s2->Take().changes) c2.push_back(c);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(c1.size(), 1u);
  ASSERT_EQ(c2.size(), 1u);
  // The same pointer in both queues proves that the change was decoded once and shared, not
  // copied.
  EXPECT_EQ(c1[0].get(), c2[0].get());
  // The log's JSON has no resourceVersion, so this value can only come from the revision of the
  // change.
  EXPECT_EQ((*c1[0]->after)["metadata"]["resourceVersion"], "7");
}

TEST(Broadcaster, ASlowSubscriberIsDroppedAndTheOthersGoOn) {
  FakeLog log;
  Broadcaster b(log.Source(), /*queueLimit=*/2);
  Watcher slow, fast;
  slow.sub = b.Subscribe("/r/", 1, nullptr);
  fast.sub = b.Subscribe("/r/", 1, nullptr);
  log.Put("/r/a", 1);
  // Waiting after each Put keeps the fast queue at one change at most, while the slow one, never
  // emptied, grows to its limit of two.
  ASSERT_TRUE(fast.WaitFor([&] { return fast.revisions.size() == 1; }));
  log.Put("/r/b", 2);
  ASSERT_TRUE(fast.WaitFor([&] { return fast.revisions.size() == 2; }));
  log.Put("/r/c", 3);  // the slow one has two waiting: the third overflows its queue
  ASSERT_TRUE(fast.WaitFor([&] { return fast.revisions.size() == 3; }));
  // Every queue is filled in one pass under the feed's lock, so once the fast watcher has revision
  // 3 the slow one has already been ended. Its two waiting changes are gone too.
  auto batch = slow.sub->Take();
  EXPECT_EQ(batch.end, Subscription::End::TooSlow);
  EXPECT_TRUE(batch.changes.empty());
  log.Put("/r/d", 4);
  ASSERT_TRUE(fast.WaitFor([&] { return fast.revisions.size() == 4; }));
  EXPECT_EQ(fast.end, Subscription::End::None);
  EXPECT_TRUE(slow.sub->Take().changes.empty());
}

TEST(Broadcaster, OlderRevisionsComeFromHistoryOrFromARestartedStream) {
  FakeLog log;
  Broadcaster b(log.Source(), 100, /*historyLimit=*/2);
  Watcher a;
  a.sub = b.Subscribe("/r/", 1, nullptr);
  for (int64_t rev = 1; rev <= 4; rev++) log.Put("/r/k" + std::to_string(rev), rev);
  // All four changes are now delivered, so the history holds 3 and 4 and its floor is 3.
  ASSERT_TRUE(a.WaitFor([&] { return a.revisions.size() == 4; }));

  // Revision 3 is still in the history: no new stream.
  Watcher recent;
  recent.sub = b.Subscribe("/r/", 3, nullptr);
  ASSERT_TRUE(recent.WaitFor([&] { return recent.revisions.size() == 2; }));
  EXPECT_EQ(recent.revisions, (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(log.Starts().size(), 1u);

  // Revision 2 is older than the history: the one stream starts over from it.
  Watcher old;
  old.sub = b.Subscribe("/r/", 2, nullptr);
  ASSERT_TRUE(old.WaitFor([&] { return old.revisions.size() == 3; }));
  EXPECT_EQ(old.revisions, (std::vector<int64_t>{2, 3, 4}));
  EXPECT_EQ(log.Starts(), (std::vector<int64_t>{1, 2}));
  // The old stream is counted out before the new one is counted in, so a restart does not show as
  // two.
  EXPECT_EQ(b.Streams(), 1u);

  log.Put("/r/k5", 5);
  // The first two watchers already expect revision 5 next, so the replay of 2 to 4 passed them by
  // and only the new change reaches them.
  for (Watcher* w : {&a, &recent, &old}) ASSERT_TRUE(w->WaitFor([&] { return w->revisions.back() == 5; }));
  // Nobody is given a change twice.
  EXPECT_EQ(a.revisions, (std::vector<int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(recent.revisions, (std::vector<int64_t>{3, 4, 5}));
  EXPECT_EQ(old.revisions, (std::vector<int64_t>{2, 3, 4, 5}));
}

TEST(Broadcaster, CompactedRevisionExpiresAndStopEndsEverySubscription) {
  FakeLog log;
  log.Compact(10);
  Broadcaster b(log.Source());
  Watcher expired;
  expired.sub = b.Subscribe("/r/", 5, nullptr);
  ASSERT_TRUE(expired.WaitFor([&] { return expired.end != Subscription::End::None; }));
  EXPECT_EQ(expired.end, Subscription::End::Expired);

  Watcher live;
  // Reuses the feed that just expired: it is idle again, so this subscription opens a new stream
  // at 11, the first revision not compacted.
  live.sub = b.Subscribe("/r/", 11, nullptr);
  log.Put("/r/a", 11);
  ASSERT_TRUE(live.WaitFor([&] { return live.revisions.size() == 1; }));
  // Returns only after the feed's thread is joined, so the stream count below can be checked
  // without polling.
  b.Stop();
  EXPECT_EQ(live.sub->Take().end, Subscription::End::Stopped);
  // A late subscriber gets an already ended subscription instead of one that would wait forever.
  EXPECT_EQ(b.Subscribe("/r/", 12, nullptr)->Take().end, Subscription::End::Stopped);
  EXPECT_EQ(b.Streams(), 0u);
}

}  // namespace
}  // namespace kubeapi::storage
