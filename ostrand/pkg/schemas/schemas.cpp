/*
 * Turns record descriptions into named schemas and keeps them in a collection together with the
 * mappers that convert data between internal and external form. An import reads a record's fields,
 * works out a type string for each, imports nested records on the way, builds one combined mapper
 * for the schema and then registers a copy of it. Schemas handed in directly join the same path at
 * the registration step. Custom names, mappers and field mapper factories are looked up while a
 * schema is being built, so they have to be set up before the import or add that should use them.
 * At run time the combined mapper walks nested objects, maps and lists through the mappers of
 * their own schemas.
 */
#include "ostrand/pkg/schemas/schemas.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "ostrand/pkg/data/convert/convert.h"
#include "ostrand/pkg/merr/merr.h"
#include "ostrand/pkg/name/name.h"
#include "ostrand/pkg/schemas/definition/definition.h"
#include "ostrand/pkg/unstructured/meta.h"
#include "support/log.h"
#include "support/quote.h"
#include "support/text.h"

namespace ostrand::schemas {

using data::convert::Kind;
using data::convert::Record;
using data::convert::StructField;
namespace convert = data::convert;
namespace log = support::log;

namespace {

// Field names that are never imported.
const std::set<std::string, std::less<>>& skippedFields() {
  static const std::set<std::string, std::less<>> s{"links", "actions"};
  return s;
}

// Callers dereference the failed lookup or result right after calling this, so it must not return.
// MustCustomizeField, for one, goes straight on to use its iterator.
[[noreturn]] void mustFail(const std::string& msg) { log::Std().Fatal(msg); }

// Folds the letters A to Z only; other bytes have to match exactly, whatever the locale.
bool equalFold(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Listing is what decides whether the default mappers apply: assignMappers uses them just for
// schemas whose collection methods hold the exact text GET.
bool hasGET(const Schema& s) {
  return std::find(s.CollectionMethods.begin(), s.CollectionMethods.end(), "GET") != s.CollectionMethods.end();
}

// Splits on bars first, then on spaces inside each piece, and drops empty parts. "a|b c||d" gives
// a, b, c, d, so an option cannot contain a space. It cannot contain a comma either, because
// applyTag has already cut the tag at commas.
std::vector<std::string> splitOptions(std::string_view value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto bar = value.find('|', start);
    std::string_view piece = value.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    std::size_t s = 0;
    while (true) {
      auto sp = piece.find(' ', s);
      std::string_view part = piece.substr(s, sp == std::string_view::npos ? std::string_view::npos : sp - s);
      while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front()))) part.remove_prefix(1);
      while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) part.remove_suffix(1);
      // Consecutive spaces, or a space next to a bar, produce empty parts here; they are not
      // options.
      if (!part.empty()) out.emplace_back(part);
      if (sp == std::string_view::npos) break;
      s = sp + 1;
    }
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return out;
}

support::Result<int64_t> toInt(const std::string& value, const StructField& f) {
  auto r = convert::ParseInt(value);
  if (!r.ok()) return support::Error::New(fmt::format("invalid number on field {}: {}", f.name, r.error().Text()));
  return *r;
}

