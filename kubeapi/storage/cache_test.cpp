#include "kubeapi/storage/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kubeapi::storage {
namespace {

using nlohmann::json;

json object(const std::string& ns, const std::string& name, int64_t rev, const std::string& data = "") {
  return {{"kind", "ConfigMap"},
          {"metadata", {{"name", name}, {"namespace", ns}, {"resourceVersion", std::to_string(rev)}}},
          {"data", {{"k", data}}}};
}

// etcd as the cache sees it: what a list reads, and the feed of later changes.
struct FakeEtcd {
  std::mutex mu;
  std::map<std::string, json> kvs;
  int64_t revision = 10;
  int lists = 0, gets = 0;
  bool failLists = false;

  struct Feed : ChangeFeed {
    FakeEtcd* etcd;
    std::function<void()> notify;
    std::vector<CacheChange> pending;
    bool ended = false;
    std::vector<CacheChange> Take(bool& end) override {
      std::lock_guard lock(etcd->mu);
      end = ended;
      return std::move(pending);
    }
  };
  Feed* feed = nullptr;

  ResourceCache Cache(std::chrono::milliseconds catchUp = std::chrono::milliseconds(3000)) {
    return ResourceCache(
        "/registry/configmaps/",
        [this](const std::string& prefix) -> support::Result<ListResult> {
          std::lock_guard lock(mu);
          lists++;
          if (failLists) return support::Error::New("etcd is away");
          ListResult out;
          out.revision = revision;
          for (auto it = kvs.lower_bound(prefix); it != kvs.end() && it->first.rfind(prefix, 0) == 0; ++it) {
            out.keys.push_back(it->first);
            out.items.push_back(it->second);
          }
          return out;
        },
        [this](const std::string& key) -> support::Result<json> {
          std::lock_guard lock(mu);
          gets++;
          auto it = kvs.find(key);
          if (it == kvs.end()) return CodeError(Code::NotFound, "not found");
          return it->second;
        },
        [this](const std::string&, int64_t from, std::function<void()> notify) -> std::unique_ptr<ChangeFeed> {
          std::lock_guard lock(mu);
          EXPECT_EQ(from, revision + 1);
          auto f = std::make_unique<Feed>();
          f->etcd = this;
          f->notify = std::move(notify);
          feed = f.get();
          return f;
        },
        catchUp);
  }

  // Writes in etcd; delivered says whether the watch passes the change on now.
  int64_t Put(const std::string& ns, const std::string& name, const std::string& data, bool delivered = true) {
    std::lock_guard lock(mu);
    int64_t rev = ++revision;
    std::string key = "/registry/configmaps/" + ns + "/" + name;
    kvs[key] = object(ns, name, rev, data);
    if (delivered) queue({rev, key, kvs[key]});
    else held.push_back({rev, key, kvs[key]});
    return rev;
  }
  int64_t Delete(const std::string& ns, const std::string& name) {
    std::lock_guard lock(mu);
    int64_t rev = ++revision;
    std::string key = "/registry/configmaps/" + ns + "/" + name;
    kvs.erase(key);
    queue({rev, key, std::nullopt});
    return rev;
  }
  // The watch passes on what it held back.
  void Deliver() {
    std::lock_guard lock(mu);
    for (auto& c : held) queue(std::move(c));
    held.clear();
  }
  void End() {
    std::lock_guard lock(mu);
    if (feed) feed->ended = true;
    if (feed) feed->notify();
  }
  std::vector<CacheChange> held;

