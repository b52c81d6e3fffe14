// The schema layer: record types (described by their field tables) become Schema descriptions,
// one Field per exported record field, kept in a Schemas collection with mappers that adjust data
// between the internal and the external form. The OpenAPI package turns a schema into a
// validation schema.
//
// Tags read from a field's tag text: "json" (the first comma-separated part is the JSON name),
// "ostrand" (schema options: type, default, nullable, notnullable, required, create, nocreate,
// update, noupdate, writeOnly, codeName, options, validChars, invalidChars, min, max, minLength,
// maxLength) and "mapper" (field mappers: name[=arg|arg...], comma-separated).
//
// Concurrency: the lock guards the by-ID table during adds, removals and locked lookups, and is
// held while mappers' ModifySchema runs (a mapper must not call locked operations of the same
// collection). Everything else is unguarded: a collection is built by one thread, then only read.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostrand/pkg/data/convert/types.h"
#include "ostrand/pkg/data/data.h"
#include "support/error.h"

namespace ostrand::schemas {

using data::convert::Value;
using TypeDesc = data::convert::Type;

struct Field {
  std::string Type;
  Value Default;
  bool Nullable = false;
  bool Create = false;
  bool WriteOnly = false;
  bool Required = false;
  bool Update = false;
  std::optional<int64_t> MinLength;
  std::optional<int64_t> MaxLength;
  std::optional<int64_t> Min;
  std::optional<int64_t> Max;
  std::vector<std::string> Options;
  std::string ValidChars;
  std::string InvalidChars;
  std::string Description;
  std::string CodeName;

  static TypeDesc Describe();
  // The record with its type and member names.
  std::string GoString() const;
};

struct Action {
  std::string Input;
  std::string Output;
  static TypeDesc Describe();
};

struct Schema;
class Schemas;

class Mapper {
 public:
  virtual ~Mapper() = default;
  virtual void FromInternal(data::Object data) = 0;
  virtual support::Error ModifySchema(Schema& schema, Schemas& schemas) = 0;
  virtual support::Error ToInternal(data::Object data) = 0;
};
using MapperPtr = std::shared_ptr<Mapper>;

// A list of mappers that is itself a mapper: FromInternal and ModifySchema run first to last
// (ModifySchema stops at the first error), ToInternal from the last to the first and gathers every
// error.
class Mappers : public Mapper {
 public:
  Mappers() = default;
  explicit Mappers(std::vector<MapperPtr> list) : list(std::move(list)) {}
  void FromInternal(data::Object data) override;
  support::Error ModifySchema(Schema& schema, Schemas& schemas) override;
  support::Error ToInternal(data::Object data) override;
  std::vector<MapperPtr> list;
};

using MapperFactory = std::function<MapperPtr()>;
using FieldMapperFactory = std::function<MapperPtr(const std::string& fieldName, const std::vector<std::string>& args)>;
using SchemasInitFunc = std::function<Schemas&(Schemas&)>;

struct Schema {
  std::string ID;
  std::string Description;
  std::string CodeName;
  std::string CodeNamePlural;
  std::string PkgName;
  std::string PluralName;
  std::vector<std::string> ResourceMethods;
  std::map<std::string, Field> ResourceFields;
  std::map<std::string, Action> ResourceActions;
  std::vector<std::string> CollectionMethods;
  std::map<std::string, Field> CollectionFields;
  std::map<std::string, Action> CollectionActions;
  data::convert::Map Attributes;
  std::shared_ptr<Schema> InternalSchema;  // copy taken before mappers change the schema
  MapperPtr Mapper;                        // the schema's own typeMapper

  static TypeDesc Describe();
  // Fresh maps, a deep copy of the internal schema; the mapper is shared.
  Schema DeepCopy() const;
  // Replaces the named field by what f returns for it; a missing field ends the process.
  void MustCustomizeField(const std::string& name, const std::function<Field(Field)>& f);
};
using SchemaPtr = std::shared_ptr<Schema>;

class Schemas {
 public:
  Schemas() = default;
  Schemas(const Schemas&) = delete;
  Schemas& operator=(const Schemas&) = delete;

