#include "kubeapi/server/objects.h"

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kubeapi::server {
namespace {

// UIDs and generated names come from per-thread blocks of random bytes: across block boundaries
// and threads none may repeat, and every UID keeps the version 4 form.
TEST(ObjectsTest, UIDsAndSuffixesAreWellFormedAndDistinct) {
  constexpr int kThreads = 4;
  constexpr int kEach = 3000;  // many blocks per thread
  std::mutex mu;
  std::set<std::string> uids, suffixes;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      std::vector<std::string> mine, names;
      for (int i = 0; i < kEach; i++) {
        mine.push_back(newUID());
        names.push_back(randomSuffix());
      }
      std::lock_guard lock(mu);
      uids.insert(mine.begin(), mine.end());
      suffixes.insert(names.begin(), names.end());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(uids.size(), size_t{kThreads * kEach});
  for (const auto& u : uids) {
    ASSERT_TRUE(isUID(u)) << u;
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
  }
  // 27^5 possible names: 12,000 draws repeat a few at most; a generator stuck on one block would
  // repeat most of them.
  EXPECT_GT(suffixes.size(), size_t{kThreads * kEach * 99 / 100});
  for (const auto& s : suffixes) {
    ASSERT_EQ(s.size(), 5u);
    EXPECT_EQ(s.find_first_not_of("bcdfghjklmnpqrstvwxz2456789"), std::string::npos) << s;
  }
}

}  // namespace
}  // namespace kubeapi::server