 private:
  void queue(CacheChange c) {
    if (!feed) return;
    feed->pending.push_back(std::move(c));
    feed->notify();
  }
};

std::vector<std::string> names(const ListResult& l) {
  std::vector<std::string> out;
  for (const auto& o : l.items) out.push_back(o["metadata"]["name"]);
  return out;
}

TEST(ResourceCacheTest, FilledByOneListThenKeptCurrentByTheFeed) {
  FakeEtcd etcd;
  etcd.Put("a", "two", "x");
  etcd.Put("b", "one", "x");
  etcd.Put("a", "one", "x");
  auto cache = etcd.Cache();
  auto all = cache.List("/registry/configmaps/");
  ASSERT_TRUE(all.ok()) << all.error().Text();
  EXPECT_EQ(names(*all), (std::vector<std::string>{"one", "two", "one"}));  // key order: namespace, then name
  EXPECT_EQ(all->revision, 13);
  auto inA = cache.List("/registry/configmaps/a/");
  ASSERT_TRUE(inA.ok());
  EXPECT_EQ(names(*inA), (std::vector<std::string>{"one", "two"}));
  // A namespace whose name begins another's is not mixed in.
  etcd.Put("ab", "three", "x");
  EXPECT_EQ(names(*cache.List("/registry/configmaps/a/")), (std::vector<std::string>{"one", "two"}));

  etcd.Put("a", "one", "changed");
  etcd.Delete("a", "two");
  auto after = cache.List("/registry/configmaps/a/");
  ASSERT_TRUE(after.ok());
  ASSERT_EQ(names(*after), (std::vector<std::string>{"one"}));
  EXPECT_EQ(after->items[0]["data"]["k"], "changed");
  EXPECT_EQ(after->items[0]["metadata"]["resourceVersion"], "15");
  EXPECT_EQ(after->revision, 16);

  auto one = cache.Get("/registry/configmaps/a/one");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ((*one)["data"]["k"], "changed");
  auto gone = cache.Get("/registry/configmaps/a/two");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(IsCode(gone.error(), Code::NotFound));
  EXPECT_EQ(etcd.lists, 1);
  EXPECT_EQ(etcd.gets, 0);
}

TEST(ResourceCacheTest, AReadSeesEveryWriteThatReturnedBeforeIt) {
  FakeEtcd etcd;
  auto cache = etcd.Cache();
  ASSERT_TRUE(cache.List("/registry/configmaps/").ok());
  // The write is in etcd and has returned to its client; the watch has not passed it on yet.
  int64_t rev = etcd.Put("a", "new", "x", false);
  cache.Written(rev);
  std::atomic<bool> answered{false};
  support::Result<ListResult> list = support::Error::New("not yet");
  support::Result<json> got = support::Error::New("not yet");
  std::thread reader([&] {
    list = cache.List("/registry/configmaps/a/");
    got = cache.Get("/registry/configmaps/a/new");
    answered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(answered) << "the read did not wait for the write";
  etcd.Deliver();
  reader.join();
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(names(*list), (std::vector<std::string>{"new"}));
  EXPECT_EQ(list->revision, rev);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)["metadata"]["resourceVersion"], std::to_string(rev));
  EXPECT_EQ(etcd.lists, 1);
}

TEST(ResourceCacheTest, AnExplicitNewerRevisionWaitsForTheCacheThenEtcdAnswersOrRefuses) {
  FakeEtcd etcd;
  etcd.Put("a", "old", "x");
  auto cache = etcd.Cache(std::chrono::milliseconds(200));
  ASSERT_TRUE(cache.List("/registry/configmaps/").ok());
  int64_t rev = etcd.Put("a", "new", "x", false);
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    etcd.Deliver();
  });
  auto caughtUp = cache.List("/registry/configmaps/", rev);
  late.join();
  ASSERT_TRUE(caughtUp.ok());
  EXPECT_EQ(names(*caughtUp), (std::vector<std::string>{"new", "old"}));
  EXPECT_EQ(etcd.lists, 1);

  // A revision etcd has reached but the cache does not (the watch holds a change back, or the
  // revision was written to another resource): etcd answers once the wait is over.
  int64_t held = etcd.Put("a", "held", "x", false);
  auto fromEtcd = cache.List("/registry/configmaps/", held);
  ASSERT_TRUE(fromEtcd.ok());
  EXPECT_EQ(names(*fromEtcd), (std::vector<std::string>{"held", "new", "old"}));
  EXPECT_EQ(fromEtcd->revision, held);
  EXPECT_EQ(etcd.lists, 2);
  // A get learns etcd's revision from a list of its key, which holds only that key.
  etcd.Put("a", "held2", "x", false);
  auto got = cache.Get("/registry/configmaps/a/held", held);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)["metadata"]["name"], "held");
  EXPECT_TRUE(IsCode(cache.Get("/registry/configmaps/a/hel", held).error(), Code::NotFound));

  // A revision etcd has not reached either is refused, naming the revision etcd has.
  int64_t future = etcd.revision + 5;
  auto refused = cache.List("/registry/configmaps/a/", future);
  ASSERT_FALSE(refused.ok());
  const auto* large = refused.error().As<TooLargeRevision>();
  ASSERT_NE(large, nullptr) << refused.error().Text();
  EXPECT_EQ(large->wanted, future);
  EXPECT_EQ(large->current, etcd.revision);
  auto refusedGet = cache.Get("/registry/configmaps/a/old", future);
  ASSERT_FALSE(refusedGet.ok());
  EXPECT_NE(refusedGet.error().As<TooLargeRevision>(), nullptr);
  EXPECT_EQ(etcd.gets, 0);
}

TEST(ResourceCacheTest, AnEndedFeedOrAFailedListFallsBackToEtcdAndRefills) {
  FakeEtcd etcd;
  etcd.failLists = true;
  auto cache = etcd.Cache();
  // No cache without a list: the reads go to etcd, which is away for lists too.
  EXPECT_FALSE(cache.List("/registry/configmaps/").ok());
  EXPECT_TRUE(IsCode(cache.Get("/registry/configmaps/a/x").error(), Code::NotFound));
  EXPECT_EQ(etcd.gets, 1);

  etcd.failLists = false;
  etcd.Put("a", "one", "x");
  ASSERT_EQ(names(*cache.List("/registry/configmaps/")), (std::vector<std::string>{"one"}));
  // The feed fell behind and missed a change: the cache drops what it has and lists again.
  etcd.Put("a", "missed", "x", false);
  etcd.End();
  etcd.held.clear();
  auto refilled = cache.List("/registry/configmaps/");
  ASSERT_TRUE(refilled.ok());
  EXPECT_EQ(names(*refilled), (std::vector<std::string>{"missed", "one"}));
  // Three failed lists (each read tried to fill, the list read fell back to one), the fill, and
  // the refill after the feed ended.
  EXPECT_EQ(etcd.lists, 5);
}

}  // namespace
}  // namespace kubeapi::storage
