/*
 * Checks how described record types become schemas, and how schemas become OpenAPI properties. The
 * fixture structs carry a field table with json, ostrand and mapper tags. Import reads that table
 * into a registry made by NewSchemas, and ToOpenAPI then reads the registry, so a schema has to be
 * imported before it is converted. Expected OpenAPI results are compared as exact JSON text, which
 * makes key order and omitted keys part of the checks. Later tests cover import errors, registry
 * lookups, the order in which mappers run, and copying.
 */
#include "ostrand/pkg/schemas/schemas.h"

#include <gtest/gtest.h>

#include "ostrand/pkg/data/convert/convert.h"
#include "ostrand/pkg/schemas/definition/definition.h"
#include "ostrand/pkg/schemas/openapi/openapi.h"
#include "ostrand/pkg/unstructured/meta.h"

namespace ostrand::schemas {
namespace {

namespace convert = data::convert;
using convert::Record;
using convert::TypeOf;
using openapi::JSONSchemaProps;

// The last path segment serves as the package name in error texts, so a type registered under this
// path is reported as "test.Signed8".
constexpr char kPkg[] = "ostrand/pkg/schemas/test";

// A failed encoding is recorded as a test failure and gives an empty string, so the caller's
// comparison fails as well instead of reading an absent result.
std::string json(const JSONSchemaProps& p) {
  auto text = convert::MarshalRecord(p);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : "";
}

// Covers the naming and type rules of the importer. Without a json tag the schema name comes from
// the member name, with initialisms lowered as a unit: UserID becomes "userId" and ID becomes
// "id".
struct Plain {
  std::string UserID;
  std::string ID;
  // The lower-case first letter keeps this member out of the schema, although it is in the table
  // with an empty tag.
  std::string hidden;
  std::string Dropped;
  std::string Named;
  int64_t Count = 0;
  std::optional<int64_t> Maybe;
  std::vector<uint8_t> Bytes;
  std::map<std::string, convert::Value> Anything;
  std::map<std::string, std::string> Labels;
  // This has an ordinary json name, yet the importer leaves "links" out: the name list in the test
  // below does not contain it.
  std::string Links;
  static convert::Type Describe() {
    return Record<Plain>("Plain", kPkg, {
        OSTRAND_FIELD(Plain, UserID, ""),
        OSTRAND_FIELD(Plain, ID, ""),
        OSTRAND_FIELD(Plain, hidden, ""),
        OSTRAND_FIELD(Plain, Dropped, R"(json:"-")"),
        OSTRAND_FIELD(Plain, Named, R"(json:"named,omitempty")"),
        OSTRAND_FIELD(Plain, Count, R"(json:"count" ostrand:"default=5,required")"),
        OSTRAND_FIELD(Plain, Maybe, R"(json:"maybe")"),
        OSTRAND_FIELD(Plain, Bytes, R"(json:"bytes")"),
        OSTRAND_FIELD(Plain, Anything, R"(json:"anything")"),
        OSTRAND_FIELD(Plain, Labels, R"(json:"labels")"),
        OSTRAND_FIELD(Plain, Links, R"(json:"links")"),
    });
  }
};

// Follows one record from its table to schema fields and on to OpenAPI, so that a change in either
// stage shows up against the same input.
TEST(SchemasTest, ImportReadsTheFieldTable) {
  auto [s, err] = NewSchemas();
  ASSERT_FALSE(err);
  auto schema = s->Import(TypeOf<Plain>());
  ASSERT_TRUE(schema.ok()) << schema.error().Text();
  const auto& f = (*schema)->ResourceFields;
  EXPECT_EQ((*schema)->ID, "plain");
  EXPECT_EQ((*schema)->CodeName, "Plain");
  EXPECT_EQ((*schema)->PluralName, "plains");
  EXPECT_EQ((*schema)->PkgName, kPkg);
  // The exact list also proves what is absent: "hidden", the field tagged "-" and "links". The
  // names are expected in sorted order.
  std::vector<std::string> names;
  for (const auto& [n, _] : f) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"anything", "bytes", "count", "id", "labels", "maybe", "named", "userId"}));
  EXPECT_EQ(f.at("userId").CodeName, "UserID");
  EXPECT_EQ(f.at("count").Type, "int");
  // The tag text "5" has to be converted to the field's own type; a default left as the string "5"
  // would not compare equal.
  EXPECT_EQ(f.at("count").Default, convert::Value(int64_t{5}));
  EXPECT_TRUE(f.at("count").Required);
  EXPECT_FALSE(f.at("count").Nullable);
  // The optional wrapper is what makes this integer nullable; the bare int64_t of "count" is not.
  EXPECT_TRUE(f.at("maybe").Nullable);
  // Both flags are on when no tag mentions them; the nocreate and noupdate tags in Enums turn them
  // off.
  EXPECT_TRUE(f.at("maybe").Create && f.at("maybe").Update);
  EXPECT_EQ(f.at("bytes").Type, "base64");
  EXPECT_EQ(f.at("anything").Type, "map[json]");
  EXPECT_EQ(f.at("labels").Type, "map[string]");

  auto props = openapi::ToOpenAPI("plain", *s);
  ASSERT_TRUE(props.ok()) << props.error().Text();
  EXPECT_EQ(json(props->Properties.at("bytes")), R"({"type":"string","nullable":true})");
  // Values of free JSON type have no schema to list, so the object is marked to keep unknown
  // fields. The string map below names its value type under additionalProperties instead.
  EXPECT_EQ(json(props->Properties.at("anything")), R"({"type":"object","nullable":true,"x-kubernetes-preserve-unknown-fields":true})");
  EXPECT_EQ(json(props->Properties.at("labels")),
            R"({"type":"object","additionalProperties":{"type":"string","nullable":true},"nullable":true})");
  // Being required is not visible on the property itself. It appears as the name "count" in the
  // parent's Required list, checked below.
  EXPECT_EQ(json(props->Properties.at("count")), R"({"type":"integer","default":5})");
  EXPECT_EQ(json(props->Properties.at("maybe")), R"({"type":"integer","nullable":true})");
  EXPECT_EQ(props->Required, std::vector<std::string>{"count"});
}

