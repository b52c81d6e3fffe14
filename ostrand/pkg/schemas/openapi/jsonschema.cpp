/*
 * Describes the schema records to the convert layer so that they can be written as JSON.
 * JSONSchemaProps is described member by member through its tags, while the three small types set
 * an encoder of their own, since their JSON is a bare value and not an object with named members.
 * Those encoders append to the string they are given and report failure through the returned
 * error.
 */
#include "ostrand/pkg/schemas/openapi/jsonschema.h"

namespace ostrand::schemas::openapi {

using data::convert::Record;
using data::convert::Type;
using data::convert::TypeOf;

Type JSON::Describe() {
  // The "-" tag keeps Raw from being a named member; the encoder below gives the type its whole
  // JSON form.
  Type t = Record<JSON>("JSON", kAPIExtensionsPkgPath, {OSTRAND_FIELD(JSON, Raw, R"(json:"-")")});
  t.encode = [](const void* p, std::string& out) -> support::Error {
    // The pointer is untyped, so this encoder is valid just for a JSON object; using it in another
    // type's description would misread memory.
    const auto& raw = static_cast<const JSON*>(p)->Raw;
    // Raw goes out unquoted and unescaped, so it must already be JSON: the text a has to be held
    // with its quotes, as "a", which is how populateField stores an option.
    out += raw.empty() ? "null" : raw;
    return {};
  };
  return t;
}

Type JSONSchemaPropsOrArray::Describe() {
  Type t = Record<JSONSchemaPropsOrArray>("JSONSchemaPropsOrArray", kAPIExtensionsPkgPath, {
      OSTRAND_FIELD(JSONSchemaPropsOrArray, Schema, R"(json:"-")"),
      OSTRAND_FIELD(JSONSchemaPropsOrArray, JSONSchemas, R"(json:"-")"),
  });
  // TypeOf is asked when a value is written, not while this description is being built. The types
  // contain one another: JSONSchemaProps holds Items of this type, which holds JSONSchemaProps
  // again.
  t.encode = [](const void* p, std::string& out) -> support::Error {
    const auto& v = *static_cast<const JSONSchemaPropsOrArray*>(p);
    // The list wins when both members are set; Schema is written just while JSONSchemas is empty.
    if (!v.JSONSchemas.empty()) return TypeOf<std::vector<JSONSchemaProps>>().encode(&v.JSONSchemas, out);
    return TypeOf<std::shared_ptr<JSONSchemaProps>>().encode(&v.Schema, out);
  };
  return t;
}

Type JSONSchemaPropsOrBool::Describe() {
  Type t = Record<JSONSchemaPropsOrBool>("JSONSchemaPropsOrBool", kAPIExtensionsPkgPath, {
      OSTRAND_FIELD(JSONSchemaPropsOrBool, Allows, R"(json:"-")"),
      OSTRAND_FIELD(JSONSchemaPropsOrBool, Schema, R"(json:"-")"),
  });
  t.encode = [](const void* p, std::string& out) -> support::Error {
    const auto& v = *static_cast<const JSONSchemaPropsOrBool*>(p);
    // A schema wins over Allows. typeToProps sets Allows to true along with a schema, and what
    // gets written is the schema, not true.
    if (v.Schema) return TypeOf<JSONSchemaProps>().encode(v.Schema.get(), out);
    // Reached without a schema. A default-made value has Allows false and writes false, which as
    // additionalProperties forbids undeclared members.
    out += v.Allows ? "true" : "false";
    return {};
  };
  return t;
}

Type JSONSchemaProps::Describe() {
  using S = JSONSchemaProps;
  // The string member Type hides the alias Type inside this function, so a local "Type t" as in
  // the functions above would not compile; the record is returned directly. The tags carry the
  // JSON names, which can differ from the members: Ref is $ref and XIntOrString is
  // x-kubernetes-int-or-string. A member added to the struct needs its own line here to be
  // described.
  return Record<S>("JSONSchemaProps", kAPIExtensionsPkgPath, {
      OSTRAND_FIELD(S, ID, R"(json:"id,omitempty")"),
      OSTRAND_FIELD(S, Schema, R"(json:"$schema,omitempty")"),
      OSTRAND_FIELD(S, Ref, R"(json:"$ref,omitempty")"),
      OSTRAND_FIELD(S, Description, R"(json:"description,omitempty")"),
      OSTRAND_FIELD(S, Type, R"(json:"type,omitempty")"),
      OSTRAND_FIELD(S, Format, R"(json:"format,omitempty")"),
      OSTRAND_FIELD(S, Title, R"(json:"title,omitempty")"),
      OSTRAND_FIELD(S, Default, R"(json:"default,omitempty")"),
      OSTRAND_FIELD(S, Maximum, R"(json:"maximum,omitempty")"),
      OSTRAND_FIELD(S, ExclusiveMaximum, R"(json:"exclusiveMaximum,omitempty")"),
      OSTRAND_FIELD(S, Minimum, R"(json:"minimum,omitempty")"),
      OSTRAND_FIELD(S, ExclusiveMinimum, R"(json:"exclusiveMinimum,omitempty")"),
      OSTRAND_FIELD(S, MaxLength, R"(json:"maxLength,omitempty")"),
      OSTRAND_FIELD(S, MinLength, R"(json:"minLength,omitempty")"),
      OSTRAND_FIELD(S, Pattern, R"(json:"pattern,omitempty")"),
      OSTRAND_FIELD(S, MaxItems, R"(json:"maxItems,omitempty")"),
      OSTRAND_FIELD(S, MinItems, R"(json:"minItems,omitempty")"),
      OSTRAND_FIELD(S, UniqueItems, R"(json:"uniqueItems,omitempty")"),
      OSTRAND_FIELD(S, MultipleOf, R"(json:"multipleOf,omitempty")"),
      OSTRAND_FIELD(S, Enum, R"(json:"enum,omitempty")"),
      OSTRAND_FIELD(S, MaxProperties, R"(json:"maxProperties,omitempty")"),
      OSTRAND_FIELD(S, MinProperties, R"(json:"minProperties,omitempty")"),
      OSTRAND_FIELD(S, Required, R"(json:"required,omitempty")"),
      OSTRAND_FIELD(S, Items, R"(json:"items,omitempty")"),
      OSTRAND_FIELD(S, AllOf, R"(json:"allOf,omitempty")"),
      OSTRAND_FIELD(S, OneOf, R"(json:"oneOf,omitempty")"),
      OSTRAND_FIELD(S, AnyOf, R"(json:"anyOf,omitempty")"),
      OSTRAND_FIELD(S, Not, R"(json:"not,omitempty")"),
      OSTRAND_FIELD(S, Properties, R"(json:"properties,omitempty")"),
      OSTRAND_FIELD(S, AdditionalProperties, R"(json:"additionalProperties,omitempty")"),
      OSTRAND_FIELD(S, PatternProperties, R"(json:"patternProperties,omitempty")"),
      OSTRAND_FIELD(S, AdditionalItems, R"(json:"additionalItems,omitempty")"),
      OSTRAND_FIELD(S, Definitions, R"(json:"definitions,omitempty")"),
      OSTRAND_FIELD(S, Example, R"(json:"example,omitempty")"),
      OSTRAND_FIELD(S, Nullable, R"(json:"nullable,omitempty")"),
      OSTRAND_FIELD(S, XPreserveUnknownFields, R"(json:"x-kubernetes-preserve-unknown-fields,omitempty")"),
      OSTRAND_FIELD(S, XEmbeddedResource, R"(json:"x-kubernetes-embedded-resource,omitempty")"),
      OSTRAND_FIELD(S, XIntOrString, R"(json:"x-kubernetes-int-or-string,omitempty")"),
      OSTRAND_FIELD(S, XListMapKeys, R"(json:"x-kubernetes-list-map-keys,omitempty")"),
      OSTRAND_FIELD(S, XListType, R"(json:"x-kubernetes-list-type,omitempty")"),
      OSTRAND_FIELD(S, XMapType, R"(json:"x-kubernetes-map-type,omitempty")"),
  });
}

}  // namespace ostrand::schemas::openapi
