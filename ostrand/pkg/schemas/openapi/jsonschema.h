// The platform's OpenAPI v3 validation schema record (apiextensions.k8s.io/v1 JSONSchemaProps),
// with the JSON form the API server reads. Recursive members are shared pointers.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrand/pkg/data/convert/types.h"

namespace ostrand::schemas::openapi {

inline constexpr char kAPIExtensionsPkgPath[] = "ostrand/pkg/schemas/openapi";

// Raw JSON text; empty writes null.
struct JSON {
  std::string Raw;
  static data::convert::Type Describe();
};

struct JSONSchemaProps;

// One schema for every item, or a list of schemas by position.
struct JSONSchemaPropsOrArray {
  std::shared_ptr<JSONSchemaProps> Schema;
  std::vector<JSONSchemaProps> JSONSchemas;
  static data::convert::Type Describe();
};

// A schema, or a plain allow/deny.
struct JSONSchemaPropsOrBool {
  bool Allows = false;
  std::shared_ptr<JSONSchemaProps> Schema;
  static data::convert::Type Describe();
};

struct JSONSchemaProps {
  std::string ID;
  std::string Schema;
  std::optional<std::string> Ref;
  std::string Description;
  std::string Type;
  std::string Format;
  std::string Title;
  std::optional<JSON> Default;
  std::optional<double> Maximum;
  bool ExclusiveMaximum = false;
  std::optional<double> Minimum;
  bool ExclusiveMinimum = false;
  std::optional<int64_t> MaxLength;
  std::optional<int64_t> MinLength;
  std::string Pattern;
  std::optional<int64_t> MaxItems;
  std::optional<int64_t> MinItems;
  bool UniqueItems = false;
  std::optional<double> MultipleOf;
  std::vector<JSON> Enum;
  std::optional<int64_t> MaxProperties;
  std::optional<int64_t> MinProperties;
  std::vector<std::string> Required;
  std::shared_ptr<JSONSchemaPropsOrArray> Items;
  std::vector<JSONSchemaProps> AllOf;
  std::vector<JSONSchemaProps> OneOf;
  std::vector<JSONSchemaProps> AnyOf;
  std::shared_ptr<JSONSchemaProps> Not;
  std::map<std::string, JSONSchemaProps> Properties;
  std::shared_ptr<JSONSchemaPropsOrBool> AdditionalProperties;
  std::map<std::string, JSONSchemaProps> PatternProperties;
  std::shared_ptr<JSONSchemaPropsOrBool> AdditionalItems;
  std::map<std::string, JSONSchemaProps> Definitions;
  std::optional<JSON> Example;
  bool Nullable = false;
  std::optional<bool> XPreserveUnknownFields;
  bool XEmbeddedResource = false;
  bool XIntOrString = false;
  std::vector<std::string> XListMapKeys;
  std::optional<std::string> XListType;
  std::optional<std::string> XMapType;

  static data::convert::Type Describe();
};

}  // namespace ostrand::schemas::openapi