// A record that contains itself through a list, which would expand without end if the converter
// followed the reference each time.
struct Tree {
  std::string Name;
  std::vector<Tree> Children;
  static convert::Type Describe() {
    return Record<Tree>("Tree", kPkg, {
        OSTRAND_FIELD(Tree, Name, R"(json:"name")"),
        OSTRAND_FIELD(Tree, Children, R"(json:"children")"),
    });
  }
};

// The converter expands Tree once. When it meets Tree again as the item type of "children", it
// writes an object with no properties, which ends the recursion.
TEST(SchemasTest, RecursiveRecordEndsInABareObject) {
  auto props = openapi::ToOpenAPIFromStruct(TypeOf<Tree>());
  ASSERT_TRUE(props.ok()) << props.error().Text();
  EXPECT_EQ(json(*props),
            R"({"type":"object","properties":{"children":{"type":"array","items":{"type":"object"},"nullable":true},)"
            R"("name":{"type":"string","nullable":true}}})");
}

// Exercises the constraint tags. Plain and Typed have the same options, but Typed also forces its
// type to string; the doubled comma in its tag shows that an empty tag item is accepted.
struct Enums {
  std::string Plain;
  std::string Typed;
  std::string Chars;
  int64_t Bounded = 0;
  static convert::Type Describe() {
    return Record<Enums>("Enums", kPkg, {
        OSTRAND_FIELD(Enums, Plain, R"(json:"plain" ostrand:"options=a|b c")"),
        OSTRAND_FIELD(Enums, Typed, R"(json:"typed" ostrand:"type=string,,options=a|b c")"),
        OSTRAND_FIELD(Enums, Chars, R"(json:"chars" ostrand:"invalidChars=/,validChars=a-z,minLength=1,maxLength=9")"),
        OSTRAND_FIELD(Enums, Bounded, R"(json:"bounded" ostrand:"min=-1,max=10,nocreate,noupdate,nullable,writeOnly")"),
    });
  }
};

