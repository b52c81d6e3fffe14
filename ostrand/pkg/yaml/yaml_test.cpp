/*
 * Runs YAML text through ToValue, ToObjects, DecodeDocuments and SplitDocuments and compares
 * values as JSON text, so a case shows type and content together. The scalar cases come first,
 * then streams of objects, the origin of errors, and the bounds on depth, aliases and size.
 * DecodeDocuments is driven directly where a test needs its own scalar and key functions, its own
 * limits or the refused objects of a document. ASSERT checks guard every result that is
 * dereferenced afterwards, since a failed result holds no value.
 */
#include "ostrand/pkg/yaml/yaml.h"

#include <sstream>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "ostrand/pkg/data/convert/convert.h"
#include "ostrand/pkg/yaml/decode.h"

namespace ostrand::yaml {
namespace {

namespace convert = data::convert;

// Dereferences the marshalling result without a check, so v must be a value that has a JSON form.
std::string json(const convert::Value& v) { return *convert::MarshalJSON(v); }

// Each row pairs one document with its JSON. 017 is octal, 1*8+7 = 15. 18446744073709551615 is
// 2^64-1, too large for int64, so it becomes a double and prints rounded. Quotes or !!str keep a
// scalar a string, and keys that are not strings turn into text, so the key yes becomes "true".
TEST(YAMLTest, ScalarsFollowYAML11) {
  struct Case {
    const char* yaml;
    const char* json;
  } cases[] = {
      {"a: yes", R"({"a":true})"},
      {"a: Off", R"({"a":false})"},
      {"a: ~", R"({"a":null})"},
      {"a:", R"({"a":null})"},
      {"a: 0x1F", R"({"a":31})"},
      {"a: 017", R"({"a":15})"},
      {"a: 1_000", R"({"a":1000})"},
      {"a: 2.0", R"({"a":2})"},
      {"a: 2.5", R"({"a":2.5})"},
      {"a: 1e3", R"({"a":1000})"},
      {"a: 18446744073709551615", R"({"a":18446744073709552000})"},
      {"a: '123'", R"({"a":"123"})"},
      {"a: \"yes\"", R"({"a":"yes"})"},
      {"a: !!str 12", R"({"a":"12"})"},
      {"a: 2024-01-02T03:04:05Z", R"({"a":"2024-01-02T03:04:05Z"})"},
      {"a: 1.2.3", R"({"a":"1.2.3"})"},
      {"a: +12", R"({"a":12})"},
      {"yes: 1\n2: b\n1.5: c", R"({"1.5":"c","2":"b","true":1})"},
      {"l: [1, x, {b: null}]", R"({"l":[1,"x",{"b":null}]})"},
      {"a: &x [1, 2]\nb: *x", R"({"a":[1,2],"b":[1,2]})"},
  };
  for (const auto& c : cases) {
    auto v = ToValue(c.yaml);
    ASSERT_TRUE(v.ok()) << c.yaml << ": " << v.error().Text();
    EXPECT_EQ(json(*v), c.json) << c.yaml;
  }
  // The int64 limits are read back as integers: 2^63-1 has no exact double, so a detour through
  // floating point would change it.
  auto big = ToValue("a: 9223372036854775807\nb: -9223372036854775808");
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(*big->As<convert::Map>()->at("a").As<int64_t>(), INT64_MAX);
  EXPECT_EQ(*big->As<convert::Map>()->at("b").As<int64_t>(), INT64_MIN);
  // Infinity has no JSON number, the explicit !!int tag forbids falling back to a string, and the
  // flow list is never closed.
  EXPECT_FALSE(ToValue("a: .inf").ok());
  EXPECT_FALSE(ToValue("a: !!int x").ok());
  EXPECT_FALSE(ToValue("a: [1, 2").ok());
}

TEST(YAMLTest, AliasBombIsRefused) {
  // Ten lists of ten entries, each naming the list before it: a holds 10 scalars, b 100, and j
  // would expand to 10^10 from less than a kilobyte of text.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  // prev trails c by one letter, because an alias can only name an anchor that came earlier in the
  // text.
  for (char c = 'b'; c <= 'j'; c++, prev++) {
    bomb += fmt::format("{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n", c, prev);
  }
  auto v = ToValue(bomb);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Text(), "error converting YAML to JSON: yaml: document expands to too many values (aliases)");
}

TEST(YAMLTest, LongDocumentsWithoutAliasesAreRead) {
  // Larger than the reader's buffer, in block and in flow style: the value bound follows the text
  // read, not the text buffered.
  std::string block = "kind: List\nitems:\n", flow = "{\"kind\": \"List\", \"items\": [";
  // At about 80 bytes an item, the block text grows to roughly 240 KB. Doubled braces are fmt's
  // escape for a literal brace.
  for (int i = 0; i < 3000; i++) {
    block += fmt::format("- kind: ConfigMap\n  metadata: {{name: cm-{0}, labels: {{a: b, c: d}}}}\n  data: {{k: v{0}}}\n", i);
    flow += fmt::format("{0}{{\"kind\": \"ConfigMap\", \"metadata\": {{\"name\": \"cm-{1}\", \"labels\": {{\"a\": \"b\"}}}}}}",
                        i ? ", " : "", i);
  }
  flow += "]}";
  // The stream overload is used for both styles, and each must give one object per list item, with
  // the list itself not counted.
  for (const std::string& text : {block, flow}) {
    std::istringstream in(text);
    auto objs = ToObjects(in);
    ASSERT_TRUE(objs.ok()) << objs.error().Text();
    EXPECT_EQ(objs->size(), 3000u);
  }
}

// The stream holds a list of two pods, an empty document, an empty map and a deployment. Only the
// pods and the deployment yield objects, hence three.
TEST(YAMLTest, ToObjectsSplitsDocumentsAndLists) {
  std::istringstream in(
      "apiVersion: v1\nkind: PodList\nitems:\n- metadata: {name: a}\n- kind: Pod\n  apiVersion: v1\n  metadata: {name: b}\n"
      "--- # next\n"
      "\n"
      "---\n"
      "{}\n"
      "---\n"
      "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: d\n  text: |\n    --- not a separator\n");
  auto objs = ToObjects(in);
  ASSERT_TRUE(objs.ok()) << objs.error().Text();
  ASSERT_EQ(objs->size(), 3u);
  // The first item states neither field: its kind is PodList without the List ending, and its
  // apiVersion is the list's v1.
  EXPECT_EQ((*objs)[0]->GetKind(), "Pod");
  EXPECT_EQ((*objs)[0]->GetAPIVersion(), "v1");
  EXPECT_EQ((*objs)[0]->GetName(), "a");
  EXPECT_EQ((*objs)[1]->GetName(), "b");
  EXPECT_EQ((*objs)[2]->GetKind(), "Deployment");
  // The dashes inside the block scalar are indented, so they stay text; a separator has to start
  // its line.
  EXPECT_EQ(json((*objs)[2]->Object.at("metadata")), R"({"name":"d","text":"--- not a separator\n"})");

  // Empty input is a success with no objects. In the next case the second document is a valid Pod,
  // yet the error in the first one makes the whole call fail.
  EXPECT_TRUE(ToObjects("").value().empty());
  auto missing = ToObjects("ok: 1\n---\nkind: Pod\n");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), R"(Object 'Kind' is missing in '{"ok":1}')");
  // A list item and a top-level document must both be maps; a bare number or a sequence is
  // refused.
  EXPECT_FALSE(ToObjects("kind: List\nitems: [1]\n").ok());
  EXPECT_FALSE(ToObjects("- a\n").ok());
}