  void Lock() { mu_.lock(); }
  bool TryLock() { return mu_.try_lock(); }
  void Unlock() { mu_.unlock(); }

  Schemas& Init(const SchemasInitFunc& f) { return f(*this); }
  // AddSchema of a copy of each schema of the other collection, in order; errors combined.
  support::Error AddSchemas(const Schemas& other);
  Schemas& MustAddSchemas(const Schemas& other);
  support::Error AddSchema(schemas::Schema schema);
  Schemas& MustAddSchema(schemas::Schema schema);
  // Removes the by-ID entry; the ordered list keeps the schema.
  Schemas& RemoveSchema(const schemas::Schema& schema);
  Schemas& AddFieldMapper(const std::string& name, FieldMapperFactory factory);
  Schemas& AddMapper(const std::string& schemaID, MapperPtr mapper);
  // Nothing without mappers; one mapper is added as it is, several as one Mappers.
  Schemas& AddMapperForType(const TypeDesc& type, std::vector<MapperPtr> mappers);
  // Registers name as the schema ID of exactly this type (a pointer type is a type of its own).
  Schemas& TypeName(const std::string& name, const TypeDesc& type);

  // The ordered list of every added schema.
  const std::vector<SchemaPtr>& List() const { return schemas_; }
  // The by-ID table itself.
  std::map<std::string, SchemaPtr>& SchemasByID() { return schemasByID_; }

  SchemaPtr Schema(const std::string& name);
  SchemaPtr SchemaFor(const TypeDesc& type);

  // Imports the record type of t (one pointer level removed), reading the override types' fields
  // after its own.
  support::Result<SchemaPtr> Import(const TypeDesc& t, const std::vector<const TypeDesc*>& overrides = {});
  Schemas& MustImport(const TypeDesc& t, const std::vector<const TypeDesc*>& overrides = {});
  Schemas& MustCustomizeType(const TypeDesc& t, const std::function<void(schemas::Schema&)>& f);
  Schemas& MustImportAndCustomize(const TypeDesc& t, const std::function<void(schemas::Schema&)>& f,
                                  const std::vector<const TypeDesc*>& overrides = {});

  MapperFactory DefaultMapper;
  MapperFactory DefaultPostMapper;

  // Lookup: exact ID, else the first schema whose ID or plural name equals name ignoring case.
  SchemaPtr doSchema(const std::string& name, bool lock);

 private:
  friend std::pair<std::unique_ptr<Schemas>, support::Error> NewSchemas(const std::vector<const Schemas*>& others);

  std::string getTypeName(const TypeDesc& t) const;
  support::Result<SchemaPtr> importType(const TypeDesc& t, const std::vector<const TypeDesc*>& overrides);
  support::Error readFields(schemas::Schema& schema, const TypeDesc& t);
  support::Result<std::string> determineSchemaType(const TypeDesc& t);
  support::Error processFieldsMappers(const TypeDesc& t, const std::string& fieldName, const schemas::Schema& schema,
                                      const data::convert::StructField& field);
  support::Error doAddSchema(schemas::Schema schema);
  support::Error assignMappers(schemas::Schema& schema);

  std::mutex mu_;
  std::map<const TypeDesc*, SchemaPtr> processingTypes_;
  std::map<const TypeDesc*, std::string> typeNames_;
  std::map<std::string, SchemaPtr> schemasByID_;
  std::map<std::string, std::vector<MapperPtr>> mappers_;
  std::map<std::string, SchemaPtr> embedded_;
  std::optional<std::map<std::string, FieldMapperFactory>> fieldMappers_;
  std::vector<SchemaPtr> schemas_;
};

// A new collection holding copies of the schemas of the others; their add errors combined by the
// multi-error rule come back beside the collection.
std::pair<std::unique_ptr<Schemas>, support::Error> NewSchemas(const std::vector<const Schemas*>& others = {});

// The record type behind a type description: a pointer type gives the type it points to.
const TypeDesc& getType(const TypeDesc& t);

}  // namespace ostrand::schemas