// Compares constraints in two places: as stored on the schema field, and as they appear in
// OpenAPI, where some take another form or are absent.
TEST(SchemasTest, OptionsTagAndOpenAPI) {
  auto [s, err] = NewSchemas();
  auto schema = s->Import(TypeOf<Enums>());
  ASSERT_TRUE(schema.ok()) << schema.error().Text();
  const auto& f = (*schema)->ResourceFields;
  // Both the bar and the space separate options, so "a|b c" gives three values, not two.
  EXPECT_EQ(f.at("plain").Options, (std::vector<std::string>{"a", "b", "c"}));
  // Options without an explicit type turn a string field into an enum; the explicit type=string of
  // "typed" wins over that.
  EXPECT_EQ(f.at("plain").Type, "enum");
  EXPECT_EQ(f.at("typed").Type, "string");
  EXPECT_FALSE(f.at("bounded").Create);
  EXPECT_FALSE(f.at("bounded").Update);
  EXPECT_TRUE(f.at("bounded").WriteOnly);
  // The text form follows Go syntax, but set pointers show the number they point to, as in
  // (*int64)(-1), so the output does not vary with memory addresses.
  EXPECT_EQ(f.at("bounded").GoString(),
            "schemas.Field{Type:\"int\", Default:interface {}(nil), Nullable:true, Create:false, WriteOnly:true, "
            "Required:false, Update:false, MinLength:(*int64)(nil), MaxLength:(*int64)(nil), Min:(*int64)(-1), "
            "Max:(*int64)(10), Options:[]string(nil), ValidChars:\"\", InvalidChars:\"\", Description:\"\", "
            "CodeName:\"Bounded\"}");

  auto props = openapi::ToOpenAPI("enums", *s);
  ASSERT_TRUE(props.ok()) << props.error().Text();
  // A field of type enum comes out as a plain string without its options. The string field with
  // options, checked next, lists them and gains an empty string as a further permitted value.
  EXPECT_EQ(json(props->Properties.at("plain")), R"({"type":"string","nullable":true})");
  EXPECT_EQ(json(props->Properties.at("typed")), R"({"type":"string","enum":["a","b","c",""],"nullable":true})");
  // validChars=a-z is wrapped into the anchored pattern ^[a-z]*$, while invalidChars=/ leaves no
  // trace in the output.
  EXPECT_EQ(json(props->Properties.at("chars")), R"({"type":"string","maxLength":9,"minLength":1,"pattern":"^[a-z]*$","nullable":true})");
  EXPECT_EQ(json(props->Properties.at("bounded")), R"({"type":"integer","maximum":10,"minimum":-1,"nullable":true})");
}

// The bound "1x" starts with a digit but is not a whole number, so the import has to fail rather
// than take the leading 1.
struct BadMin {
  int64_t Size = 0;
  static convert::Type Describe() { return Record<BadMin>("BadMin", kPkg, {OSTRAND_FIELD(BadMin, Size, R"(ostrand:"min=1x")")}); }
};
struct BadKey {
  int64_t Size = 0;
  static convert::Type Describe() { return Record<BadKey>("BadKey", kPkg, {OSTRAND_FIELD(BadKey, Size, R"(ostrand:"bogus=1")")}); }
};
// An eight-bit signed integer has no schema type, in contrast to the unsigned byte below.
struct Signed8 {
  int8_t Small = 0;
  static convert::Type Describe() { return Record<Signed8>("Signed8", kPkg, {OSTRAND_FIELD(Signed8, Small, "")}); }
};
// A lone byte imports as type "byte", whereas a vector of bytes, as in Plain, becomes "base64".
struct OneByte {
  uint8_t B = 0;
  static convert::Type Describe() { return Record<OneByte>("OneByte", kPkg, {OSTRAND_FIELD(OneByte, B, "")}); }
};
// The default is parsed as the integer type of the field. The resulting error is the bare parse
// message, without the field name that a bad "min" gets.
struct BadDefault {
  int64_t N = 0;
  static convert::Type Describe() { return Record<BadDefault>("BadDefault", kPkg, {OSTRAND_FIELD(BadDefault, N, R"(ostrand:"default=x")")}); }
};
// Names two field mappers in one tag, so the test can register the first and leave the second
// unresolved.
struct Mapped {
  std::string Name;
  static convert::Type Describe() { return Record<Mapped>("Mapped", kPkg, {OSTRAND_FIELD(Mapped, Name, R"(mapper:"known,unknown=a|b")")}); }
};

