/*
 * The tests build descriptions, run them through both conversions and compare parts of the result
 * as JSON text. They cover explicit names with the fallback schema, names and schema derived from
 * a record type, overrides, and errors on the way. The expected strings list object keys in
 * alphabetical order, and exact text also proves that empty fields were left out.
 */
#include "ostrand/pkg/crd/crd.h"

#include <gtest/gtest.h>

#include "ostrand/pkg/data/convert/convert.h"
#include "ostrand/pkg/data/data.h"

namespace ostrand::crd {
namespace {

namespace convert = data::convert;
using unstructured::Unstructured;

struct Gadget {
  std::string Name;
  static convert::Type Describe() {
    // The last two path elements matter: they become the group tools.example.io and the version
    // v2.
    return convert::Record<Gadget>("Gadget", "example/apis/tools.example.io/v2", {OSTRAND_FIELD(Gadget, Name, R"(json:"name")")});
  }
};

// Gives the JSON text of the value at a path. The object must be an Unstructured and the path must
// exist, since neither result is checked before use.
std::string at(const unstructured::ObjectPtr& obj, data::Path path) {
  auto u = std::dynamic_pointer_cast<Unstructured>(obj);
  auto text = convert::MarshalJSON(*data::Object(u->Object).Get(path));
  return *text;
}

TEST(CRDTest, NamesAndDefaultSchema) {
  CRD c;
  c.GVK = {"example.io", "v1", "Person"};
  c.PluralName = "people";
  c.Labels = {{"l", "1"}};
  c.ShortNames = {"pp"};
  // Empty format and description and priority 0 are given here and must not appear in the expected
  // column below.
  c.Columns = {CustomResourceColumnDefinition{"Age", "integer", "", "", 0, ".spec.age"}};
  auto obj = c.ToCustomResourceDefinition();
  ASSERT_TRUE(obj.ok());
  EXPECT_EQ(at(*obj, {"metadata"}), R"({"creationTimestamp":null,"labels":{"l":"1"},"name":"people.example.io"})");
  EXPECT_EQ(at(*obj, {"spec", "names"}), R"({"kind":"Person","plural":"people","shortNames":["pp"],"singular":"person"})");
  // Neither Schema nor SchemaObject is set, so this is the fallback schema; with Status false
  // there is no subresources key.
  EXPECT_EQ(at(*obj, {"spec", "versions"}),
            R"([{"additionalPrinterColumns":[{"jsonPath":".spec.age","name":"Age","type":"integer"}],"name":"v1",)"
            R"("schema":{"openAPIV3Schema":{"properties":{"spec":{"x-kubernetes-preserve-unknown-fields":true},)"
            R"("status":{"x-kubernetes-preserve-unknown-fields":true}},"type":"object"}},"served":true,"storage":true}])");
  EXPECT_EQ(at(*obj, {"spec", "scope"}), R"("Namespaced")");
  // Checks the value that is put back after encoding, which would otherwise be missing.
  EXPECT_EQ(at(*obj, {"spec", "preserveUnknownFields"}), "false");
  EXPECT_EQ(c.PluralName, "people");  // the caller's copy is untouched

  auto beta = c.ToCustomResourceDefinitionV1Beta1();
  ASSERT_TRUE(beta.ok());
  EXPECT_EQ(at(*beta, {"apiVersion"}), R"("apiextensions.k8s.io/v1beta1")");
  EXPECT_EQ(at(*beta, {"spec", "version"}), R"("v1")");
  // With a single version everything is identical by definition, so schema and columns leave the
  // version and only three keys remain.
  EXPECT_EQ(at(*beta, {"spec", "versions"}), R"([{"name":"v1","served":true,"storage":true}])");
  // The lifted column has its key renamed from jsonPath to JSONPath.
  EXPECT_EQ(at(*beta, {"spec", "additionalPrinterColumns"}), R"([{"JSONPath":".spec.age","name":"Age","type":"integer"}])");
}

TEST(CRDTest, SchemaObjectDerivesNamesAndWinsOverSchema) {
  CRD c;
  c.SchemaObject = &convert::TypeOf<std::shared_ptr<Gadget>>();  // a pointer type stands for its record
  // A schema of type string that must lose: the expected text below shows the object schema
  // generated from Gadget.
  c.Schema = JSONSchemaProps{};
  c.Schema->Type = "string";
  c.NonNamespace = true;
  c.Status = true;
  c.Scale = true;
  auto obj = c.ToCustomResourceDefinition();
  ASSERT_TRUE(obj.ok());
  // Plural guessed from the kind and lowered, then the group taken from the package path.
  EXPECT_EQ(at(*obj, {"metadata", "name"}), R"("gadgets.tools.example.io")");
  EXPECT_EQ(at(*obj, {"spec", "names"}), R"({"kind":"Gadget","plural":"gadgets","singular":"gadget"})");
  EXPECT_EQ(at(*obj, {"spec", "scope"}), R"("Cluster")");
  auto versions = at(*obj, {"spec", "versions"});
  // Status gives an empty object, and scale appears beside it because both flags are set.
  EXPECT_EQ(versions,
            R"([{"name":"v2","schema":{"openAPIV3Schema":{"properties":{"name":{"nullable":true,"type":"string"}},"type":"object"}},)"
            R"("served":true,"storage":true,"subresources":{"scale":{"labelSelectorPath":".spec.selector",)"
            R"("specReplicasPath":".spec.replicas","statusReplicasPath":".status.replicas"},"status":{}}}])");
}

TEST(CRDTest, Override) {
  auto u = std::make_shared<Unstructured>(convert::Map{{"kind", convert::Value("Anything")}});
  CRD c;
  c.Override = u;
  auto obj = c.ToCustomResourceDefinition();
  ASSERT_TRUE(obj.ok());
  // Compares addresses: the override itself comes back, not a copy.
  EXPECT_EQ(obj->get(), u.get());

  // A typed object that is not an Unstructured, to reach the failed cast in the v1beta1
  // conversion.
  struct Typed : unstructured::TypedObject<Typed> {
    unstructured::TypeMeta TypeMeta;
    static convert::Type Describe() { return convert::Record<Typed>("Typed", "x/y", {}); }
  };
  c.Override = std::make_shared<Typed>();
  EXPECT_EQ(c.ToCustomResourceDefinitionV1Beta1().error().Text(),
            "could not convert CRD runtime object to *unstructured.Unstructured");
  // A spec holding a string gets past the cast and fails at the check that the spec is an object.
  c.Override = std::make_shared<Unstructured>(convert::Map{{"spec", convert::Value("x")}});
  EXPECT_EQ(c.ToCustomResourceDefinitionV1Beta1().error().Text(),
            "unable to convert unstructured object to apiextensions.k8s.io/v1, Kind=CustomResourceDefinition: spec is not an object");
}

// Has an int8 field, a kind the schema generator rejects.
struct Broken {
  int8_t Tiny = 0;
  static convert::Type Describe() { return convert::Record<Broken>("Broken", "a/b/v1", {OSTRAND_FIELD(Broken, Tiny, "")}); }
};

TEST(CRDTest, SchemaErrorsPassUp) {
  CRD c;
  c.SchemaObject = &convert::TypeOf<Broken>();
  // The generator's message arrives unchanged, naming the type by the last path element and the
  // field. The v1beta1 call fails too, as it builds the v1 form first.
  EXPECT_EQ(c.ToCustomResourceDefinition().error().Text(), "failed inspecting type v1.Broken, field Tiny: unknown type kind int8");
  EXPECT_FALSE(c.ToCustomResourceDefinitionV1Beta1().ok());
}

}  // namespace
}  // namespace ostrand::crd
