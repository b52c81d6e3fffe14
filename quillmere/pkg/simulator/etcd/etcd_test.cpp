#include "quillmere/pkg/simulator/etcd/etcd.h"

#include <gtest/gtest.h>

#include "kubeapi/server/apiserver.h"
#include "kubeapi/tables/tables.h"

namespace quillmere::simulator::etcd {
namespace {

TEST(ServiceRange, FirstAddressOfTheRange) {
  EXPECT_EQ(kubeapi::server::FirstServiceAddress("10.53.0.1/16").value(), "10.53.0.1");
  EXPECT_EQ(kubeapi::server::FirstServiceAddress("10.43.7.9/16").value(), "10.43.0.1");
  for (const char* bad : {"/16", "10.0.0.1/x", "nonsense/16", "10.0.0.1/31", "10.0.0.1/"})
    EXPECT_FALSE(kubeapi::server::FirstServiceAddress(bad).ok()) << bad;
}

TEST(HumanDuration, ShortForms) {
  using std::chrono::seconds;
  struct {
    long s;
    const char* text;
  } cases[] = {{-5, "<invalid>"}, {0, "0s"}, {119, "119s"}, {150, "2m30s"}, {600, "10m"}, {3 * 3600 + 60, "3h1m"},
               {20 * 3600, "20h"}, {50 * 3600, "2d2h"}, {30 * 86400, "30d"}, {3 * 365 * 86400 + 5 * 86400, "3y5d"}};
  for (const auto& c : cases) EXPECT_EQ(kubeapi::tables::HumanDuration(seconds(c.s)), c.text) << c.s;
}

}  // namespace
}  // namespace quillmere::simulator::etcd
