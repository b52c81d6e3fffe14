/*
 * Runs selectors from text to verdict, mostly through tables of cases. The label tests pair Parse
 * with Matches on one set of labels and check that malformed text is refused. The field tests do
 * this twice: first without Resolve, where field names serve directly as paths, then with Resolve
 * between Parse and Matches, where the labels depend on storage and group-version. Cases report
 * their selector text on failure, since the loops share one assertion line.
 */
#include "kubeapi/selectors/selectors.h"

#include <gtest/gtest.h>

namespace kubeapi::selectors {
namespace {

using nlohmann::json;

TEST(LabelSelector, MatchesTheWholeGrammar) {
  json labels = {{"tier", "a"}, {"app", "web"}, {"example.com/rank", "7"}};
  // Among the cases, "missing!=b" and "missing notin (b)" hold because an absent label satisfies
  // negative operators. "tier in ()" parses to one empty value, which "a" does not equal.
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
    // Must be an ASSERT, as the next line dereferences the result and there is no selector to use
    // after a failure.
    ASSERT_TRUE(sel.ok()) << c.selector << ": " << sel.error().Text();
    EXPECT_EQ(sel->Matches(labels), c.match) << c.selector;
  }
  // Null labels behave like an empty set: equality fails and "!tier" holds.
  EXPECT_FALSE(LabelSelector::Parse("tier=a").value().Matches(nullptr));
  EXPECT_TRUE(LabelSelector::Parse("!tier").value().Matches(nullptr));
}

TEST(LabelSelector, RefusesMalformedSelectors) {
  // The reasons differ: an unclosed list, a missing '(', an empty key, nothing after a comma, an
  // operand that is no integer, an unknown operator, a key starting with '-', two slashes, and
  // text left after a value.
  for (const char* bad : {"tier in (a", "tier in a", "=a", "tier=a,", "tier >x", "tier ~ a", "-bad=1", "a/b/c=1",
                          "tier=a b"}) {
    EXPECT_FALSE(LabelSelector::Parse(bad).ok()) << bad;
  }
  // 20000 characters exceed the limit of 16384, which is tested before any key is read.
  EXPECT_FALSE(LabelSelector::Parse(std::string(20000, 'a')).ok());
}

TEST(FieldSelector, MatchesDottedFields) {
  json pod = {{"metadata", {{"name", "web-0"}, {"namespace", "default"}}},
              {"spec", {{"nodeName", "node-1"}}},
              {"status", {{"phase", "Running"}}}};
  // "spec.nodeName=" misses because the field has a value, while "spec.missing=" matches because
  // an absent field reads as empty text.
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
  // The selector text is a\,b once the C++ escape is undone. A single requirement shows that the
  // comma did not split the term.
  auto esc = FieldSelector::Parse("metadata.name=a\\,b");
  ASSERT_TRUE(esc.ok());
  ASSERT_EQ(esc->Requirements().size(), 1u);
  EXPECT_EQ(esc->Requirements()[0].value, "a,b");
  // A term without an operator is an error here, whereas a label selector reads a bare key as
  // "exists".
  EXPECT_FALSE(FieldSelector::Parse("metadata.name").ok());
}

// Field labels per resource and version, as the objects read in that version.
TEST(FieldSelector, LabelsPerResourceAndVersion) {
  json coreEvent = {{"metadata", {{"name", "e"}, {"namespace", "shop"}}},
                    {"involvedObject", {{"kind", "Pod"}, {"name", "web-0"}, {"uid", "u1"}}},
                    {"source", {{"component", "kubelet"}}}, {"reportingComponent", "kubelet"}, {"type", "Warning"}};
  json groupEvent = {{"metadata", {{"name", "e"}, {"namespace", "shop"}}},
                     {"regarding", {{"kind", "Pod"}, {"name", "web-0"}}}, {"reportingController", "kubelet"}};
  // Has no spec, so spec.unschedulable=false can match only through the absent text "false" that
  // Resolve sets.
  json node = {{"metadata", {{"name", "n1"}}}};
  // Also stands in for the replica set: its status lacks replicas, which therefore reads as "0".
  // The number 1 under succeeded checks comparison with the text "1".
  json job = {{"metadata", {{"name", "j"}}}, {"status", {{"succeeded", 1}}}};
  json pod = {{"metadata", {{"name", "p"}}}, {"spec", {{"nodeName", "n1"}}}};
  // obj is a reference, so the JSON objects above must stay alive while the table is used.
  struct Case {
    const char* storage;
    const char* groupVersion;
    const char* selector;
    const json& obj;
    const char* outcome;  // "match", "miss", or the error
  } cases[] = {
      {"events", "v1", "involvedObject.name=web-0,involvedObject.uid=u1,involvedObject.kind=Pod", coreEvent, "match"},
      {"events", "v1", "source=kubelet,reportingComponent=kubelet,type=Warning", coreEvent, "match"},
      {"events", "v1", "involvedObject.namespace=other", coreEvent, "miss"},
      {"events", "v1", "regarding.name=web-0", coreEvent, "field label not supported: regarding.name"},
      {"events", "v1", "note=x", coreEvent, "field label not supported: note"},
      {"events", "events.k8s.io/v1", "regarding.name=web-0,reportingController=kubelet", groupEvent, "match"},
      {"events", "events.k8s.io/v1beta1", "regarding.kind=Pod", groupEvent, "match"},
      {"events", "events.k8s.io/v1", "involvedObject.name=web-0", groupEvent, "field label not supported: involvedObject.name"},
      {"events", "events.k8s.io/v1", "source=kubelet", groupEvent, "field label not supported: source"},
      {"nodes", "v1", "spec.unschedulable=false,metadata.name=n1", node, "match"},
      {"nodes", "v1", "metadata.namespace=", node, "field label not supported: metadata.namespace"},
      {"namespaces", "v1", "metadata.namespace=x", node, "field label not supported: metadata.namespace"},
      {"jobs.batch", "batch/v1", "status.successful=1", job, "match"},
      {"replicasets.apps", "extensions/v1beta1", "status.replicas=0", job, "match"},
      {"pods", "v1", "spec.host=n1,spec.hostNetwork=false", pod, "match"},
      {"configmaps", "v1", "metadata.namespace=default", pod, "miss"},
      {"configmaps", "v1", "data.x=1", pod, "field label not supported: data.x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    auto sel = FieldSelector::Parse(c.selector);
    ASSERT_TRUE(sel.ok());
    // Resolve must precede Matches: without it "source" would read the whole source object of the
    // core event instead of its component.
    support::Error err = sel->Resolve(c.storage, c.groupVersion);
    // Matches runs only when Resolve succeeded; on failure the error text becomes the outcome, so
    // one comparison covers all three results.
    std::string outcome = err ? err.Text() : sel->Matches(c.obj) ? "match" : "miss";
    EXPECT_EQ(outcome, c.outcome);
  }
}

}  // namespace
}  // namespace kubeapi::selectors
