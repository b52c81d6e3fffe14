/*
 * Checks Object on small literal trees, then the merr rule for gathered errors and the plural
 * guesses of name. Each test builds its own input, so no order between them is needed.
 */
#include "ostrand/pkg/data/data.h"

#include <gtest/gtest.h>

#include "ostrand/pkg/merr/merr.h"
#include "ostrand/pkg/name/name.h"

namespace ostrand::data {
namespace {

using convert::Map;

TEST(ObjectTest, PathAccessors) {
  Map m{{"a", Value(Map{{"b", Value(Map{{"s", Value(" x ")}, {"on", Value("yes")}})}, {"t", Value("text")}})},
        {"l", Value(List{Value(Map{{"k", Value(1)}}), Value(2)})},
        {"names", Value(List{Value("p"), Value("q")})}};
  Object o(m);
  // The stored text is " x ", so this also pins the trimming done by convert::ToString.
  EXPECT_EQ(o.String({"a", "b", "s"}), "x");
  EXPECT_TRUE(o.Bool({"a", "b", "on"}));
  EXPECT_FALSE(o.Bool({"a", "missing"}));
  EXPECT_EQ(o.String({"a", "t", "deeper"}), "");
  EXPECT_TRUE(o.Map({"a", "t"}).IsNil());
  EXPECT_TRUE(o.Map({}).IsNil());
  EXPECT_FALSE(o.Map({"a", "b"}).IsNil());
  auto s = o.Slice({"l"});
  ASSERT_EQ(s.size(), 2u);
  EXPECT_FALSE(s[0].IsNil());
  // The element 2 is no map but still takes a place in the result, so positions match those of the
  // list.
  EXPECT_TRUE(s[1].IsNil());
  EXPECT_TRUE(o.Slice({"a"}).empty());
  EXPECT_TRUE(o.Slice({}).empty());
  EXPECT_EQ(o.StringSlice({"names"}), (std::vector<std::string>{"p", "q"}));
  auto values = o.Values();
  ASSERT_EQ(values.size(), 3u);
  // Key order is a, l, names: the first value is a map, the second a list.
  EXPECT_FALSE(values[0].IsNil());
  EXPECT_TRUE(values[1].IsNil());

  // Changes through a nested Object land in the owner's tree.
  o.Map({"a", "b"}).Set("new", Value(true));
  EXPECT_TRUE(o.Bool({"a", "b", "new"}));
  Object().Set("x", Value(1));  // nothing for an absent map
}

TEST(ObjectTest, SetNested) {
  Map m;
  Object(m).SetNested(Value("v"), {"a", "b", "c"});
  EXPECT_EQ(Object(m).String({"a", "b", "c"}), "v");
  Map blocked{{"a", Value("text")}};
  // A copy taken beforehand, so that comparing with it shows a blocked walk adds nothing.
  Map before = blocked;
  Object(blocked).SetNested(Value("v"), {"a", "b", "c"});
  EXPECT_EQ(blocked, before);
  Object(m).SetNested(Value("w"), {"a", "b", "c"});
  EXPECT_EQ(Object(m).String({"a", "b", "c"}), "w");
  // Neither this call nor the next has anything to set; the test passes by getting through them.
  Object(m).SetNested(Value("w"), {});
  Object().SetNested(Value("w"), {"a"});
}

TEST(MerrTest, MultiErrorRule) {
  auto a = support::Error::New("first");
  auto b = support::Error::New("second");
  EXPECT_FALSE(merr::NewErrors({support::Error(), support::Error()}));
  EXPECT_FALSE(merr::NewErrors({}));
  // A single error left after dropping comes back with its own identity, not wrapped in a list.
  EXPECT_TRUE(merr::NewErrors({a, support::Error()}).Is(a));
  auto both = merr::NewErrors({a, support::Error(), b});
  EXPECT_EQ(both.Text(), "first, second");
  ASSERT_NE(both.As<merr::Errors>(), nullptr);
  EXPECT_EQ(both.As<merr::Errors>()->errors.size(), 2u);
  // Error is called on the raw list here, and the empty first text must not leave a leading ", ".
  EXPECT_EQ((merr::Errors{{support::Error::New(""), a, b}}).Error(), "first, second");
}

TEST(NameTest, GuessPluralName) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},           {"endpoints", "endpoints"}, {"Endpoints", "Endpoints"}, {"Class", "Classes"},
      {"Batch", "Batches"}, {"Box", "Boxes"},       {"Mesh", "Meshes"},         {"Leaf", "Leaves"},
      {"Knife", "Knives"}, {"Policy", "Policies"},  {"Key", "Keys"},            {"By", "Bys"},
      {"BOX", "BOXs"},     {"NodeConfig", "NodeConfigs"}, {"nodeConfig", "nodeConfigs"}, {"Da]y", "Da]ys"},
  };
  // Some rows hold edges: "By" is too short for the y rule, "BOX" fails the lower-case x test, and
  // "Da]y" has its bracket treated like a vowel because the set searched contains it.
  for (const auto& c : cases) EXPECT_EQ(name::GuessPluralName(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace ostrand::data
