/*
 * Pins the behaviour of the resource kinds from three sides: the exact JSON text they marshal to,
 * the independence of a deep copy from its source, and the lookup of kinds in a scheme after
 * registration. Each test builds its own objects, so they can run in any order.
 */
#include "quillmere/pkg/simulator/apis/simulator.quillmere.io/v1/types.h"

#include <gtest/gtest.h>

namespace quillmere::simulator::apis::v1 {
namespace {

TEST(KindsTest, JSONForm) {
  FailedObject f;
  f.TypeMeta = {"FailedObject", "simulator.quillmere.io/v1"};
  f.ObjectMeta.Name = "failedobjects";
  auto text = f.MarshalJSON();
  // The whole string is compared, so key order counts as well; an unset creation timestamp and an
  // absent Spec are both written as null.
  EXPECT_EQ(*text, R"({"kind":"FailedObject","apiVersion":"simulator.quillmere.io/v1","metadata":{"name":"failedobjects","creationTimestamp":null},"spec":null})");
  // The first entry has an empty Namespace, so its JSON carries no namespace key; the second keeps
  // "ns".
  f.Spec = std::vector<FailedObjectSpec>{{"/v1, Kind=Pod", "p", "", "boom"}, {"apps/v1, Kind=Deployment", "d", "ns", "x"}};
  text = f.MarshalJSON();
  EXPECT_EQ(*text, R"({"kind":"FailedObject","apiVersion":"simulator.quillmere.io/v1","metadata":{"name":"failedobjects","creationTimestamp":null},)"
                   R"("spec":[{"gvk":"/v1, Kind=Pod","name":"p","error":"boom"},{"gvk":"apps/v1, Kind=Deployment","name":"d","namespace":"ns","error":"x"}]})");

  NodeConfig n;
  EXPECT_EQ(*n.MarshalJSON(), R"({"metadata":{"creationTimestamp":null},"spec":null})");
  // A Spec that is present but empty must give [], distinct from the null of an absent one.
  n.Spec = std::vector<NodeConfigSpec>{};
  EXPECT_EQ(*n.MarshalJSON(), R"({"metadata":{"creationTimestamp":null},"spec":[]})");
  NodeConfigList l;
  l.ListMeta.RemainingItemCount = 3;
  EXPECT_EQ(*l.MarshalJSON(), R"({"metadata":{"remainingItemCount":3},"items":[]})");
}

TEST(KindsTest, DeepCopies) {
  EXPECT_EQ(DeepCopy<NodeConfig>(nullptr), nullptr);
  EXPECT_EQ(DeepCopyObject<FailedObjectList>(nullptr), nullptr);
  NodeConfig n;
  n.ObjectMeta.Labels = {{"a", "b"}};
  n.Spec = std::vector<NodeConfigSpec>{{"etc/x", "1"}};
  auto c = n.DeepCopy();
  (*c->Spec)[0].Content = "2";
  // If the copy shared its labels or Spec with n, the checks below would read "c" and "2".
  c->ObjectMeta.Labels["a"] = "c";
  EXPECT_EQ((*n.Spec)[0].Content, "1");
  EXPECT_EQ(n.ObjectMeta.Labels["a"], "b");
  NodeConfig absent;
  EXPECT_FALSE(absent.DeepCopy()->Spec.has_value());

  FailedObjectList fl;
  fl.ListMeta.RemainingItemCount = 1;
  fl.Items.resize(1);
  auto obj = std::dynamic_pointer_cast<FailedObjectList>(fl.DeepCopyObject());
  ASSERT_NE(obj, nullptr);
  obj->Items[0].ObjectMeta.Name = "changed";
  *obj->ListMeta.RemainingItemCount = 5;
  EXPECT_EQ(fl.Items[0].ObjectMeta.Name, "");
  EXPECT_EQ(*fl.ListMeta.RemainingItemCount, 1);
}

TEST(KindsTest, SchemeRegistration) {
  ostrand::unstructured::Scheme s;
  ASSERT_FALSE(AddToScheme(s));
  // WatchEvent is not one of the four kinds; it stands for the common metadata kinds that
  // registration adds.
  for (const char* kind : {"NodeConfig", "NodeConfigList", "FailedObject", "FailedObjectList", "WatchEvent"}) {
    EXPECT_TRUE(s.Recognizes({kGroupName, "v1", kind})) << kind;
  }
  EXPECT_NE(std::dynamic_pointer_cast<NodeConfig>(s.New({kGroupName, "v1", "NodeConfig"})), nullptr);
}

}  // namespace
}  // namespace quillmere::simulator::apis::v1
