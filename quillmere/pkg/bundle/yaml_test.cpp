/*
 * Checks the YAML writer first piece by piece and then as a whole. The early tests pin number
 * text, the choice of scalar style, the escapes and the key order one at a time. Later ones
 * compare complete documents byte for byte. The round trip loads written text with yaml-cpp, turns
 * it back into JSON through fromNode and compares it with the source. The last test pins the paths
 * and archive names that the bundle helpers build.
 */
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>

#include "quillmere/pkg/bundle/bundle.h"
#include "quillmere/pkg/bundle/yaml.h"

using quillmere::bundle::ScalarStyle;
using support::json::Json;
using support::json::OrderedJson;
namespace u = quillmere::bundle;

// The cases sit on both sides of the switch to exponent form: 999999 and 0.0001 stay plain, 1e6
// and 0.00001 do not. Exponents have at least two digits, and no digit is rounded away: 123456789
// gives 1.23456789e+08, where printf's %g would give 1.23457e+08.
TEST(YAML, FormatFloat) {
  struct {
    double v;
    const char* want;
  } cases[] = {{3, "3"},       {42, "42"},         {0, "0"},          {-2.25, "-2.25"},       {0.1, "0.1"},
               {999999, "999999"}, {1e6, "1e+06"}, {1234567, "1.234567e+06"}, {123456789, "1.23456789e+08"},
               {0.0001, "0.0001"}, {0.00001, "1e-05"}, {1.5e-7, "1.5e-07"}, {1e21, "1e+21"}, {100, "100"},
               {12345.678, "12345.678"}};
  for (const auto& c : cases) EXPECT_EQ(u::FormatFloat(c.v), c.want) << c.v;
}

TEST(YAML, StringStyle) {
  // Two reasons for quotes meet here: text a reader could resolve to null, a boolean, a number, a
  // timestamp or a merge key, and text whose punctuation or edge spaces would be taken as YAML
  // syntax. Forms from YAML 1.1 count too, such as yes, 017 and the base-60 number 1:20.
  const char* quoted[] = {"",     "null", "Null", "~",    "true", "True", "yes",  "on",   "Off",  "y",
                          "N",    "12",   "0",    "-3",   "+1",   "1.5",  ".5",   "1e3",  "0x1F", "0o17",
                          "017",  "08",   "1_000", ".inf", "-.inf", ".nan", "<<",  "1:20", "2024-05-01T09:30:00Z",
                          "2024-5-1", "2024-05-01 10:00:00", "- a", "-",  "---",  "...x", "a: b", "a:",   "# c",
                          "a #b", " lead", "trail ", "tab\there", "*ref", "&a", "!t", "|", ">", "'q", "\"q",
                          "%p", "@a", "`b", "{a", "[a", "]", "}", ",a", "? q", ": x", "\x01"};
  for (const char* s : quoted) EXPECT_EQ(u::StringStyle(s), ScalarStyle::DoubleQuoted) << '"' << s << '"';
  // Near misses of the list above, which must not be quoted. 2024-13-01 and 2023-02-29 are not
  // calendar dates, a:b and a#b lack the space that makes the colon or hash syntax, 0x and 1e lack
  // digits, and inf lacks its leading dot.
  const char* plain[] = {"abc", "v1", "apps/v1", "a:b", "a#b", "-a", "1.2.3", "héllo", "2024-13-01", "2023-02-29",
                         "a b", "key=value", "nullx", "yes please", "0x", "1e", "http://x:80/p?q=1", "a,b", "a[0]",
                         "?a", "10.0.0.1", "e3", "100Mi", "NaN", "inf"};
  for (const char* s : plain) EXPECT_EQ(u::StringStyle(s), ScalarStyle::Plain) << '"' << s << '"';
  EXPECT_EQ(u::StringStyle("a\nb"), ScalarStyle::Literal);
  // With the second argument set, the same two-line text falls back to quotes, so a caller can
  // rule out the block form.
  EXPECT_EQ(u::StringStyle("a\nb", true), ScalarStyle::DoubleQuoted);
  EXPECT_EQ(u::StringStyle("a \nb"), ScalarStyle::DoubleQuoted);  // trailing space on a line
  // A tab rules out the block form as well, even inside a line.
  EXPECT_EQ(u::StringStyle("a\tb\nc"), ScalarStyle::DoubleQuoted);
}

