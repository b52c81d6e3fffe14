#include "ferrowick/pkg/util/print.h"

#include <gtest/gtest.h>

#include <map>

namespace ferrowick::util {
namespace {

std::string printed(const auto& v) {
  testing::internal::CaptureStdout();
  auto err = PrintObject(v);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(err) << err.Text();
  return out;
}

TEST(PrintObject, Forms) {
  // Maps sort their keys; HTML-sensitive characters are escaped; a text prints quoted.
  std::map<std::string, std::string> m{{"namespace_name", "a<b"}, {"controller_name", "x&y"}, {"endpoint", ">"}};
  EXPECT_EQ(printed(m),
            "{\n\t\"controller_name\": \"x\\u0026y\",\n\t\"endpoint\": \"\\u003e\",\n\t\"namespace_name\": "
            "\"a\\u003cb\"\n}\n");
  EXPECT_EQ(printed(std::string("some output")), "\"some output\"\n");
  // Records built in field order keep that order.
  support::json::OrderedJson rec;
  rec["zeta"] = 1;
  rec["alpha"] = std::vector<int>{1, 2};
  EXPECT_EQ(printed(rec), "{\n\t\"zeta\": 1,\n\t\"alpha\": [\n\t\t1,\n\t\t2\n\t]\n}\n");
  EXPECT_EQ(printed(std::vector<std::string>{}), "[]\n");
}

}  // namespace
}  // namespace ferrowick::util
