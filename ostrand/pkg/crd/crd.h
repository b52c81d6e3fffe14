// CustomResourceDefinition manifests built from a small description record: kind, names and scope
// come from the description or from the record type of the kind, and the validation schema is
// generated from that record type.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ostrand/pkg/crd/apiextensions.h"
#include "ostrand/pkg/data/convert/types.h"
#include "ostrand/pkg/schemas/openapi/jsonschema.h"
#include "ostrand/pkg/unstructured/unstructured.h"
#include "support/error.h"

namespace ostrand::crd {

// A plain value: the operations take it by value and leave the caller's copy untouched.
struct CRD {
  unstructured::GroupVersionKind GVK;  // each part may be empty for derivation
  std::string PluralName;
  std::string SingularName;
  bool NonNamespace = false;
  std::optional<JSONSchemaProps> Schema;
  // The record type from which kind, version, group and schema are derived (a pointer type
  // stands for the type it points to).
  const data::convert::Type* SchemaObject = nullptr;
  std::vector<CustomResourceColumnDefinition> Columns;
  bool Status = false;
  bool Scale = false;
  std::vector<std::string> Categories;
  std::vector<std::string> ShortNames;
  std::map<std::string, std::string> Labels;
  std::map<std::string, std::string> Annotations;
  unstructured::ObjectPtr Override;  // returned instead of anything built

  // The apiextensions.k8s.io/v1 manifest in unstructured form.
  support::Result<unstructured::ObjectPtr> ToCustomResourceDefinition() const;
  // The same CRD in the apiextensions.k8s.io/v1beta1 form.
  support::Result<unstructured::ObjectPtr> ToCustomResourceDefinitionV1Beta1() const;
};

// The record type of a description's schema object: a pointer type gives the type it points to.
const data::convert::Type& getType(const data::convert::Type& t);

}  // namespace ostrand::crd