TEST(YAMLTest, ReaderErrorsAreToldApartFromObjectErrors) {
  // The reader's own errors are wrapped as conversion errors; an object the reader delivered but
  // that is no object (no kind, a list item that is not a map) keeps its own text.
  struct Case {
    const char* yaml;
    // Expected origin of the error; it decides both the message prefix and the answer of
    // IsYAMLError, which have to agree.
    bool reader;
    // Compared as a prefix only, so the parser's own wording after it may vary.
    const char* text;
  } cases[] = {
      {"a: [1\n", true, "error converting YAML to JSON: yaml: "},
      {"a: *nowhere\n", true, "error converting YAML to JSON: yaml: "},
      {"a: !!int abc\n", true, "error converting YAML to JSON: yaml: cannot decode int `abc` as a int"},
      {"ok: 1\n", false, "Object 'Kind' is missing in '{\"ok\":1}'"},
      {"kind: yaml: not a prefix\n", true, "error converting YAML to JSON: yaml: "},
      {"kind: List\nitems: [1]\n", false, ""},
  };
  for (const auto& c : cases) {
    auto objs = ToObjects(c.yaml);
    ASSERT_FALSE(objs.ok()) << c.yaml;
    EXPECT_EQ(objs.error().Text().starts_with("error converting YAML to JSON: "), c.reader) << objs.error().Text();
    EXPECT_TRUE(objs.error().Text().starts_with(c.text)) << objs.error().Text();
    EXPECT_EQ(IsYAMLError(objs.error()), c.reader) << objs.error().Text();
  }
  // An error of the document callback is never the reader's, whatever its text.
  std::istringstream in("a: 1\n");
  // Both functions return the scalar's text unchanged, so no scalar rule can fail and the callback
  // is the sole source of an error.
  DecodeOptions o;
  o.scalar = [](const std::string&, const std::string& t) -> support::Result<convert::Value> { return convert::Value(t); };
  o.key = [](const std::string&, const std::string& t) -> support::Result<std::string> { return t; };
  // An error returned by the callback ends the read and comes back as it is, without the
  // conversion prefix.
  auto err = DecodeDocuments(in, o, [](DecodedDocument&&) { return support::Error::New("yaml: from the callback"); });
  EXPECT_EQ(err.Text(), "yaml: from the callback");
  EXPECT_FALSE(IsYAMLError(err));
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  // Reserving the full length first avoids repeated reallocation for the 100000-fold inputs.
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; i++) out += s;
  return out;
}