// Applies the options from left to right, so a later one overrides an earlier one. It runs before
// the type is worked out, which lets a type given in the tag replace detection altogether. An
// unknown key is an error rather than being skipped, and the import fails with it.
support::Error applyTag(const StructField& sf, Field& field) {
  for (const auto& part : support::Split(sf.TagGet("ostrand"), ',')) {
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string key = part.substr(0, eq);
    // Only the first equals sign separates key and value: "default=a=b" gives the key default and
    // the value a=b. A key without an equals sign gets an empty value.
    std::string value = eq == std::string::npos ? "" : part.substr(eq + 1);
    std::optional<int64_t>* bound = nullptr;
    if (key == "type") {
      field.Type = value;
    } else if (key == "codeName") {
      field.CodeName = value;
    } else if (key == "default") {
      // Stored as text for now, since the field type may not be known yet. readFields converts it
      // once the type is settled.
      field.Default = Value(value);
    } else if (key == "nullable") {
      field.Nullable = true;
    } else if (key == "notnullable") {
      // Can undo the Nullable that readFields sets for pointer fields, because the tag is applied
      // after that.
      field.Nullable = false;
    } else if (key == "create") {
      field.Create = true;
    } else if (key == "nocreate") {
      field.Create = false;
    } else if (key == "writeOnly") {
      field.WriteOnly = true;
    } else if (key == "required") {
      field.Required = true;
    } else if (key == "update") {
      field.Update = true;
    } else if (key == "noupdate") {
      field.Update = false;
    } else if (key == "minLength") {
      bound = &field.MinLength;
    } else if (key == "maxLength") {
      bound = &field.MaxLength;
    } else if (key == "min") {
      bound = &field.Min;
    } else if (key == "max") {
      bound = &field.Max;
    } else if (key == "options") {
      field.Options = splitOptions(value);
      // A type given earlier in the tag is kept, and one given later still replaces enum.
      if (field.Type.empty()) field.Type = "enum";
    } else if (key == "validChars") {
      field.ValidChars = value;
    } else if (key == "invalidChars") {
      field.InvalidChars = value;
    } else {
      return support::Error::New(fmt::format("invalid tag {} on field {}", key, sf.name));
    }
    // The four numeric limits share this step. The pointer stays null for the other keys, and the
    // limit is written only after the number has been parsed, so a bad number leaves it unset.
    if (bound) {
      auto n = toInt(value, sf);
      if (!n.ok()) return n.error();
      *bound = *n;
    }
  }
  return {};
}

// A field description in braces, its members separated by spaces.
std::string fieldText(const StructField& f, const std::string& pkgPath) {
  // An exported field leaves the package slot blank, and the 0 is a fixed part of the text, not a
  // value read from the field.
  return fmt::format("{{{} {} {} {} 0 [{}] {}}}", f.name, f.Exported() ? "" : pkgPath, f.type().String(), f.tag, f.index,
                     f.embedded);
}

// The ID is written by hand because Describe tags it with json "-". If marshalling fails, the text
// holds the ID alone, so an error message can still be built.
std::string schemaText(const Schema& s) {
  auto r = convert::MarshalRecord(s);
  return "&{ID:" + s.ID + " " + (r.ok() ? *r : std::string()) + "}";
}

// The mapper every imported or added schema gets: it runs the mappers of nested schemas on the
// nested data, then its own.
class typeMapper : public Mapper {
 public:
  std::vector<MapperPtr> Mappers;
  bool root = false;
  std::string typeName;
  std::map<std::string, SchemaPtr> subSchemas, subArraySchemas, subMapSchemas;

  support::Error ModifySchema(Schema& schema, Schemas& schemas) override {
    // The tables are rebuilt from nothing on each call, so a repeated call leaves no entries from
    // an earlier shape of the schema.
    subSchemas.clear();
    subArraySchemas.clear();
    subMapSchemas.clear();
    typeName = schema.ID;
    // Field names come from the internal schema when there is one, since the mappers run below may
    // rename or drop fields. Nested data is visited while it still has its internal names, so
    // these are the names needed.
    const Schema& from = schema.InternalSchema ? *schema.InternalSchema : schema;
    for (const auto& [name, field] : from.ResourceFields) {
      std::string fieldType = field.Type;
      auto* target = &subSchemas;
      if (definition::IsArrayType(fieldType)) {
        fieldType = definition::SubType(fieldType);
        target = &subArraySchemas;
      } else if (definition::IsMapType(fieldType)) {
        fieldType = definition::SubType(fieldType);
        target = &subMapSchemas;
      }
      // The lookup takes no lock because AddSchema already holds the mutex when it gets here, and
      // std::mutex cannot be locked twice by one thread. A type without a registered schema gives
      // null and is left out of the tables.
      if (auto s = schemas.doSchema(fieldType, false)) (*target)[name] = s;
    }
    // Inside this class the plain name Mappers means the member list, so the list mapper class has
    // to be named through its namespace. The temporary copies the shared pointers, not the
    // mappers.
    return schemas::Mappers(Mappers).ModifySchema(schema, schemas);
  }

