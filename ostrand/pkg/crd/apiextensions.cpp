/*
 * These functions describe the CustomResourceDefinition records field by field, so that the
 * generic encoder can turn a filled record into JSON. The descriptions follow the nesting of the
 * structs, from the list and the definition down to names, versions, schema and printer columns.
 * The tags decide the output: the first part is the JSON key, and omitempty drops a field that
 * holds its empty value. A member added to a struct needs an entry here as well, or the
 * description does not know it.
 */
#include "ostrand/pkg/crd/apiextensions.h"

namespace ostrand::crd {

using data::convert::Record;

namespace {
constexpr char kPkg[] = "ostrand/pkg/crd";
}

// The leading Type is looked up at namespace scope and means the description type. Inside the
// struct the same word names the string member, which is why the header spells the return type out
// in full.
Type CustomResourceColumnDefinition::Describe() {
  using S = CustomResourceColumnDefinition;
  // Name, type and jsonPath are written even when empty. Format, description and a priority of 0
  // are left out, so a simple column encodes as just its three required keys.
  return Record<S>("CustomResourceColumnDefinition", kPkg, {
      OSTRAND_FIELD(S, Name, R"(json:"name")"),
      OSTRAND_FIELD(S, Type, R"(json:"type")"),
      OSTRAND_FIELD(S, Format, R"(json:"format,omitempty")"),
      OSTRAND_FIELD(S, Description, R"(json:"description,omitempty")"),
      OSTRAND_FIELD(S, Priority, R"(json:"priority,omitempty")"),
      OSTRAND_FIELD(S, JSONPath, R"(json:"jsonPath")"),
  });
}

Type CustomResourceValidation::Describe() {
  return Record<CustomResourceValidation>("CustomResourceValidation", kPkg, {
      OSTRAND_FIELD(CustomResourceValidation, OpenAPIV3Schema, R"(json:"openAPIV3Schema,omitempty")"),
  });
}

Type CustomResourceSubresourceStatus::Describe() {
  // No fields to list: a status that is present encodes as {}, and that empty object is what
  // switches the subresource on.
  return Record<CustomResourceSubresourceStatus>("CustomResourceSubresourceStatus", kPkg, {});
}

Type CustomResourceSubresourceScale::Describe() {
  using S = CustomResourceSubresourceScale;
  // The two replica paths have no omitempty and are written whenever scale itself is; the selector
  // path is left out when unset.
  return Record<S>("CustomResourceSubresourceScale", kPkg, {
      OSTRAND_FIELD(S, SpecReplicasPath, R"(json:"specReplicasPath")"),
      OSTRAND_FIELD(S, StatusReplicasPath, R"(json:"statusReplicasPath")"),
      OSTRAND_FIELD(S, LabelSelectorPath, R"(json:"labelSelectorPath,omitempty")"),
  });
}

Type CustomResourceSubresources::Describe() {
  return Record<CustomResourceSubresources>("CustomResourceSubresources", kPkg, {
      OSTRAND_FIELD(CustomResourceSubresources, Status, R"(json:"status,omitempty")"),
      OSTRAND_FIELD(CustomResourceSubresources, Scale, R"(json:"scale,omitempty")"),
  });
}

Type CustomResourceDefinitionVersion::Describe() {
  using S = CustomResourceDefinitionVersion;
  // Served and storage lack omitempty on purpose of the format: a false there is information the
  // API server needs. Deprecated is left out when false.
  return Record<S>("CustomResourceDefinitionVersion", kPkg, {
      OSTRAND_FIELD(S, Name, R"(json:"name")"),
      OSTRAND_FIELD(S, Served, R"(json:"served")"),
      OSTRAND_FIELD(S, Storage, R"(json:"storage")"),
      OSTRAND_FIELD(S, Deprecated, R"(json:"deprecated,omitempty")"),
      OSTRAND_FIELD(S, DeprecationWarning, R"(json:"deprecationWarning,omitempty")"),
      OSTRAND_FIELD(S, Schema, R"(json:"schema,omitempty")"),
      OSTRAND_FIELD(S, Subresources, R"(json:"subresources,omitempty")"),
      OSTRAND_FIELD(S, AdditionalPrinterColumns, R"(json:"additionalPrinterColumns,omitempty")"),
  });
}

Type CustomResourceDefinitionNames::Describe() {
  using S = CustomResourceDefinitionNames;
  // Only plural and kind are written unconditionally; an empty list of short names or categories
  // gives no key rather than an empty array.
  return Record<S>("CustomResourceDefinitionNames", kPkg, {
      OSTRAND_FIELD(S, Plural, R"(json:"plural")"),
      OSTRAND_FIELD(S, Singular, R"(json:"singular,omitempty")"),
      OSTRAND_FIELD(S, ShortNames, R"(json:"shortNames,omitempty")"),
      OSTRAND_FIELD(S, Kind, R"(json:"kind")"),
      OSTRAND_FIELD(S, ListKind, R"(json:"listKind,omitempty")"),
      OSTRAND_FIELD(S, Categories, R"(json:"categories,omitempty")"),
  });
}

Type CustomResourceDefinitionSpec::Describe() {
  using S = CustomResourceDefinitionSpec;
  // With omitempty a false preserveUnknownFields vanishes from the encoded map, so
  // ToCustomResourceDefinition sets it again after encoding.
  return Record<S>("CustomResourceDefinitionSpec", kPkg, {
      OSTRAND_FIELD(S, Group, R"(json:"group")"),
      OSTRAND_FIELD(S, Names, R"(json:"names")"),
      OSTRAND_FIELD(S, Scope, R"(json:"scope")"),
      OSTRAND_FIELD(S, Versions, R"(json:"versions")"),
      OSTRAND_FIELD(S, PreserveUnknownFields, R"(json:"preserveUnknownFields,omitempty")"),
  });
}

Type CustomResourceDefinitionCondition::Describe() {
  using S = CustomResourceDefinitionCondition;
  return Record<S>("CustomResourceDefinitionCondition", kPkg, {
      OSTRAND_FIELD(S, Type, R"(json:"type")"),
      OSTRAND_FIELD(S, Status, R"(json:"status")"),
      OSTRAND_FIELD(S, LastTransitionTime, R"(json:"lastTransitionTime,omitempty")"),
      OSTRAND_FIELD(S, Reason, R"(json:"reason,omitempty")"),
      OSTRAND_FIELD(S, Message, R"(json:"message,omitempty")"),
  });
}

Type CustomResourceDefinitionStatus::Describe() {
  using S = CustomResourceDefinitionStatus;
  // None of the three tags has omitempty, so the keys do not disappear when the status is blank.
  return Record<S>("CustomResourceDefinitionStatus", kPkg, {
      OSTRAND_FIELD(S, Conditions, R"(json:"conditions")"),
      OSTRAND_FIELD(S, AcceptedNames, R"(json:"acceptedNames")"),
      OSTRAND_FIELD(S, StoredVersions, R"(json:"storedVersions")"),
  });
}

Type CustomResourceDefinition::Describe() {
  using S = CustomResourceDefinition;
  // The inline tag spreads the type's kind and apiVersion over the top level, while the object
  // metadata goes under "metadata".
  return Record<S>("CustomResourceDefinition", kPkg, {
      OSTRAND_EMBED(S, TypeMeta, R"(json:",inline")"),
      OSTRAND_EMBED(S, ObjectMeta, R"(json:"metadata,omitempty")"),
      OSTRAND_FIELD(S, Spec, R"(json:"spec")"),
      OSTRAND_FIELD(S, Status, R"(json:"status,omitempty")"),
  });
}

Type CustomResourceDefinitionList::Describe() {
  using S = CustomResourceDefinitionList;
  // Same layout as a single definition, but "metadata" here comes from ListMeta, not ObjectMeta.
  return Record<S>("CustomResourceDefinitionList", kPkg, {
      OSTRAND_EMBED(S, TypeMeta, R"(json:",inline")"),
      OSTRAND_EMBED(S, ListMeta, R"(json:"metadata,omitempty")"),
      OSTRAND_FIELD(S, Items, R"(json:"items")"),
  });
}

}  // namespace ostrand::crd