// The nested inputs go far past 400 levels in flow and block style. The alias case is shallow but
// multiplies by ten per line, so f would hold 10^6 scalars.
TEST(DecodeTest, NestingAndAliasesAreBoundedBeforeAnythingRecursesOrGrows) {
  struct Case {
    const char* name;
    std::string yaml;
    const char* error;
  } cases[] = {
      {"flow lists", "a: " + repeat("[", 100000) + repeat("]", 100000), "exceeded max depth of 400"},
      {"flow maps", repeat("{a: ", 100000) + "1" + repeat("}", 100000), "exceeded max depth of 400"},
      {"block lists", repeat("- ", 5000) + "x\n", "exceeded max depth of 400"},
      {"aliases", "a: &a [x,x,x,x,x,x,x,x,x,x]\nb: &b [*a,*a,*a,*a,*a,*a,*a,*a,*a,*a]\nc: &c [*b,*b,*b,*b,*b,*b,*b,*b,*b,*b]\n"
                  "d: &d [*c,*c,*c,*c,*c,*c,*c,*c,*c,*c]\ne: &e [*d,*d,*d,*d,*d,*d,*d,*d,*d,*d]\nf: [*e,*e,*e,*e,*e,*e,*e,*e,*e,*e]\n",
       "too many values"},
  };
  for (const auto& c : cases) {
    auto v = ToValue(c.yaml);
    ASSERT_FALSE(v.ok()) << c.name;
    EXPECT_NE(v.error().Text().find(c.error), std::string::npos) << c.name << ": " << v.error().Text();
    // ToObjects must refuse the same text, so neither entry point gets round the bounds.
    EXPECT_FALSE(ToObjects(c.yaml).ok()) << c.name;
  }
  // Just inside the limit is fine.
  auto deep = ToValue("a: " + repeat("[", 399) + repeat("]", 399));
  // One map and 399 lists make exactly 400 levels, which is still accepted.
  EXPECT_TRUE(deep.ok()) << deep.error().Text();
}

TEST(DecodeTest, AParserThatStopsMakingProgressIsAnError) {
  // On this text the parser repeats one event without end; the read stops with an error.
  const std::string text = ",kind: ConfigMap\napiVersmon: v1\nmetadata: {nNUame:" + repeat("!", 78) +
                           " a, namespace: shop}\ndata:\n  on: yes\n" + std::string("\x01\0\0\0", 4) +
                           " 0x1F\n  o: 075F\n  - aion s}\n";
  // The text contains zero bytes, which is why that piece is built with an explicit length of 4;
  // the size check shows that nothing was cut off at the first zero.
  ASSERT_EQ(text.size(), 197u);
  auto objs = ToObjects(text);
  ASSERT_FALSE(objs.ok());
  EXPECT_NE(objs.error().Text().find("yaml: the parser makes no progress at offset"), std::string::npos) << objs.error().Text();
  EXPECT_FALSE(ToValue(text).ok());
}