  // Nested data goes first, while the fields still have the names recorded in ModifySchema; this
  // schema's own mappers may change them afterwards. The nested mapper is read from the schema at
  // each call, so one replaced in place later is picked up.
  void FromInternal(data::Object d) override {
    for (const auto& [field, s] : subSchemas) {
      if (s->Mapper) s->Mapper->FromInternal(d.Map({field}));
    }
    for (const auto& [field, s] : subMapSchemas) {
      if (!s->Mapper) continue;
      for (auto v : d.Map({field}).Values()) s->Mapper->FromInternal(v);
    }
    for (const auto& [field, s] : subArraySchemas) {
      if (!s->Mapper) continue;
      for (auto v : d.Slice({field})) s->Mapper->FromInternal(v);
    }
    schemas::Mappers(Mappers).FromInternal(d);
  }

  // Mirrors FromInternal: this schema's own mappers run first to bring back the internal names,
  // and then the nested values can be found under them. A failure does not stop the rest; the
  // results of all the calls are combined at the end.
  support::Error ToInternal(data::Object d) override {
    std::vector<support::Error> errs;
    errs.push_back(schemas::Mappers(Mappers).ToInternal(d));
    for (const auto& [field, s] : subArraySchemas) {
      if (!s->Mapper) continue;
      for (auto v : d.Slice({field})) errs.push_back(s->Mapper->ToInternal(v));
    }
    for (const auto& [field, s] : subMapSchemas) {
      if (!s->Mapper) continue;
      for (auto v : d.Map({field}).Values()) errs.push_back(s->Mapper->ToInternal(v));
    }
    for (const auto& [field, s] : subSchemas) {
      if (s->Mapper) errs.push_back(s->Mapper->ToInternal(d.Map({field})));
    }
    return merr::NewErrors(std::move(errs));
  }
};

}  // namespace

// ---- records ----

TypeDesc Field::Describe() {
  return Record<Field>("Field", "ostrand/pkg/schemas", {
      OSTRAND_FIELD(Field, Type, R"(json:"type,omitempty")"),
      OSTRAND_FIELD(Field, Default, R"(json:"default,omitempty")"),
      OSTRAND_FIELD(Field, Nullable, R"(json:"nullable,omitempty")"),
      OSTRAND_FIELD(Field, Create, R"(json:"create")"),
      OSTRAND_FIELD(Field, WriteOnly, R"(json:"writeOnly,omitempty")"),
      OSTRAND_FIELD(Field, Required, R"(json:"required,omitempty")"),
      OSTRAND_FIELD(Field, Update, R"(json:"update")"),
      OSTRAND_FIELD(Field, MinLength, R"(json:"minLength,omitempty")"),
      OSTRAND_FIELD(Field, MaxLength, R"(json:"maxLength,omitempty")"),
      OSTRAND_FIELD(Field, Min, R"(json:"min,omitempty")"),
      OSTRAND_FIELD(Field, Max, R"(json:"max,omitempty")"),
      OSTRAND_FIELD(Field, Options, R"(json:"options,omitempty")"),
      OSTRAND_FIELD(Field, ValidChars, R"(json:"validChars,omitempty")"),
      OSTRAND_FIELD(Field, InvalidChars, R"(json:"invalidChars,omitempty")"),
      OSTRAND_FIELD(Field, Description, R"(json:"description,omitempty")"),
      OSTRAND_FIELD(Field, CodeName, R"(json:"-")"),
  });
}

std::string Field::GoString() const {
  // A limit of 7 prints as (*int64)(7) and an unset one as (*int64)(nil), so a limit of 0 stays
  // distinct from no limit.
  auto ptr = [](const std::optional<int64_t>& v) { return v ? fmt::format("(*int64)({})", *v) : std::string("(*int64)(nil)"); };
  std::string options = "[]string(nil)";
  if (!Options.empty()) {
    options = "[]string{";
    for (std::size_t i = 0; i < Options.size(); i++) options += (i ? ", " : "") + support::Quote(Options[i]);
    options += "}";
  }
  std::string def = Default.IsNull() ? "interface {}(nil)" : convert::ToStringNoTrim(Default);
  // Text defaults are quoted, which keeps the text "5" apart from the number 5 in the output.
  if (const auto* s = Default.As<std::string>()) def = support::Quote(*s);
  return fmt::format(
      "schemas.Field{{Type:{}, Default:{}, Nullable:{}, Create:{}, WriteOnly:{}, Required:{}, Update:{}, MinLength:{}, "
      "MaxLength:{}, Min:{}, Max:{}, Options:{}, ValidChars:{}, InvalidChars:{}, Description:{}, CodeName:{}}}",
      support::Quote(Type), def, Nullable, Create, WriteOnly, Required, Update, ptr(MinLength), ptr(MaxLength), ptr(Min),
      ptr(Max), options, support::Quote(ValidChars), support::Quote(InvalidChars), support::Quote(Description),
      support::Quote(CodeName));
}

