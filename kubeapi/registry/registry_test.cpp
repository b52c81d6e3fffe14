/*
 * Exercises the registry through its public methods: lookups of built-in types, the life of a
 * custom resource from AddCRD to RemoveCRD, and the ordering of version names. Each Registry test
 * builds its own instance, so a CRD added in one cannot show up in another. Within the CRD test
 * the order of steps matters, because the lookups after RemoveCRD mean something only once the
 * earlier ones have succeeded. An Error converts to true when it holds a failure, so ASSERT_FALSE
 * around AddCRD asserts success.
 */
#include "kubeapi/registry/registry.h"

#include <gtest/gtest.h>

namespace kubeapi::registry {
namespace {

using nlohmann::json;

TEST(Registry, BuiltinsShareStorageAcrossVersions) {
  Registry reg;
  auto current = reg.Find("apps", "v1", "deployments");
  auto old = reg.Find("extensions", "v1beta1", "deployments");
  ASSERT_TRUE(current && old);
  EXPECT_EQ(current->storage, "deployments.apps");
  EXPECT_EQ(old->storage, "deployments.apps");
  EXPECT_EQ(current->shortNames, std::vector<std::string>{"deploy"});
  // Short names belong to one version's entry, not to the storage, so the two deployments entries
  // differ here although they share deployments.apps.
  EXPECT_TRUE(old->shortNames.empty());
  EXPECT_EQ(reg.Find("events.k8s.io", "v1", "events")->storage, reg.Find("", "v1", "events")->storage);
  EXPECT_TRUE(reg.Find("", "v1", "pods")->hasLog);
  EXPECT_FALSE(reg.Find("", "v1", "configmaps")->hasStatus);
  EXPECT_FALSE(reg.Find("authorization.k8s.io", "v1", "selfsubjectaccessreviews")->Stored());
  auto autoscaling = reg.Group("autoscaling");
  ASSERT_TRUE(autoscaling);
  EXPECT_EQ((*autoscaling)["preferredVersion"]["version"], "v2");
  auto list = reg.ResourceList("", "v1");
  ASSERT_TRUE(list);
  bool podLog = false;
  // A subresource is listed as an entry of its own, named resource/subresource.
  for (const auto& r : (*list)["resources"]) podLog |= r["name"] == "pods/log";
  EXPECT_TRUE(podLog);
}

TEST(Registry, CRDsRegisterEveryServedVersionAndGoAway) {
  Registry reg;
  // v1beta1 is listed before v1, so the preferredVersion check below cannot pass by declaration
  // order alone.
  json v1 = json::parse(R"({"metadata":{"name":"widgets.example.com"},"spec":{"group":"example.com","scope":"Cluster",
    "names":{"plural":"widgets","kind":"Widget","shortNames":["wd"]},
    "versions":[{"name":"v1beta1","served":true},{"name":"v1","served":true,"storage":true,
                 "subresources":{"status":{}},"additionalPrinterColumns":[{"name":"Size","type":"integer","jsonPath":".spec.size"}]},
                {"name":"v0","served":false}]}})");
  ASSERT_FALSE(reg.AddCRD(v1));
  auto w = reg.Find("example.com", "v1", "widgets");
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->namespaced);
  EXPECT_TRUE(w->hasStatus);
  EXPECT_EQ(w->printerColumns.size(), 1u);
  // Subresources are read per version: only v1 declares status.
  EXPECT_FALSE(reg.Find("example.com", "v1beta1", "widgets")->hasStatus);
  EXPECT_FALSE(reg.Find("example.com", "v0", "widgets"));
  EXPECT_EQ((*reg.Group("example.com"))["preferredVersion"]["version"], "v1");
  reg.RemoveCRD("widgets.example.com");
  EXPECT_FALSE(reg.Find("example.com", "v1", "widgets"));
  // Removing the last resource of a group must also drop the group from discovery.
  EXPECT_FALSE(reg.Group("example.com"));

  // The older CRD shape keeps version, subresources and columns at the top of spec.
  json beta = json::parse(R"({"metadata":{"name":"gadgets.example.org"},"spec":{"group":"example.org","version":"v1alpha1",
    "names":{"plural":"gadgets","kind":"Gadget"},"subresources":{"status":{}},
    "additionalPrinterColumns":[{"name":"Age","type":"date","JSONPath":".metadata.creationTimestamp"}]}})");
  ASSERT_FALSE(reg.AddCRD(beta));
  auto g = reg.Find("example.org", "v1alpha1", "gadgets");
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->namespaced);
  EXPECT_TRUE(g->hasStatus);
  // The input spells the key JSONPath; the registry hands it out as jsonPath, the spelling of the
  // newer shape.
  EXPECT_EQ(g->printerColumns[0]["jsonPath"], ".metadata.creationTimestamp");

  // In turn: spec is an array, kind is missing, names is a string, versions is empty, the document
  // is an array. Each must come back as an Error; an escaping JSON exception would fail the test.
  for (const char* bad : {R"({"spec":[]})", R"({"spec":{"group":"x","names":{"plural":"a"}}})",
                          R"({"spec":{"group":"x","names":"y"}})", R"({"spec":{"group":"x","names":{"plural":"a","kind":"A"},"versions":[]}})",
                          R"([])"}) {
    EXPECT_TRUE(reg.AddCRD(json::parse(bad))) << bad;
  }
}

TEST(VersionBefore, KubernetesPriority) {
  std::vector<std::string> v = {"v1beta1", "v1alpha1", "v2", "foo", "v1", "v2beta1", "v10beta3", "v1beta2"};
  // Numbers compare as numbers, so v10beta3 precedes v2beta1, and a name outside the pattern, such
  // as foo, sorts last.
  std::stable_sort(v.begin(), v.end(), VersionBefore);
  EXPECT_EQ(v, (std::vector<std::string>{"v2", "v1", "v10beta3", "v2beta1", "v1beta2", "v1beta1", "v1alpha1", "foo"}));
}

}  // namespace
}  // namespace kubeapi::registry