// Two limits act differently: an object over maxObjectBytes is dropped and reported while reading
// goes on, but a single value over maxValueBytes ends the read.
TEST(DecodeTest, ObjectsOverTheLimitAreRefusedByNameAndTheRestKept) {
  DecodeOptions o;
  o.scalar = [](const std::string&, const std::string& t) -> support::Result<convert::Value> { return convert::Value(t); };
  o.key = [](const std::string&, const std::string& t) -> support::Result<std::string> { return t; };
  o.maxObjectBytes = 200;
  o.maxValueBytes = 4096;
  // 300 bytes lies between the limits of 200 and 4096, so it makes its object too large without
  // stopping the read.
  std::string big(300, 'x');
  // In the second item the large data comes before metadata and kind, so the reader has to go on
  // collecting the name after the limit is passed. The list's own kind also follows its items.
  std::string text = "apiVersion: v1\nitems:\n"
                     "- kind: ConfigMap\n  metadata: {name: small}\n"
                     "- data: {a: " + big + "}\n  metadata:\n    name: big\n    namespace: shop\n  kind: ConfigMap\n"
                     "- kind: ConfigMap\n  metadata: {name: also-small}\n"
                     "kind: List\n"
                     "---\nkind: Secret\nmetadata: {name: whole}\ndata:\n  k: " + std::string(50, 'y') + "\n  more: " + big + "\n";
  std::vector<DecodedDocument> docs;
  std::istringstream in(text);
  // Returning an empty Error tells the reader to continue with the next document.
  support::Error err = DecodeDocuments(in, o, [&](DecodedDocument&& d) {
    docs.push_back(std::move(d));
    return support::Error();
  });
  // An Error tests true when it holds a failure; refused objects are reported in the document and
  // do not count as one.
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(docs.size(), 2u);
  ASSERT_EQ(docs[0].refused.size(), 1u);
  const RefusedObject& r = docs[0].refused[0];
  // Items are counted from zero, and the line is that of the item's dash. In the value a null
  // keeps the refused item's place, so later items keep their index.
  EXPECT_EQ(r.item, 1u);
  EXPECT_EQ(r.name, "big");
  EXPECT_EQ(r.nameSpace, "shop");
  EXPECT_EQ(r.kind, "ConfigMap");
  EXPECT_EQ(r.line, 5);
  EXPECT_EQ(json(docs[0].value), R"({"apiVersion":"v1","items":[{"kind":"ConfigMap","metadata":{"name":"small"}},null,)"
                                 R"({"kind":"ConfigMap","metadata":{"name":"also-small"}}],"kind":"List"})");
  ASSERT_EQ(docs[1].refused.size(), 1u);
  // A document that is no list is refused as a whole: kDocument stands in place of an item index
  // and the value is null.
  EXPECT_EQ(docs[1].refused[0].item, RefusedObject::kDocument);
  EXPECT_EQ(docs[1].refused[0].name, "whole");
  EXPECT_TRUE(docs[1].value.IsNull());

  // A single value longer than the value limit stops the read at once; what came before is kept.
  std::istringstream huge("kind: A\n---\nkind: B\nmetadata: {name: b}\ndata: " + std::string(1 << 20, 'q') + "\n---\nkind: C\n");
  // The 2^20-byte value exceeds 4096, so A has been delivered, B fails and C is never reached.
  docs.clear();
  err = DecodeDocuments(huge, o, [&](DecodedDocument&& d) {
    docs.push_back(std::move(d));
    return support::Error();
  });
  ASSERT_TRUE(err);
  // The typed error still carries the name and kind read before the oversized value, so a caller
  // can say which object was at fault.
  const auto* p = err.As<ValueTooLarge>();
  ASSERT_NE(p, nullptr) << err.Text();
  EXPECT_EQ(p->object.name, "b");
  EXPECT_EQ(p->object.kind, "B");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(json(docs[0].value), R"({"kind":"A"})");
}

TEST(YAMLTest, SplitDocuments) {
  // A separator may have trailing blanks, but "---x" is ordinary text. The separator lines belong
  // to no document, while the line break before them stays with the document it ends.
  auto docs = SplitDocuments("a\n---\nb\n---x\n--- \nc");
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0], "a\n");
  EXPECT_EQ(docs[1], "b\n---x\n");
  EXPECT_EQ(docs[2], "c");
}

}  // namespace
}  // namespace ostrand::yaml