TypeDesc Action::Describe() {
  return Record<Action>("Action", "ostrand/pkg/schemas", {
      OSTRAND_FIELD(Action, Input, R"(json:"input,omitempty")"),
      OSTRAND_FIELD(Action, Output, R"(json:"output,omitempty")"),
  });
}

TypeDesc Schema::Describe() {
  return Record<Schema>("Schema", "ostrand/pkg/schemas", {
      OSTRAND_FIELD(Schema, ID, R"(json:"-")"),
      OSTRAND_FIELD(Schema, Description, R"(json:"description,omitempty")"),
      OSTRAND_FIELD(Schema, CodeName, R"(json:"-")"),
      OSTRAND_FIELD(Schema, CodeNamePlural, R"(json:"-")"),
      OSTRAND_FIELD(Schema, PkgName, R"(json:"-")"),
      OSTRAND_FIELD(Schema, PluralName, R"(json:"pluralName,omitempty")"),
      OSTRAND_FIELD(Schema, ResourceMethods, R"(json:"resourceMethods,omitempty")"),
      OSTRAND_FIELD(Schema, ResourceFields, R"(json:"resourceFields")"),
      OSTRAND_FIELD(Schema, ResourceActions, R"(json:"resourceActions,omitempty")"),
      OSTRAND_FIELD(Schema, CollectionMethods, R"(json:"collectionMethods,omitempty")"),
      OSTRAND_FIELD(Schema, CollectionFields, R"(json:"collectionFields,omitempty")"),
      OSTRAND_FIELD(Schema, CollectionActions, R"(json:"collectionActions,omitempty")"),
      OSTRAND_FIELD(Schema, Attributes, R"(json:"attributes,omitempty")"),
      // InternalSchema and Mapper are not part of the JSON form.
  });
}

Schema Schema::DeepCopy() const {
  Schema c = *this;  // std::map members are fresh copies already
  // The member-wise copy above still shares the internal schema, so it is replaced by a copy of
  // its own. The recursion ends at a schema that has no internal one.
  if (InternalSchema) c.InternalSchema = std::make_shared<Schema>(InternalSchema->DeepCopy());
  return c;
}

// Changes the external fields only; the matching entry in InternalSchema, if there is one, keeps
// its old content.
void Schema::MustCustomizeField(const std::string& name, const std::function<Field(Field)>& f) {
  auto it = ResourceFields.find(name);
  if (it == ResourceFields.end()) mustFail("Failed to find field " + name + " on schema " + ID);
  it->second = f(it->second);
}

// ---- mappers ----

void Mappers::FromInternal(data::Object d) {
  for (auto& m : list) m->FromInternal(d);
}

support::Error Mappers::ModifySchema(Schema& schema, Schemas& schemas) {
  for (auto& m : list) {
    if (auto err = m->ModifySchema(schema, schemas)) return err;
  }
  return {};
}

support::Error Mappers::ToInternal(data::Object d) {
  std::vector<support::Error> errs;
  // Reverse order undoes the last change first, so each mapper meets the data in the form it left
  // behind in FromInternal.
  for (auto it = list.rbegin(); it != list.rend(); ++it) errs.push_back((*it)->ToInternal(d));
  return merr::NewErrors(std::move(errs));
}

// ---- collection ----

std::pair<std::unique_ptr<Schemas>, support::Error> NewSchemas(const std::vector<const Schemas*>& others) {
  auto s = std::make_unique<Schemas>();
  std::vector<support::Error> errs;
  for (const auto* o : others) errs.push_back(s->AddSchemas(*o));
  auto err = merr::NewErrors(std::move(errs));
  return {std::move(s), err};
}

support::Error Schemas::AddSchemas(const Schemas& other) {
  std::vector<support::Error> errs;
  // AddSchema receives a member-wise copy, so both collections point to the same Mapper and
  // InternalSchema objects. A schema that already carries a mapper keeps it, and mappers
  // registered in this collection for its ID are not applied. One failed add does not stop the
  // others.
  for (const auto& s : other.schemas_) errs.push_back(AddSchema(*s));
  return merr::NewErrors(std::move(errs));
}

