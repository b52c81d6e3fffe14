/*
 * Checks the depth-limited parsers against the limit itself, against the library's plain parser
 * and against the separate depth count. Inputs are generated around a limit of 8, so that an error
 * of one level in either direction shows. Both the sorted and the ordered parser get the same
 * texts.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/json.h"

namespace {

using support::json::Json;
using support::json::OrderedJson;

// Repeats open n times, then inner, then close n times: "[" and "]" with n = 2 give "[[]]".
std::string nested(const std::string& open, const std::string& close, std::size_t n, const std::string& inner = "") {
  std::string s;
  for (std::size_t i = 0; i < n; i++) s += open;
  s += inner;
  for (std::size_t i = 0; i < n; i++) s += close;
  return s;
}

// The mixed case opens 4 arrays and 4 objects around "[0]", which makes 9 levels. The siblings
// case reaches exactly 8: the outer array, the object and six arrays inside it. Brackets within a
// string do not count.
TEST(JSONDepthLimit, AcceptsUpToTheLimitAndRefusesBeyond) {
  struct {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"scalar at depth 0", "7", true},
      {"arrays at the limit", nested("[", "]", 8), true},
      {"arrays one past the limit", nested("[", "]", 9), false},
      {"objects at the limit", nested("{\"a\":", "}", 8, "1"), true},
      {"objects one past the limit", nested("{\"a\":", "}", 9, "1"), false},
      {"mixed one past the limit", nested("[{\"k\":", "}]", 4, "[0]"), false},
      {"deep but wide siblings", "[[1],[[2]],{\"a\":[[[[[[3]]]]]]}]", true},
      {"100,000 levels, unclosed", std::string(100000, '['), false},
      {"100,000 levels", nested("[", "]", 100000), false},
      {"deep text inside a string", "[\"" + std::string(1000, '[') + "\"]", true},
      {"trailing garbage", "{} x", false},
      {"empty", "", false},
      {"truncated", "{\"a\":[1,2", false},
  };
  for (const auto& c : cases) {
    auto j = support::json::Parse(c.text, 8);
    auto o = support::json::ParseOrdered(c.text, 8);
    EXPECT_EQ(j.ok(), c.ok) << c.name;
    EXPECT_EQ(o.ok(), c.ok) << c.name;
    // The plain parser throws on malformed text, so it is run for accepted cases only.
    if (c.ok && j.ok()) {
      EXPECT_EQ(*j, Json::parse(c.text)) << c.name;
      EXPECT_LE(support::json::Depth(*j), 8u) << c.name;
    }
  }
  auto deep = support::json::Parse(nested("[", "]", 9), 8);
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().Text(), "the document nests deeper than 8 levels");
  ASSERT_NE(deep.error().As<support::json::TooDeep>(), nullptr);
  EXPECT_EQ(deep.error().As<support::json::TooDeep>()->maxDepth, 8u);
  // Malformed text within the limit must not carry the TooDeep payload, or callers could not tell
  // the two refusals apart.
  auto malformed = support::json::Parse("[1,", 8);
  ASSERT_FALSE(malformed.ok());
  EXPECT_EQ(malformed.error().As<support::json::TooDeep>(), nullptr);
}

TEST(JSONDepthLimit, BuildsTheSameValueAsThePlainParser) {
  const std::string text =
      R"({"z":1,"a":[true,false,null,-3,18446744073709551615,-9223372036854775808,1.5e3,"x\u00e9\n"],)"
      R"("m":{"k":{"dup":1,"dup":2},"e":{},"l":[]},"b":"last"})";
  auto j = support::json::Parse(text, 16);
  ASSERT_TRUE(j.ok()) << j.error().Text();
  EXPECT_EQ(*j, Json::parse(text));
  EXPECT_EQ((*j)["m"]["k"]["dup"], 2);
  // 18446744073709551615 is 2^64 - 1, which no signed 64-bit integer holds.
  EXPECT_TRUE((*j)["a"][4].is_number_unsigned());
  auto o = support::json::ParseOrdered(text, 16);
  ASSERT_TRUE(o.ok()) << o.error().Text();
  // Comparing the serialized text checks the order of the members along with their values.
  EXPECT_EQ(support::json::Marshal(*o), support::json::Marshal(OrderedJson::parse(text)));
  // "z" comes first in the text but last by key, so this fails if the members were sorted.
  EXPECT_EQ(o->begin().key(), "z");
}

TEST(JSONDepthLimit, DepthCountsContainersWithoutRecursion) {
  struct {
    std::string text;
    std::size_t want;
  } cases[] = {
      {"1", 0}, {"[]", 1}, {"{}", 1}, {"[[],[[]]]", 3}, {R"({"a":{"b":[1,{"c":null}]}})", 4},
  };
  for (const auto& c : cases) EXPECT_EQ(support::json::Depth(Json::parse(c.text)), c.want) << c.text;
  // A value built in code far deeper than any parser would admit.
  Json deep = Json::array();
  Json* cur = &deep;
  for (int i = 0; i < 200000; i++) {
    cur->push_back(Json::array());
    // Moves into the array just added. Each parent gets a single child, so no later insertion
    // moves the element cur points to.
    cur = &cur->back();
  }
  // The starting array plus the 200000 added ones.
  EXPECT_EQ(support::json::Depth(deep), 200001u);
}

}  // namespace