// The table holds types whose import must fail. The rest of the test covers failures that come
// later, in conversion or in finding a field mapper.
TEST(SchemasTest, ImportErrors) {
  struct Case {
    const convert::Type& type;
    std::string want;
  } cases[] = {
      {TypeOf<BadMin>(), "invalid number on field Size: strconv.ParseInt: parsing \"1x\": invalid syntax"},
      {TypeOf<BadKey>(), "invalid tag bogus on field Size"},
      {TypeOf<Signed8>(), "failed inspecting type test.Signed8, field Small: unknown type kind int8"},
      {TypeOf<BadDefault>(), "strconv.ParseInt: parsing \"x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    // A fresh registry for each case keeps the check for an empty list independent of the cases
    // before it.
    auto [s, err] = NewSchemas();
    auto r = s->Import(c.type);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_TRUE(s->List().empty());  // the failed schema is not added
  }
  auto [s, err] = NewSchemas();
  auto r = s->Import(TypeOf<OneByte>());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->ResourceFields.at("b").Type, "byte");
  // Importing a "byte" field succeeds, but conversion looks for a schema of that name and finds
  // none. The message for a missing root schema, checked next, differs by a colon.
  EXPECT_EQ(openapi::ToOpenAPI("oneByte", *s).error().Text(), "failed to find schema byte");
  EXPECT_EQ(openapi::ToOpenAPI("missing", *s).error().Text(), "failed to find schema: missing");

  // Counts how often the factory of the registered mapper runs, to show how far the import got
  // before it failed.
  int made = 0;
  s->AddFieldMapper("known", [&](const std::string&, const std::vector<std::string>&) {
    made++;
    return std::make_shared<Mappers>();
  });
  r = s->Import(TypeOf<Mapped>());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "failed to find field mapper [unknown] for type [test.Mapped]");
  // The mapper names are resolved in tag order: "known" is built once, then "unknown" stops the
  // import.
  EXPECT_EQ(made, 1);
}

// Covers the registry itself: names derived from the ID, replacement, lookup, removal, copying and
// custom type names.
TEST(SchemasTest, AddRemoveAndLookup) {
  auto [s, err] = NewSchemas();
  Schema a;
  a.ID = "nodeConfig";
  a.Description = "first";
  ASSERT_FALSE(s->AddSchema(a));
  // With just an ID given, the other names are derived: nodeConfig gives the plural nodeConfigs
  // and the code names NodeConfig and NodeConfigs.
  EXPECT_EQ(s->List().front()->PluralName, "nodeConfigs");
  EXPECT_EQ(s->List().front()->CodeName, "NodeConfig");
  EXPECT_EQ(s->List().front()->CodeNamePlural, "NodeConfigs");
  a.Description = "second";
  // Adding the same ID again replaces the stored schema in place, so the list stays at one entry
  // and shows the new description.
  ASSERT_FALSE(s->AddSchema(a));
  EXPECT_EQ(s->List().size(), 1u);
  EXPECT_EQ(s->List().front()->Description, "second");
  // Lookup ignores case and accepts the plural form as well as the ID.
  EXPECT_EQ(s->Schema("NODECONFIGS")->ID, "nodeConfig");
  s->RemoveSchema(a);
  EXPECT_EQ(s->SchemasByID().count("nodeConfig"), 0u);
  ASSERT_NE(s->Schema("nodeConfig"), nullptr);  // still found through the ordered list
  // An rfind from position 0 that returns 0 is a starts-with test, because the message goes on
  // after this prefix.
  EXPECT_EQ(s->AddSchema(Schema{}).Text().rfind("ID is not set on schema: ", 0), 0u);

  // A registry built from others takes over their listed schemas as objects of its own, hence the
  // different pointers. The removed schema is still in the list, so it is copied too.
  auto [copy, copyErr] = NewSchemas({s.get()});
  EXPECT_FALSE(copyErr);
  EXPECT_EQ(copy->List().size(), 1u);
  EXPECT_NE(copy->List().front(), s->List().front());

  // The custom name has to be set before the import, since the ID is fixed then; without it Tree
  // would be called "tree".
  s->TypeName("custom", TypeOf<Tree>());
  auto t = s->Import(TypeOf<std::shared_ptr<Tree>>());  // one pointer level is removed
  ASSERT_TRUE(t.ok());
  EXPECT_EQ((*t)->ID, "custom");
  EXPECT_EQ(s->SchemaFor(TypeOf<Tree>())->ID, "custom");
}

