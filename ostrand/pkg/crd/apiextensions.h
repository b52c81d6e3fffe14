// The platform's CustomResourceDefinition records of apiextensions.k8s.io/v1, described for the
// JSON encoder: building one and encoding it gives the manifest the API server reads.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ostrand/pkg/data/convert/types.h"
#include "ostrand/pkg/schemas/openapi/jsonschema.h"
#include "ostrand/pkg/unstructured/meta.h"
#include "ostrand/pkg/unstructured/unstructured.h"

namespace ostrand::crd {

using data::convert::Type;
using schemas::openapi::JSONSchemaProps;

// The member called Type hides the namespace alias of that name inside this struct, so Describe
// must name data::convert::Type in full.
struct CustomResourceColumnDefinition {
  std::string Name;
  std::string Type;
  std::string Format;
  std::string Description;
  // Zero is the default and is left out of the JSON.
  int32_t Priority = 0;
  std::string JSONPath;
  static data::convert::Type Describe();
};

struct CustomResourceValidation {
  // A shared pointer, so copies of a version share one schema; a change made through one copy is
  // seen by the others.
  std::shared_ptr<JSONSchemaProps> OpenAPIV3Schema;
  static data::convert::Type Describe();
};

// Carries no data: only whether the optional that holds it is set matters.
struct CustomResourceSubresourceStatus {
  static data::convert::Type Describe();
};

struct CustomResourceSubresourceScale {
  std::string SpecReplicasPath;
  std::string StatusReplicasPath;
  // Unset means no selector path in the JSON, which differs from a path set to an empty string.
  std::optional<std::string> LabelSelectorPath;
  static data::convert::Type Describe();
};

// Each subresource is enabled by giving its optional a value, even a default one. Status needs no
// more than emplace().
struct CustomResourceSubresources {
  std::optional<CustomResourceSubresourceStatus> Status;
  std::optional<CustomResourceSubresourceScale> Scale;
  static data::convert::Type Describe();
};

struct CustomResourceDefinitionVersion {
  std::string Name;
  // Both flags start false, so a new version is neither served nor stored until the builder sets
  // them. The API server requires exactly one storage version in a definition.
  bool Served = false;
  bool Storage = false;
  bool Deprecated = false;
  std::optional<std::string> DeprecationWarning;
  // Set by ToCustomResourceDefinition in each manifest it builds, since the v1 API requires a
  // schema.
  std::optional<CustomResourceValidation> Schema;
  std::optional<CustomResourceSubresources> Subresources;
  std::vector<CustomResourceColumnDefinition> AdditionalPrinterColumns;
  static data::convert::Type Describe();
};

struct CustomResourceDefinitionNames {
  std::string Plural;
  std::string Singular;
  std::vector<std::string> ShortNames;
  std::string Kind;
  std::string ListKind;
  std::vector<std::string> Categories;
  static data::convert::Type Describe();
};

struct CustomResourceDefinitionSpec {
  std::string Group;
  CustomResourceDefinitionNames Names;
  std::string Scope;
  std::vector<CustomResourceDefinitionVersion> Versions;
  // The v1 API accepts only false here.
  bool PreserveUnknownFields = false;
  static data::convert::Type Describe();
};

struct CustomResourceDefinitionCondition {
  std::string Type;
  std::string Status;
  unstructured::Time LastTransitionTime;
  std::string Reason;
  std::string Message;
  static data::convert::Type Describe();
};

struct CustomResourceDefinitionStatus {
  // Optional around a vector keeps "not set" apart from "set but empty", which a bare vector
  // cannot do.
  std::optional<std::vector<CustomResourceDefinitionCondition>> Conditions;
  CustomResourceDefinitionNames AcceptedNames;
  std::optional<std::vector<std::string>> StoredVersions;
  static data::convert::Type Describe();
};

// Kind and apiVersion are not filled in by default member values; the builder sets them on the
// encoded map.
struct CustomResourceDefinition : unstructured::TypedObject<CustomResourceDefinition> {
  unstructured::TypeMeta TypeMeta;
  unstructured::ObjectMeta ObjectMeta;
  CustomResourceDefinitionSpec Spec;
  CustomResourceDefinitionStatus Status;
  static data::convert::Type Describe();
};

struct CustomResourceDefinitionList : unstructured::TypedObject<CustomResourceDefinitionList> {
  unstructured::TypeMeta TypeMeta;
  unstructured::ListMeta ListMeta;
  std::vector<CustomResourceDefinition> Items;
  static data::convert::Type Describe();
};

inline constexpr char kAPIExtensionsGroup[] = "apiextensions.k8s.io";

}  // namespace ostrand::crd