Schemas& Schemas::MustAddSchemas(const Schemas& other) {
  if (auto err = AddSchemas(other)) mustFail(err.Text());
  return *this;
}

support::Error Schemas::AddSchema(schemas::Schema schema) {
  std::lock_guard<std::mutex> g(mu_);
  return doAddSchema(std::move(schema));
}

Schemas& Schemas::MustAddSchema(schemas::Schema schema) {
  if (auto err = AddSchema(std::move(schema))) mustFail(err.Text());
  return *this;
}

Schemas& Schemas::RemoveSchema(const schemas::Schema& schema) {
  std::lock_guard<std::mutex> g(mu_);
  schemasByID_.erase(schema.ID);
  return *this;
}

Schemas& Schemas::AddFieldMapper(const std::string& name, FieldMapperFactory factory) {
  // The table is created with the first factory. While it is absent, readFields ignores the mapper
  // tags; from then on, a tag naming an unknown mapper makes the import fail.
  if (!fieldMappers_) fieldMappers_.emplace();
  (*fieldMappers_)[name] = std::move(factory);
  return *this;
}

// The list is copied when a schema gets its combined mapper, so a mapper registered after the
// schema was added does not reach it.
Schemas& Schemas::AddMapper(const std::string& schemaID, MapperPtr mapper) {
  mappers_[schemaID].push_back(std::move(mapper));
  return *this;
}

// The ID is resolved right now through getTypeName, so a custom name has to be registered with
// TypeName first.
Schemas& Schemas::AddMapperForType(const TypeDesc& type, std::vector<MapperPtr> mappers) {
  if (mappers.empty()) return *this;
  if (mappers.size() == 1) return AddMapper(getTypeName(type), mappers.front());
  return AddMapper(getTypeName(type), std::make_shared<schemas::Mappers>(std::move(mappers)));
}

Schemas& Schemas::TypeName(const std::string& name, const TypeDesc& type) {
  // The key is the address of the description, so a copy of it would not be recognised and would
  // fall back to the name derived from the type.
  typeNames_[&type] = name;
  return *this;
}

SchemaPtr Schemas::Schema(const std::string& name) { return doSchema(name, true); }

SchemaPtr Schemas::SchemaFor(const TypeDesc& type) { return Schema(getTypeName(type)); }

// Pass false for lock only when the caller already holds the mutex, as ModifySchema does during
// AddSchema. The lock covers just the table lookup and is released before the list is scanned.
// With an ID node and a plural name nodes, the name NODES misses the table and is found by the
// scan.
SchemaPtr Schemas::doSchema(const std::string& name, bool lock) {
  {
    std::unique_lock<std::mutex> g(mu_, std::defer_lock);
    if (lock) g.lock();
    auto it = schemasByID_.find(name);
    if (it != schemasByID_.end()) return it->second;
  }
  for (const auto& s : schemas_) {
    if (equalFold(s->ID, name) || equalFold(s->PluralName, name)) return s;
  }
  return nullptr;
}

std::string Schemas::getTypeName(const TypeDesc& t) const {
  auto it = typeNames_.find(&t);
  if (it != typeNames_.end()) return it->second;
  return convert::LowerTitle(t.name);
}

// Removes a single pointer level. A pointer to a pointer is still a pointer afterwards, and
// determineSchemaType reports it as an unknown kind.
const TypeDesc& getType(const TypeDesc& t) { return t.kind == Kind::Pointer ? t.elem() : t; }

support::Result<SchemaPtr> Schemas::Import(const TypeDesc& t, const std::vector<const TypeDesc*>& overrides) {
  std::vector<const TypeDesc*> types;
  for (const auto* o : overrides) types.push_back(&getType(*o));
  return importType(getType(t), types);
}

Schemas& Schemas::MustImport(const TypeDesc& t, const std::vector<const TypeDesc*>& overrides) {
  // Names are looked up by the address of the description, and MustCustomizeType does not unwrap
  // pointers. Rejecting them here keeps both halves of MustImportAndCustomize on the same schema
  // ID. Pointer overrides are accepted, as Import unwraps them.
  if (t.kind == Kind::Pointer) mustFail("obj cannot be a pointer");
  auto r = Import(t, overrides);
  if (!r.ok()) mustFail(r.error().Text());
  return *this;
}