// Records calls so that the order of mappers shows.
struct Recorder : Mapper {
  // The log is borrowed, not owned, and has to outlive the registry that holds this mapper. The
  // fail flag affects ToInternal alone.
  Recorder(std::string name, std::vector<std::string>* log, bool fail = false) : name(std::move(name)), log(log), fail(fail) {}
  // The object is passed by value but refers to the caller's map, so the key set here can be seen
  // in the test data afterwards.
  void FromInternal(data::Object d) override {
    log->push_back("from " + name);
    d.Set(name, convert::Value(true));
  }
  support::Error ModifySchema(Schema& schema, Schemas&) override {
    log->push_back("modify " + name + " " + schema.ID);
    return {};
  }
  support::Error ToInternal(data::Object) override {
    log->push_back("to " + name);
    return fail ? support::Error::New(name + " failed") : support::Error();
  }
  std::string name;
  std::vector<std::string>* log;
  bool fail;
};

struct Leaf {
  std::string Value;
  static convert::Type Describe() { return Record<Leaf>("Leaf", kPkg, {OSTRAND_FIELD(Leaf, Value, R"(json:"value")")}); }
};
// Reaches Leaf in three ways, directly, in a list and in a map, so nested mappers have to handle
// each shape. The two embedded metadata records test how the importer treats platform objects.
struct Holder {
  unstructured::TypeMeta TypeMeta;
  unstructured::ObjectMeta ObjectMeta;
  Leaf One;
  std::vector<Leaf> Many;
  std::map<std::string, Leaf> ByName;
  static convert::Type Describe() {
    return Record<Holder>("Holder", kPkg, {
        OSTRAND_EMBED(Holder, TypeMeta, R"(json:",inline")"),
        OSTRAND_EMBED(Holder, ObjectMeta, R"(json:"metadata,omitempty")"),
        OSTRAND_FIELD(Holder, One, R"(json:"one")"),
        OSTRAND_FIELD(Holder, Many, R"(json:"many")"),
        OSTRAND_FIELD(Holder, ByName, R"(json:"byName")"),
    });
  }
};