TEST(YAML, DoubleQuotedEscapes) {
  EXPECT_EQ(u::DoubleQuoted(""), "\"\"");
  EXPECT_EQ(u::DoubleQuoted("a\"b\\c\td\x01"), "\"a\\\"b\\\\c\\td\\x01\"");
  // Printable non-ASCII text passes through unchanged, but the byte order mark, three bytes in
  // UTF-8, is written as its code point.
  EXPECT_EQ(u::DoubleQuoted("é\xEF\xBB\xBF"), "\"é\\uFEFF\"");
}

TEST(YAML, KeyOrder) {
  std::vector<std::string> keys = {"b", "a10", "a2", "A", "_x", "1", "kind", "apiVersion", "items", "a02", "metadata"};
  // Runs of digits compare by value, so a2 precedes a10, and of the equal pair a2 and a02 the one
  // without the zero comes first. Plain byte order would give 1, A, _x, a02, a10, a2 instead.
  std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) { return u::KeyLess(a, b); });
  std::vector<std::string> want = {"_x", "1", "A", "a2", "a02", "a10", "apiVersion", "b", "items", "kind", "metadata"};
  EXPECT_EQ(keys, want);
}

TEST(YAML, DocumentForm) {
  Json doc = Json::parse(R"({
    "kind":"List","apiVersion":"v1","metadata":{"resourceVersion":"123"},
    "items":[{"name":"a","count":1234567,"ratio":0.5,"on":true,"none":null,"empty":{},"list":[],
              "args":["x","",["n1","n2"],{"k":"v","k2":"null"}],"script":"line1\nline2\n","text":"a\nb",
              "labels":{"a10":"1","a2":"2"}}]})");
  // The integer count appears in exponent form because numbers go through the float format. The
  // key "on" is quoted because keys follow the same ambiguity rule as values. script ends in a
  // newline and gets the | header, text does not and gets |-, so a reader restores both exactly.
  // List dashes stand at the column of their key.
  const char* want =
      "apiVersion: v1\n"
      "items:\n"
      "- args:\n"
      "  - x\n"
      "  - \"\"\n"
      "  - - n1\n"
      "    - n2\n"
      "  - k: v\n"
      "    k2: \"null\"\n"
      "  count: 1.234567e+06\n"
      "  empty: {}\n"
      "  labels:\n"
      "    a2: \"2\"\n"
      "    a10: \"1\"\n"
      "  list: []\n"
      "  name: a\n"
      "  none: null\n"
      "  \"on\": true\n"
      "  ratio: 0.5\n"
      "  script: |\n"
      "    line1\n"
      "    line2\n"
      "  text: |-\n"
      "    a\n"
      "    b\n"
      "kind: List\n"
      "metadata:\n"
      "  resourceVersion: \"123\"\n";
  EXPECT_EQ(u::ToYAML(doc), want);
  EXPECT_EQ(u::ToYAML(Json::object()), "{}\n");
}

TEST(YAML, MetadataKeepsRecordOrder) {
  u::BundleMeta m{"b1", "0.1.0", "v1.29.3", "uid-1", "2024-05-01T09:30:00Z", "", "desc: here"};
  // Passing false keeps the order in which the record was built; sorted, bundlecreatedat would
  // come first.
  EXPECT_EQ(u::ToYAML(u::BundleMetaToJSON(m), false),
            "bundlename: b1\nbundleversion: 0.1.0\nkubernetesversion: v1.29.3\nprojectnamespaceuuid: uid-1\n"
            "bundlecreatedat: \"2024-05-01T09:30:00Z\"\nissueurl: \"\"\nissuedescription: \"desc: here\"\n");
}