// Hands f the registered schema itself, after its mappers have been built and run. Field changes
// made by f therefore do not update the tables of the combined mapper.
Schemas& Schemas::MustCustomizeType(const TypeDesc& t, const std::function<void(schemas::Schema&)>& f) {
  std::string name = getTypeName(t);
  auto s = Schema(name);
  if (!s) mustFail("Failed to find schema " + name);
  f(*s);
  return *this;
}

Schemas& Schemas::MustImportAndCustomize(const TypeDesc& t, const std::function<void(schemas::Schema&)>& f,
                                         const std::vector<const TypeDesc*>& overrides) {
  return MustImport(t, overrides).MustCustomizeType(t, f);
}

// Must be called without the mutex held, because it takes the lock for its lookup and again in
// AddSchema. The steps depend on their order: reading the fields imports nested records and
// collects field mappers, and assignMappers then needs both.
support::Result<SchemaPtr> Schemas::importType(const TypeDesc& t, const std::vector<const TypeDesc*>& overrides) {
  std::string typeName = getTypeName(t);
  // An existing schema with a matching name ends the import here; neither t nor the overrides are
  // read.
  if (auto existing = doSchema(typeName, true)) return existing;
  // Breaks the cycle for a record that refers to itself, directly or through others. The caller in
  // determineSchemaType needs just the ID, which is set before the schema goes into this table.
  if (auto it = processingTypes_.find(&t); it != processingTypes_.end()) {
    // The level is tested first so that the text is not formatted when nobody will see it.
    if (log::Std().Enabled(log::Level::Debug)) {
      log::Std().Debug(fmt::format("Returning half built schema {} for {}", typeName, t.String()));
    }
    return it->second;
  }
  if (log::Std().Enabled(log::Level::Trace)) {
    log::Std().Trace(fmt::format("Inspecting schema {} for {}", typeName, t.String()));
  }
  auto schema = std::make_shared<schemas::Schema>();
  schema->ID = typeName;
  schema->CodeName = t.name;
  schema->PkgName = t.pkgPath;

  processingTypes_[&t] = schema;
  auto err = readFields(*schema, t);
  // Overrides are read into the same schema after the type's own fields, so a field of the same
  // name replaces the first one completely, options included.
  for (std::size_t i = 0; !err && i < overrides.size(); i++) err = readFields(*schema, *overrides[i]);
  if (!err) err = assignMappers(*schema);
  // Removed before the error check, so a failed import does not leave a half built schema to be
  // returned by the next attempt.
  processingTypes_.erase(&t);
  if (err) return err;

  err = AddSchema(*schema);
  // AddSchema stores a copy, so the registered object is looked up and returned in place of the
  // local one.
  auto added = Schema(schema->ID);
  if (err) return err;
  return added;
}

