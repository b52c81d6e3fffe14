/*
 * Exercises the typed and the generic form of an object, metadata times and the kind registry.
 * Widget stands for a typed record: it takes its object methods from TypedObject and its JSON
 * layout from Describe. ToUnstructured turns it into a member map, whose getters and JSON are then
 * compared with the values set on the record. The registry test goes through SchemeBuilder, so
 * nothing is known to the scheme until AddToScheme has run.
 */
#include "ostrand/pkg/unstructured/unstructured.h"

#include <gtest/gtest.h>

namespace ostrand::unstructured {
namespace {

namespace convert = data::convert;

struct Widget : TypedObject<Widget> {
  // TypedObject reads a member with exactly this name. The type is qualified because the member
  // hides the type's name inside the struct.
  unstructured::TypeMeta TypeMeta;
  unstructured::ObjectMeta ObjectMeta;
  int64_t Size = 0;
  static convert::Type Describe() {
    return convert::Record<Widget>("Widget", "ostrand/pkg/unstructured/test", {
        OSTRAND_EMBED(Widget, TypeMeta, R"(json:",inline")"),
        OSTRAND_EMBED(Widget, ObjectMeta, R"(json:"metadata,omitempty")"),
        OSTRAND_FIELD(Widget, Size, R"(json:"size")"),
    });
  }
};

TEST(UnstructuredTest, ToUnstructured) {
  auto u = std::make_shared<Unstructured>(convert::Map{{"kind", convert::Value("Pod")}});
  auto same = ToUnstructured(u);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->get(), u.get());

  auto w = std::make_shared<Widget>();
  w->TypeMeta = {"Widget", "example.io/v1"};
  w->ObjectMeta.Name = "w";
  w->ObjectMeta.Labels = {{"a", "b"}};
  w->Size = 12345678901;
  auto made = ToUnstructured(w);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  EXPECT_EQ((*made)->GetKind(), "Widget");
  EXPECT_EQ((*made)->GetName(), "w");
  // The value needs more than 32 bits and comes back as number text with every digit kept, not as
  // a double.
  EXPECT_EQ((*made)->Object.at("size"), convert::Value(convert::Number{"12345678901"}));
  // The member map writes its keys sorted, so apiVersion precedes kind. An unset creationTimestamp
  // is still written, as null.
  EXPECT_EQ(*(*made)->MarshalJSON(),
            R"({"apiVersion":"example.io/v1","kind":"Widget","metadata":{"creationTimestamp":null,"labels":{"a":"b"},"name":"w"},"size":12345678901})");
  EXPECT_EQ((*made)->GetObjectKind().String(), "example.io/v1, Kind=Widget");
  EXPECT_EQ(GroupVersionKind::FromAPIVersionAndKind("v1", "Pod").String(), "/v1, Kind=Pod");

  auto copy = std::dynamic_pointer_cast<Widget>(w->DeepCopyObject());
  // Labels shared between copy and original would make this write visible in w.
  copy->ObjectMeta.Labels["a"] = "changed";
  EXPECT_EQ(w->ObjectMeta.Labels["a"], "b");
}

TEST(UnstructuredTest, MetadataDecodes) {
  auto v = convert::ParseJSON(R"({"name":"n","creationTimestamp":"2024-01-02T03:04:05.5+01:00","labels":{"a":"b"},)"
                              R"("managedFields":[{"manager":"m","fieldsV1":{"f:x":{}}}]})",
                              convert::NumberMode::Native);
  ObjectMeta m;
  ASSERT_FALSE(convert::UnmarshalRecord(*v, &m));
  // Times are written in UTC with whole seconds: 03:04:05.5 at +01:00 becomes 02:04:05Z.
  EXPECT_EQ(*convert::MarshalRecord(m),
            R"({"name":"n","creationTimestamp":"2024-01-02T02:04:05Z","labels":{"a":"b"},"managedFields":[{"manager":"m","fieldsV1":{"f:x":{}}}]})");
  ObjectMeta bad;
  EXPECT_EQ(convert::UnmarshalRecord(*convert::ParseJSON(R"({"creationTimestamp":"yesterday"})", convert::NumberMode::Native), &bad).Text(),
            "parsing time \"yesterday\" as RFC 3339: invalid syntax");
}

TEST(UnstructuredTest, SchemeBuilder) {
  Scheme s;
  GroupVersion gv{"example.io", "v1"};
  // The function holds gv by reference, so gv must live until AddToScheme has run.
  SchemeBuilder b({[&](Scheme& sc) {
    sc.AddKnownType(gv, "Widget", [] { return std::make_shared<Widget>(); });
    sc.AddToGroupVersion(gv);
    return support::Error();
  }});
  ASSERT_FALSE(b.AddToScheme(s));
  EXPECT_TRUE(s.Recognizes({"example.io", "v1", "Widget"}));
  // WatchEvent is registered by AddToGroupVersion, not by the Widget call.
  EXPECT_TRUE(s.Recognizes({"example.io", "v1", "WatchEvent"}));
  EXPECT_FALSE(s.Recognizes({"example.io", "v2", "Widget"}));
  EXPECT_NE(std::dynamic_pointer_cast<Widget>(s.New({"example.io", "v1", "Widget"})), nullptr);
}

}  // namespace
}  // namespace ostrand::unstructured