// Checks the order in which mappers run in both directions, and that one failing mapper does not
// stop the others.
TEST(SchemasTest, MappersRunOnNestedData) {
  std::vector<std::string> log;
  auto [s, err] = NewSchemas();
  // Registered by schema ID, while the two Holder mappers below are registered by type. All three
  // must be in place before Import, which assembles the mapper chain.
  s->AddMapper("leaf", std::make_shared<Recorder>("leaf", &log, true));
  s->AddMapperForType(TypeOf<Holder>(), {std::make_shared<Recorder>("h1", &log), std::make_shared<Recorder>("h2", &log, true)});
  // These are factories, not mappers, and they write to the local log, so the log has to live as
  // long as the registry uses them.
  s->DefaultMapper = [&] { return std::make_shared<Recorder>("default", &log); };
  s->DefaultPostMapper = [&] { return std::make_shared<Recorder>("post", &log); };
  auto h = s->Import(TypeOf<Holder>());
  ASSERT_TRUE(h.ok()) << h.error().Text();
  EXPECT_EQ((*h)->CollectionMethods, (std::vector<std::string>{"GET", "POST"}));
  EXPECT_EQ((*h)->ResourceMethods, (std::vector<std::string>{"GET", "PUT", "DELETE"}));
  // Neither the metadata object nor the inlined kind becomes a resource field of the holder.
  EXPECT_EQ((*h)->ResourceFields.count("metadata") + (*h)->ResourceFields.count("kind"), 0u);
  ASSERT_NE((*h)->InternalSchema, nullptr);
  // Leaf comes first because Holder's fields need its schema. For Holder the order is default, the
  // type's own mappers as registered, then post.
  EXPECT_EQ(log, (std::vector<std::string>{"modify leaf leaf", "modify default holder", "modify h1 holder",
                                           "modify h2 holder", "modify post holder"}));
  ASSERT_NE(s->Schema("objectMeta"), nullptr);  // imported through the metadata field
  EXPECT_EQ(s->Schema("leaf")->InternalSchema != nullptr, true);

  convert::Map data{{"one", convert::Map{}},
                    {"many", convert::List{convert::Map{}, convert::Value(1), convert::Map{}}},
                    {"byName", convert::Map{{"x", convert::Map{}}}}};
  // Drops the "modify" entries of the import, so that the next comparison sees the data calls
  // alone.
  log.clear();
  (*h)->Mapper->FromInternal(data::Object(data));
  // The number inside "many" is no map: its mapper still runs, on an absent map.
  EXPECT_EQ(log, (std::vector<std::string>{"from leaf", "from leaf", "from leaf", "from leaf", "from leaf", "from default",
                                           "from h1", "from h2", "from post"}));
  // The nested mapper wrote into the caller's own data, not into a copy.
  EXPECT_TRUE(data::Object(data).Bool({"one", "leaf"}));
  log.clear();
  auto toErr = (*h)->Mapper->ToInternal(data::Object(data));
  // The way back is the mirror image: post first, the nested leaves last. The five leaf calls are
  // one for "one", three for "many" and one for "byName".
  EXPECT_EQ(log, (std::vector<std::string>{"to post", "to h2", "to h1", "to default", "to leaf", "to leaf", "to leaf",
                                           "to leaf", "to leaf"}));
  // The failure of h2 does not end the run. The errors are joined in call order: one from h2 and
  // five from the leaves.
  EXPECT_EQ(toErr.Text(), "h2 failed, leaf failed, leaf failed, leaf failed, leaf failed, leaf failed");
}

// The internal schema sits behind a shared pointer, so a plain member copy would let the change to
// b reach a; DeepCopy has to clone it.
TEST(SchemasTest, DeepCopySharesNoMaps) {
  Schema a;
  a.ID = "a";
  a.ResourceFields["f"].Type = "string";
  a.InternalSchema = std::make_shared<Schema>();
  Schema b = a.DeepCopy();
  b.ResourceFields["f"].Type = "int";
  b.InternalSchema->ID = "changed";
  EXPECT_EQ(a.ResourceFields["f"].Type, "string");
  EXPECT_EQ(a.InternalSchema->ID, "");
  // The callback gets the field by value and returns the new version, which is then stored in the
  // schema.
  a.MustCustomizeField("f", [](Field f) {
    f.Description = "d";
    return f;
  });
  EXPECT_EQ(a.ResourceFields["f"].Description, "d");
  // The exit happens in a child process, so the test itself goes on; both the status and the text
  // on stderr are compared.
  EXPECT_EXIT(a.MustCustomizeField("g", [](Field f) { return f; }), testing::ExitedWithCode(1), "Failed to find field g on schema a");
  auto [s, err] = NewSchemas();
  // Import accepts a pointer type and strips one level, but MustImport refuses it and exits.
  EXPECT_EXIT(s->MustImport(TypeOf<std::shared_ptr<Tree>>()), testing::ExitedWithCode(1), "obj cannot be a pointer");
  // Customizing a type does not import it first, so an empty registry fails on the derived ID
  // "tree".
  EXPECT_EXIT(s->MustCustomizeType(TypeOf<Tree>(), [](Schema&) {}), testing::ExitedWithCode(1), "Failed to find schema tree");
}

// Just the outermost brackets are removed, so map[array[x]] gives array[x]. Text with nothing
// before the bracket, or without a closing one, comes back unchanged, while empty brackets give an
// empty string.
TEST(DefinitionTest, SubType) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"array[foo]", "foo"}, {"map[array[x]]", "array[x]"}, {"[x]", "[x]"}, {"x[", "x["}, {"plain", "plain"}, {"a[]", ""}};
  for (const auto& c : cases) EXPECT_EQ(definition::SubType(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace ostrand::schemas
