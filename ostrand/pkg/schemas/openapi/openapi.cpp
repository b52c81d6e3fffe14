/*
 * Turns a named schema into an OpenAPI v3 validation schema by recursion. typeToProps resolves a
 * type name and either builds the props for a builtin, array or map, or hands a found schema to
 * schemaToProps. That calls typeToProps again for each field and lays the field's own limits over
 * the result with populateField. The InProgress set travels through the whole recursion to stop
 * types that contain themselves. The first error ends the walk and is passed up unchanged.
 */
#include "ostrand/pkg/schemas/openapi/openapi.h"

#include <algorithm>
#include <set>

#include "ostrand/pkg/data/convert/convert.h"
#include "ostrand/pkg/schemas/definition/definition.h"

namespace ostrand::schemas::openapi {
namespace {

namespace convert = data::convert;
using InProgress = std::set<std::string>;

support::Result<JSONSchemaProps> typeToProps(const std::string& typeName, Schemas& schemas, InProgress& inProgress);

// Works on props already built from the field's type, so the field's description replaces the one
// of its schema, even with an empty text.
support::Error populateField(JSONSchemaProps& jsp, const Field& f) {
  jsp.Description = f.Description;
  if (f.Nullable) jsp.Nullable = true;  // never cleared
  jsp.MinLength = f.MinLength;
  jsp.MaxLength = f.MaxLength;
  if (f.Type == "string" && !f.Options.empty()) {
    auto options = f.Options;
    // An empty string joins the choices: options a and b give the enum "a", "b", "", so an empty
    // text still passes.
    options.emplace_back();
    for (const auto& o : options) {
      JSON j;
      convert::AppendJSONString(j.Raw, o);
      jsp.Enum.push_back(std::move(j));
    }
  }
  if (!f.InvalidChars.empty()) jsp.Pattern = "^[^" + f.InvalidChars + "]*$";
  // Runs second, so ValidChars replaces the pattern made from InvalidChars when both are given.
  if (!f.ValidChars.empty()) jsp.Pattern = "^[" + f.ValidChars + "]*$";
  if (f.Min) jsp.Minimum = static_cast<double>(*f.Min);
  if (f.Max) jsp.Maximum = static_cast<double>(*f.Max);
  if (!f.Default.IsNull()) {
    auto raw = convert::MarshalJSON(f.Default);
    if (!raw.ok()) return raw.error();
    jsp.Default = JSON{*raw};
  }
  return {};
}

support::Result<JSONSchemaProps> schemaToProps(const Schema& schema, Schemas& schemas, InProgress& inProgress) {
  JSONSchemaProps jsp;
  jsp.Description = schema.Description;
  jsp.Type = "object";
  // The schema is already being expanded further up, so the cycle ends here as a bare object
  // without properties.
  if (inProgress.count(schema.ID)) return jsp;
  inProgress.insert(schema.ID);
  // Removes the mark on every return, error returns included. Marks thus cover the current path
  // alone, and two sibling fields of the same type are both expanded in full. The id refers to
  // schema.ID, so the schema must outlive this call.
  struct Unmark {
    InProgress& set;
    const std::string& id;
    ~Unmark() { set.erase(id); }
  } unmark{inProgress, schema.ID};

  for (const auto& [name, f] : schema.ResourceFields) {
    auto field = typeToProps(f.Type, schemas, inProgress);
    if (!field.ok()) return field.error();
    if (auto err = populateField(*field, f)) return err;
    if (f.Required) jsp.Required.push_back(name);
    jsp.Properties[name] = std::move(*field);
  }
  // Gives the required names a fixed order, whatever the order of the fields.
  std::sort(jsp.Required.begin(), jsp.Required.end());
  std::string lowerID = schema.ID;
  std::transform(lowerID.begin(), lowerID.end(), lowerID.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  // A type with no fields whose ID ends in "map" in any case, such as GenericMap, keeps whatever
  // members it is given.
  if (jsp.Properties.empty() && lowerID.ends_with("map")) jsp.XPreserveUnknownFields = true;
  return jsp;
}

// A resolved type name: either schema is set and type is empty, or type is set and schema is null.
// The type "map" is an internal marker that typeToProps turns into object; subType is filled for
// arrays and maps.
struct TypeAndSchema {
  std::string type;
  std::string subType;
  SchemaPtr schema;
};

support::Result<TypeAndSchema> typeAndSchema(const std::string& typeName, Schemas& schemas) {
  if (definition::IsReferenceType(typeName)) return TypeAndSchema{"string", "", nullptr};
  if (definition::IsArrayType(typeName)) return TypeAndSchema{"array", definition::SubType(typeName), nullptr};
  if (definition::IsMapType(typeName)) return TypeAndSchema{"map", definition::SubType(typeName), nullptr};
  static const std::map<std::string, std::string, std::less<>> builtin{
      {"int", "integer"},   {"float", "number"},   {"boolean", "boolean"},     {"json", "object"},
      {"string", "string"}, {"date", "string"},    {"enum", "string"},         {"base64", "string"},
      {"hostname", "string"}, {"password", "string"}, {"intOrString", "string"},
  };
  if (auto it = builtin.find(typeName); it != builtin.end()) return TypeAndSchema{it->second, "", nullptr};
  auto schema = schemas.Schema(typeName);
  if (!schema) return support::Error::New("failed to find schema " + typeName);
  // Prefers the internal form when there is one, the same choice ToOpenAPI makes for the root.
  return TypeAndSchema{"", "", schema->InternalSchema ? schema->InternalSchema : schema};
}

support::Result<JSONSchemaProps> typeToProps(const std::string& typeName, Schemas& schemas, InProgress& inProgress) {
  auto ts = typeAndSchema(typeName, schemas);
  if (!ts.ok()) return ts.error();
  if (ts->schema) return schemaToProps(*ts->schema, schemas, inProgress);
  JSONSchemaProps jsp;
  if (ts->type == "map") {
    auto additional = typeToProps(ts->subType, schemas, inProgress);
    if (!additional.ok()) return additional.error();
    jsp.Type = "object";
    jsp.Nullable = true;
    // map[json] puts no limit on its values, so it gets no AdditionalProperties and the last test
    // marks it as keeping unknown fields. map[string] gets a nullable string schema for its values
    // instead.
    if (ts->subType != "json") {
      jsp.AdditionalProperties = std::make_shared<JSONSchemaPropsOrBool>(
          JSONSchemaPropsOrBool{true, std::make_shared<JSONSchemaProps>(std::move(*additional))});
    }
  } else if (ts->type == "array") {
    auto items = typeToProps(ts->subType, schemas, inProgress);
    if (!items.ok()) return items.error();
    jsp.Type = "array";
    jsp.Nullable = true;
    jsp.Items = std::make_shared<JSONSchemaPropsOrArray>();
    jsp.Items->Schema = std::make_shared<JSONSchemaProps>(std::move(*items));
  } else if (ts->type == "string") {
    jsp.Type = "string";
    jsp.Nullable = true;
  } else {
    jsp.Type = ts->type;
  }
  if (jsp.Type == "object" && !jsp.AdditionalProperties) jsp.XPreserveUnknownFields = true;
  return jsp;
}

}  // namespace

support::Result<JSONSchemaProps> ToOpenAPI(const std::string& name, Schemas& schemas) {
  auto schema = schemas.Schema(name);
  if (!schema) return support::Error::New("failed to find schema: " + name);
  Schema copy = schema->InternalSchema ? schema->InternalSchema->DeepCopy() : schema->DeepCopy();
  // Removed from the root alone; nested schemas keep fields of these names. The erase works on a
  // deep copy, so the registered schema is unchanged.
  for (const char* f : {"kind", "apiVersion", "metadata"}) copy.ResourceFields.erase(f);
  InProgress inProgress;
  return schemaToProps(copy, schemas, inProgress);
}

support::Result<JSONSchemaProps> ToOpenAPIFromStruct(const data::convert::Type& t) {
  auto [schemas, err] = NewSchemas();
  // Import gives t an ID in this call's own registry, and ToOpenAPI then looks that ID up in the
  // same registry.
  auto schema = schemas->Import(t);
  if (!schema.ok()) return schema.error();
  return ToOpenAPI((*schema)->ID, *schemas);
}

}  // namespace ostrand::schemas::openapi
