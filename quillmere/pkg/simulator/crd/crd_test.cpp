#include "quillmere/pkg/simulator/crd/crd.h"

#include <gtest/gtest.h>

#include "quillmere/pkg/simulator/apis/simulator.quillmere.io/v1/register.h"

namespace quillmere::simulator::crd {
namespace {

TEST(SimulatorCRDTest, ListAndObjects) {
  auto list = List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[0].NonNamespace);
  EXPECT_TRUE(list[1].NonNamespace);
  EXPECT_TRUE(list[0].Status);
  EXPECT_EQ(list[0].GVK.Group, apis::v1::kGroupName);

  auto objs = Objects(false);
  ASSERT_TRUE(objs.ok()) << objs.error().Text();
  ASSERT_EQ(objs->size(), 2u);
  auto first = std::dynamic_pointer_cast<ostrand::unstructured::Unstructured>((*objs)[0]);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetName(), std::string("nodeconfigs.") + apis::v1::kGroupName);
  EXPECT_EQ(first->GetAPIVersion(), "apiextensions.k8s.io/v1");
  auto beta = Objects(true);
  ASSERT_TRUE(beta.ok());
  EXPECT_EQ(std::dynamic_pointer_cast<ostrand::unstructured::Unstructured>((*beta)[1])->GetAPIVersion(),
            "apiextensions.k8s.io/v1beta1");
}

TEST(SimulatorCRDTest, OverrideSurvivesAndFirstErrorStops) {
  auto u = std::make_shared<ostrand::unstructured::Unstructured>();
  CRD c;
  c.Override = u;
  auto objs = objectsOf({c, List()[0]}, false);
  ASSERT_TRUE(objs.ok());
  EXPECT_EQ((*objs)[0].get(), u.get());

  struct Plain : ostrand::unstructured::TypedObject<Plain> {
    ostrand::unstructured::TypeMeta TypeMeta;
    static ostrand::data::convert::Type Describe() { return ostrand::data::convert::Record<Plain>("Plain", "a/b", {}); }
  };
  c.Override = std::make_shared<Plain>();
  auto bad = objectsOf({List()[0], c, List()[1]}, true);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "could not convert CRD runtime object to *unstructured.Unstructured");
}

}  // namespace
}  // namespace quillmere::simulator::crd