// Calls itself for embedded records, adding their fields to the same schema. When a name occurs
// twice, the last one read wins.
support::Error Schemas::readFields(schemas::Schema& schema, const TypeDesc& t) {
  bool hasType = false, hasMeta = false;
  for (const auto& f : t.fields) {
    if (!f.Exported()) continue;
    // Relies on Split giving at least one part even for an empty tag, as front() needs an element.
    // A tag such as "name,omitempty" yields name.
    std::string jsonName = support::Split(f.TagGet("json"), ',').front();
    if (jsonName == "-") continue;
    const TypeDesc& ft = f.type();

    // An embedded field without a JSON name has its fields merged into this schema. One that is
    // neither a record nor a pointer to a record adds nothing. With a JSON name it is handled
    // below as an ordinary field.
    if (f.embedded && jsonName.empty()) {
      if (ft.name == "TypeMeta" && ft.pkgPath == unstructured::kMetaPkgPath) hasType = true;
      const TypeDesc& inner = getType(ft);
      if (inner.kind == Kind::Struct) {
        if (auto err = readFields(schema, inner)) return err;
      }
      continue;
    }
    if (f.embedded && jsonName == "metadata" && ft.name == "ObjectMeta" && ft.pkgPath == unstructured::kMetaPkgPath) {
      hasMeta = true;
    }

    std::string fieldName = jsonName;
    if (fieldName.empty()) {
      fieldName = convert::LowerTitle(f.name);
      // Applies to names derived from the code, not to names from the tag: userID becomes userId,
      // while a tag with userID is kept as written.
      if (fieldName.ends_with("ID")) fieldName = fieldName.substr(0, fieldName.size() - 2) + "Id";
    }

    if (skippedFields().count(fieldName)) {
      if (log::Std().Enabled(log::Level::Debug)) {
        log::Std().Debug(fmt::format("Ignoring skip field {}.{} for {}", schema.ID, fieldName, fieldText(f, t.pkgPath)));
      }
      continue;
    }
    if (log::Std().Enabled(log::Level::Trace)) {
      log::Std().Trace(fmt::format("Inspecting field {}.{} for {}", schema.ID, fieldName, fieldText(f, t.pkgPath)));
    }

    Field field;
    // Both are on unless the tag says nocreate or noupdate, in contrast to the defaults of the
    // Field record.
    field.Create = true;
    field.Update = true;
    field.CodeName = f.name;
    const TypeDesc* fieldType = &ft;
    if (ft.kind == Kind::Pointer) {
      field.Nullable = true;
      fieldType = &ft.elem();
    }

    if (auto err = applyTag(f, field)) return err;

    // With a type from the tag, detection is skipped, and so is the import of a nested record that
    // detection would have caused.
    if (field.Type.empty()) {
      auto st = determineSchemaType(*fieldType);
      if (!st.ok()) {
        return support::Error::WithCause(
            fmt::format("failed inspecting type {}, field {}: {}", t.String(), f.name, st.error().Text()), st.error());
      }
      field.Type = *st;
    }

    // Now that the type is known, the text from the tag becomes a value of that type: "5" on an
    // int field turns into a number. Types other than these three keep the text.
    if (const auto* def = field.Default.As<std::string>()) {
      Value text(*def);
      if (field.Type == "int") {
        auto n = convert::ToNumber(text);
        if (!n.ok()) return n.error();
        field.Default = Value(*n);
      } else if (field.Type == "float") {
        auto n = convert::ToFloat(text);
        if (!n.ok()) return n.error();
        field.Default = Value(*n);
      } else if (field.Type == "boolean") {
        field.Default = Value(convert::ToBool(text));
      }
    }

    if (fieldMappers_ && !fieldMappers_->empty()) {
      // Must happen before importType calls assignMappers, which copies the mappers collected
      // here.
      if (auto err = processFieldsMappers(t, fieldName, schema, f)) return err;
    }

    if (log::Std().Enabled(log::Level::Trace)) {
      log::Std().Trace(fmt::format("Setting field {}.{}: {}", schema.ID, fieldName, field.GoString()));
    }
    schema.ResourceFields[fieldName] = std::move(field);
  }

  // Both flags are local to this call, so the two embedded parts must sit directly in the same
  // record. The erasing waits until the loop has ended because the fields were added during it.
  // The GET set here also makes assignMappers include the default mappers.
  if (hasType && hasMeta) {
    schema.ResourceFields.erase("kind");
    schema.ResourceFields.erase("apiVersion");
    schema.ResourceFields.erase("metadata");
    schema.CollectionMethods = {"GET", "POST"};
    schema.ResourceMethods = {"GET", "PUT", "DELETE"};
  }
  return {};
}

// Nested element types are resolved by recursion with one pointer level removed: a map of string
// lists gives map[array[string]]. A record is imported as a side effect and is represented by its
// schema ID.
support::Result<std::string> Schemas::determineSchemaType(const TypeDesc& t) {
  switch (t.kind) {
    case Kind::Uint8:
      return std::string("byte");
    case Kind::Bool:
      return std::string("boolean");
    case Kind::Int:
    case Kind::Int32:
    case Kind::Int64:
    case Kind::Uint:
    case Kind::Uint32:
    case Kind::Uint64:
    case Kind::Uintptr:
      return std::string("int");
    case Kind::Float32:
    case Kind::Float64:
      return std::string("float");
    case Kind::Interface:
      return std::string("json");
    case Kind::Map: {
      auto sub = determineSchemaType(getType(t.elem()));
      if (!sub.ok()) return sub.error();
      return "map[" + *sub + "]";
    }
    case Kind::Slice: {
      auto sub = determineSchemaType(getType(t.elem()));
      if (!sub.ok()) return sub.error();
      // A list of bytes is a single text value, so a list of byte lists becomes array[base64].
      if (*sub == "byte") return std::string("base64");
      return "array[" + *sub + "]";
    }
    case Kind::String:
      return std::string("string");
    case Kind::Struct: {
      // These three are matched by name alone, whatever their package, and return before any
      // import.
      if (t.name == "Time") return std::string("date");
      if (t.name == "IntOrString") return std::string("intOrString");
      if (t.name == "Quantity") return std::string("string");
      auto s = importType(t, {});
      if (!s.ok()) return s.error();
      // Tested after the import, so the Duration record is also registered as a schema although
      // the field itself is a string.
      if (t.name == "Duration" && t.pkgPath == unstructured::kMetaPkgPath) return std::string("string");
      return (*s)->ID;
    }
    default:
      return support::Error::New(fmt::format("unknown type kind {}", convert::KindName(t.kind)));
  }
}

