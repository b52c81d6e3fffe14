#include "kubeapi/selectors/selectors.h"

#include <gtest/gtest.h>

namespace kubeapi::selectors {
namespace {

using nlohmann::json;

TEST(LabelSelector, MatchesTheWholeGrammar) {
  json labels = {{"tier", "a"}, {"app", "web"}, {"example.com/rank", "7"}};
  struct Case {
    const char* selector;
    bool match;
  } cases[] = {
      {"", true},
      {"tier=a", true},
      {"tier==a", true},
      {"tier!=a", false},
      {"tier!=b", true},
      {"missing!=b", true},
      {"tier in (a,b)", true},
      {"tier in (b, c)", false},
      {"tier notin (b,c)", true},
      {"missing notin (b)", true},
      {"tier", true},
      {"!tier", false},
      {"!missing", true},
      {"missing", false},
      {"tier=a,app=web", true},
      {"tier=a, app=db", false},
      {"example.com/rank>5", true},
      {"example.com/rank<5", false},
      {"tier in (a,b),!missing,app", true},
      {"tier in (a,)", true},
      {"tier in ()", false},
  };
  for (const auto& c : cases) {
    auto sel = LabelSelector::Parse(c.selector);
    ASSERT_TRUE(sel.ok()) << c.selector << ": " << sel.error().Text();
    EXPECT_EQ(sel->Matches(labels), c.match) << c.selector;
  }
  EXPECT_FALSE(LabelSelector::Parse("tier=a").value().Matches(nullptr));
  EXPECT_TRUE(LabelSelector::Parse("!tier").value().Matches(nullptr));
}

TEST(LabelSelector, RefusesMalformedSelectors) {
  for (const char* bad : {"tier in (a", "tier in a", "=a", "tier=a,", "tier >x", "tier ~ a", "-bad=1", "a/b/c=1",
                          "tier=a b"}) {
    EXPECT_FALSE(LabelSelector::Parse(bad).ok()) << bad;
  }
  EXPECT_FALSE(LabelSelector::Parse(std::string(20000, 'a')).ok());
}

TEST(FieldSelector, MatchesDottedFields) {
  json pod = {{"metadata", {{"name", "web-0"}, {"namespace", "default"}}},
              {"spec", {{"nodeName", "node-1"}}},
              {"status", {{"phase", "Running"}}}};
  struct Case {
    const char* selector;
    bool match;
  } cases[] = {
      {"metadata.name=web-0", true},
      {"metadata.name==web-0", true},
      {"metadata.name!=web-0", false},
      {"spec.nodeName=node-1,status.phase=Running", true},
      {"spec.nodeName=node-1,status.phase!=Running", false},
      {"spec.nodeName=", false},
      {"spec.missing=", true},
      {"metadata.namespace=default", true},
  };
  for (const auto& c : cases) {
    auto sel = FieldSelector::Parse(c.selector);
    ASSERT_TRUE(sel.ok()) << c.selector;
    EXPECT_EQ(sel->Matches(pod), c.match) << c.selector;
  }
  auto esc = FieldSelector::Parse("metadata.name=a\\,b");
  ASSERT_TRUE(esc.ok());
  ASSERT_EQ(esc->Requirements().size(), 1u);
  EXPECT_EQ(esc->Requirements()[0].value, "a,b");
  EXPECT_FALSE(FieldSelector::Parse("metadata.name").ok());
}

}  // namespace
}  // namespace kubeapi::selectors