// Reads YAML the way the simulator does: quoted scalars are strings, plain ones resolved.
static Json fromNode(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      Json o = Json::object();
      // Keys are taken as raw text and not resolved, so a key such as true stays a string.
      for (auto it : n) o[it.first.Scalar()] = fromNode(it.second);
      return o;
    }
    case YAML::NodeType::Sequence: {
      Json a = Json::array();
      for (auto it : n) a.push_back(fromNode(it));
      return a;
    }
    case YAML::NodeType::Scalar:
      // yaml-cpp gives the tag "!" to block scalars as well as quoted ones, so multi-line strings
      // also return here.
      if (n.Tag() == "!") return n.Scalar();
      return u::PlainScalarValue(n.Scalar());
    // yaml-cpp loads a plain null as a Null node rather than a scalar, so it ends up here.
    default:
      return nullptr;
  }
}

// Integers come back as floats, as the writer treats every number.
static Json asFloats(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_structured()) {
    Json out = v;
    // Iterating over the copy works for arrays and objects alike, and replacing a value in place
    // leaves the keys alone.
    for (auto it = out.begin(); it != out.end(); ++it) *it = asFloats(*it);
    return out;
  }
  return v;
}

// The same conversion for the read side. With both operands reduced to doubles, the comparison
// does not depend on which number type PlainScalarValue returned.
static Json numbersFromYAML(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_structured()) {
    Json out = v;
    for (auto it = out.begin(); it != out.end(); ++it) *it = numbersFromYAML(*it);
    return out;
  }
  return v;
}

TEST(YAML, RoundTripThroughReader) {
  std::vector<std::string> strings = {"",     "null", "true", "12",   "1.5",   "0x10",  "2024-05-01T09:30:00Z",
                                      "a: b", "- x",  "#c",   " sp",  "sp ",   "a\nb",  "a\n\nb\n",
                                      "\nlead", " lead\nx", "end\n\n", "tab\t", "q\"uote", "back\\slash", "ünï",
                                      "*", "{}", "[]", "~", "1:20", "x #y", "@", "%", "a\r\nb", "\xE2\x80\xA8"};
  Json doc = Json::object();
  Json list = Json::array();
  for (size_t i = 0; i < strings.size(); i++) {
    doc["k" + std::to_string(i)] = strings[i];
    // Each string is tried as a map value, as a key and as a list element, since the style rules
    // can differ by position. The empty string is tried only as a value and an element; its key
    // entry is named "empty".
    doc[strings[i].empty() ? std::string("empty") : strings[i]] = static_cast<int>(i);
    list.push_back(strings[i]);
  }
  doc["list"] = list;
  // Adds a list directly inside a list, a multi-line string two levels down and a number that is
  // written with an exponent.
  doc["nested"] = {{"n", Json::array({Json::array({1, 2}), Json::object({{"a", "b\nc"}})})}, {"big", 1234567}};
  std::string text = u::ToYAML(doc);
  YAML::Node n = YAML::Load(text);
  EXPECT_EQ(numbersFromYAML(fromNode(n)), asFloats(doc)) << text;
}

TEST(Bundle, Paths) {
  EXPECT_EQ(u::ClusterResourceFile("/o/bundle", "apps/v1", "deployments"), "/o/bundle/yamls/cluster/apps/v1/deployments.yaml");
  EXPECT_EQ(u::NamespacedResourceFile("/o/bundle", "default", "v1", "pods"),
            "/o/bundle/yamls/namespaced/default/v1/pods.yaml");
  EXPECT_EQ(u::ContainerLogFile(u::PodLogDir("/b", "ns", "p"), "c", true), "/b/logs/ns/p/c.log.1");
  // The colons of the timestamp become dashes, and the folder name below is the archive name
  // without its extension.
  EXPECT_EQ(u::BundleArchiveName("abc", "2024-05-01T09:30:00Z"), "fieldpack_abc_2024-05-01T09-30-00Z.zip");
  EXPECT_EQ(u::BundleFolderName("fieldpack_abc_2024-05-01T09-30-00Z.zip"), "fieldpack_abc_2024-05-01T09-30-00Z");
  EXPECT_EQ(u::GroupVersionText("", "v1"), "v1");
  EXPECT_EQ(u::GroupVersionText("apps", "v1"), "apps/v1");
}