// The caller has checked that the factory table exists. An entry such as "move=a|b" calls the
// factory registered as move with the arguments a and b; an entry without an equals sign passes an
// empty list.
support::Error Schemas::processFieldsMappers(const TypeDesc& t, const std::string& fieldName,
                                             const schemas::Schema& schema, const StructField& field) {
  for (const auto& entry : support::Split(field.TagGet("mapper"), ',')) {
    if (entry.empty()) continue;
    auto eq = entry.find('=');
    std::string mapperName = entry.substr(0, eq);
    std::vector<std::string> args;
    if (eq != std::string::npos) args = support::Split(std::string_view(entry).substr(eq + 1), '|');
    auto it = fieldMappers_->find(mapperName);
    if (it == fieldMappers_->end()) {
      return support::Error::New(fmt::format("failed to find field mapper [{}] for type [{}]", mapperName, t.String()));
    }
    mappers_[schema.ID].push_back(it->second(fieldName, args));
  }
  return {};
}

// Expects the mutex to be held. It works on its own copy, so an error on the way leaves the
// collection as it was.
support::Error Schemas::doAddSchema(schemas::Schema schema) {
  if (schema.ID.empty()) return support::Error::New("ID is not set on schema: " + schemaText(schema));
  if (schema.PluralName.empty()) schema.PluralName = name::GuessPluralName(schema.ID);
  if (schema.CodeName.empty()) schema.CodeName = convert::Capitalize(schema.ID);
  // Derived from CodeName, so it has to come after the line that fills CodeName in.
  if (schema.CodeNamePlural.empty()) schema.CodeNamePlural = name::GuessPluralName(schema.CodeName);
  if (auto err = assignMappers(schema)) return err;
  auto it = schemasByID_.find(schema.ID);
  // Replacing the content instead of the pointer means that everyone already holding this schema,
  // such as the combined mappers of other schemas, sees the new one.
  if (it != schemasByID_.end()) {
    *it->second = std::move(schema);  // same place in the ordered list
  } else {
    auto p = std::make_shared<schemas::Schema>(std::move(schema));
    schemasByID_[p->ID] = p;
    schemas_.push_back(p);
  }
  return {};
}

support::Error Schemas::assignMappers(schemas::Schema& schema) {
  // An imported schema comes through here twice, first from importType and then from AddSchema.
  // This check keeps the mappers from changing it a second time.
  if (schema.Mapper) return {};
  std::vector<MapperPtr> list;
  if (auto it = mappers_.find(schema.ID); it != mappers_.end()) list = it->second;
  bool canList = hasGET(schema);
  if (canList) {
    // The default mapper goes in front of the registered ones and the post mapper behind them.
    // FromInternal therefore starts with the default one, and ToInternal ends with it.
    if (DefaultMapper) list.insert(list.begin(), DefaultMapper());
    if (DefaultPostMapper) list.push_back(DefaultPostMapper());
  }
  // The copy must be taken before ModifySchema below, which reads the internal field names from
  // it. Without mappers in the list nothing changes the fields, so no copy is made.
  if (!list.empty()) schema.InternalSchema = std::make_shared<schemas::Schema>(schema.DeepCopy());
  auto mapper = std::make_shared<typeMapper>();
  mapper->Mappers = std::move(list);
  mapper->root = canList;
  if (auto err = mapper->ModifySchema(schema, *this)) return err;
  // Set only after success, so a schema whose mappers failed does not count as finished.
  schema.Mapper = mapper;
  return {};
}

}  // namespace ostrand::schemas
