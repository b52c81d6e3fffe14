/*
 * Checks the conversions, the JSON reader and writer and the record tables against exact texts,
 * error messages included, so a change of wording breaks a test as surely as a change of value.
 * Many checks loop over a table of cases and stream the input or expected text to identify a
 * failing row. Inner and Outer describe their fields once and serve the encoding, decoding and map
 * tests.
 */
#include "ostrand/pkg/data/convert/convert.h"

#include <gtest/gtest.h>

namespace ostrand::data::convert {
namespace {

using namespace std::chrono;

// The offset changes only how the time prints, not the instant: 1700000000 gives 22:13:20Z, and
// 23:13:20+01:00 with an offset of 3600.
Time at(int64_t unixSeconds, int offset = 0) { return Time{sys_time<nanoseconds>(seconds(unixSeconds)), offset}; }

TEST(ConvertTest, ToString) {
  struct Case {
    Value in;
    std::string want;
  } cases[] = {
      {Value(List{}), ""},
      {Value(), ""},
      {Value("   "), ""},
      {Value(List{Value("  a "), Value("b")}), "a"},
      {Value(at(1700000000)), "2023-11-14T22:13:20Z"},
      {Value(at(1700000000, 3600)), "2023-11-14T23:13:20+01:00"},
      {Value(at(1700000000, -5400)), "2023-11-14T20:43:20-01:30"},
      {Value(2.5), "2.5"},
      {Value(1234567.0), "1.234567e+06"},
      {Value(int64_t{-42}), "-42"},
      {Value(true), "true"},
      {Value(Number{"1e3"}), "1e3"},
      {Value(List{Value(List{Value(1), Value("x")})}), "[1 x]"},
      {Value(Map{{"b", Value(1)}, {"a", Value("x")}}), "map[a:x b:1]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToString(c.in), c.want) << c.want;
  }
  EXPECT_EQ(ToStringNoTrim(Value(" a ")), " a ");
}

// Only words count as true, in any letter case and with spaces around them; "1" and "on" do not.
TEST(ConvertTest, ToBool) {
  for (const char* yes : {"YES", "Y", "t", "True", " yes "}) EXPECT_TRUE(ToBool(Value(yes))) << yes;
  for (const char* no : {"1", "on", "", "false", "n"}) EXPECT_FALSE(ToBool(Value(no))) << no;
  EXPECT_TRUE(ToBool(Value(true)));
  EXPECT_TRUE(ToBool(Value(List{Value("y"), Value("n")})));
  EXPECT_FALSE(ToBool(Value(List{})));
  EXPECT_FALSE(ToBool(Value()));
}

TEST(ConvertTest, ToNumber) {
  // Fractions are cut towards zero on both sides, so -3.9 gives -3 and not -4. INT64_MAX comes as
  // Number text because a double would round it up to 2^63, which is out of range.
  struct Case {
    Value in;
    int64_t want;
  } ok[] = {
      {Value(3.9), 3},
      {Value(-3.9), -3},
      {Value(Number{"1e3"}), 1000},
      {Value(Number{"-17"}), -17},
      {Value(int64_t{7}), 7},
      {Value("  12 "), 12},
      {Value(List{Value("5"), Value("x")}), 5},
      {Value(Number{"9223372036854775807"}), INT64_MAX},
  };
  for (const auto& c : ok) {
    auto r = ToNumber(c.in);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(*r, c.want);
  }
  // The prefix shows which step refused the input: strings end in ParseInt, a Number that is not
  // an integer goes on to ParseFloat, and the last step checks the range. So 1e400 already fails
  // as a float, while NaN gets through ParseFloat and fails after it.
  struct Bad {
    Value in;
    std::string text;
  } bad[] = {
      {Value("12abc"), "strconv.ParseInt: parsing \"12abc\": invalid syntax"},
      {Value(""), "strconv.ParseInt: parsing \"\": invalid syntax"},
      {Value("99999999999999999999"), "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
      {Value(Number{"abc"}), "strconv.ParseFloat: parsing \"abc\": invalid syntax"},
      // Out of the 64-bit range: an error, not an undefined conversion.
      {Value(1e30), "cannot convert 1e+30 to int64: value out of range"},
      {Value(Number{"12345678901234567890"}), "cannot convert 1.2345678901234567e+19 to int64: value out of range"},
      {Value(Number{"1e400"}), "strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {Value(Number{"NaN"}), "cannot convert NaN to int64: value out of range"},
  };
  for (const auto& c : bad) {
    auto r = ToNumber(c.in);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Text(), c.text);
  }
}

TEST(ConvertTest, ToFloat) {
  auto r = ToFloat(Value("7"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 7.0);
  r = ToFloat(Value(Number{"12345678901234567890"}));  // beyond int64: parsed as a float
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_DOUBLE_EQ(*r, 1.2345678901234567e19);
  r = ToFloat(Value(Number{"2.25"}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 2.25);
  EXPECT_EQ(ToFloat(Value("x1")).error().Text(), "strconv.ParseFloat: parsing \"x1\": invalid syntax");
  // The space is trimmed before parsing, so the message quotes an empty text.
  EXPECT_EQ(ToFloat(Value(" ")).error().Text(), "strconv.ParseFloat: parsing \"\": invalid syntax");
}

TEST(ConvertTest, ToStringSlice) {
  EXPECT_EQ(ToStringSlice(Value("a")), std::vector<std::string>{"a"});
  EXPECT_EQ(ToStringSlice(Value(int64_t{3})), std::nullopt);
  EXPECT_EQ(ToStringSlice(Value(List{Value(" a"), Value(int64_t{2})})), (std::vector<std::string>{"a", "2"}));
  EXPECT_EQ(ToStringSlice(Value()), std::nullopt);
}

TEST(ConvertTest, CaseChanges) {
  // In "DNSName" the last capital of the run starts the next word and stays; "ID" is a run up to
  // the end and is lowered whole. In "FooID" the run is just F, so the later capitals stay.
  struct Case {
    std::string in, capitalized, lowerTitle;
  } cases[] = {
      {"a", "A", "a"},
      {"", "", ""},
      {"nodeConfig", "NodeConfig", "nodeConfig"},
      {"NodeConfig", "NodeConfig", "nodeConfig"},
      {"DNSName", "DNSName", "dnsName"},
      {"ID", "ID", "id"},
      {"UUID", "UUID", "uuid"},
      {"FooID", "FooID", "fooID"},
      {"X", "X", "x"},
      {"ab", "Ab", "ab"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Capitalize(c.in), c.capitalized) << c.in;
    EXPECT_EQ(LowerTitle(c.in), c.lowerTitle) << c.in;
  }
}

TEST(ValueTest, ParseAndMarshalKeepNumbers) {
  const char* doc = R"({"big":123456789012345678901234567890,"f":1.10,"i":1234567,"e":1e3,"s":"a<b","n":null,"l":[true,{}]})";
  auto v = ParseJSON(doc, NumberMode::Text);
  ASSERT_TRUE(v.ok()) << v.error().Text();
  auto out = MarshalJSON(*v);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out,
            R"({"big":123456789012345678901234567890,"e":1e3,"f":1.10,"i":1234567,"l":[true,{}],"n":null,"s":"a\u003cb"})");

  // 18446744073709551615 is 2^64 - 1, beyond int64, and so becomes a double in native mode.
  auto native = ParseJSON(R"({"i":5,"u":18446744073709551615,"f":1.5})", NumberMode::Native);
  ASSERT_TRUE(native.ok());
  const Map& m = *native->As<Map>();
  EXPECT_EQ(*m.at("i").As<int64_t>(), 5);
  EXPECT_EQ(*m.at("f").As<double>(), 1.5);
  EXPECT_TRUE(m.at("u").Is<double>());
}

TEST(ValueTest, ParseErrorsAndLimits) {
  EXPECT_FALSE(ParseJSON("{", NumberMode::Text).ok());
  EXPECT_FALSE(ParseJSON("[1,]", NumberMode::Text).ok());
  // One bracket over the limit must fail and exactly the limit must pass. The message below spells
  // out 1000, so it has to change along with kMaxJSONDepth.
  std::string deep(kMaxJSONDepth + 1, '[');
  deep += std::string(kMaxJSONDepth + 1, ']');
  auto r = ParseJSON(deep, NumberMode::Text);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "json: exceeded max depth of 1000");
  EXPECT_TRUE(ParseJSON(std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']'), NumberMode::Text).ok());
}

TEST(ValueTest, MarshalEdges) {
  // Invalid UTF-8 never throws: it becomes U+FFFD.
  auto r = MarshalJSON(Value(std::string("a\xff\xfe")));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "\"a\xEF\xBF\xBD\xEF\xBF\xBD\"");
  EXPECT_FALSE(MarshalJSON(Value(std::nan(""))).ok());
  EXPECT_EQ(MarshalJSON(Value(Number{"01"})).error().Text(), "json: invalid number literal \"01\"");
  // The rows sit on both sides of the switch to exponents: 0.000001 and 1e20 are written out, 1e-7
  // and 1e21 are not.
  struct Case {
    double f;
    std::string want;
  } floats[] = {{1.0, "1"}, {0.000001, "0.000001"}, {1e-7, "1e-7"}, {1e21, "1e+21"}, {1e20, "100000000000000000000"}, {-2.5, "-2.5"}};
  for (const auto& c : floats) EXPECT_EQ(*MarshalJSON(Value(c.f)), c.want);
  // The literal rounds to 2^64, 18446744073709551616; the shortest digits that read back to it are
  // padded with zeros.
  EXPECT_EQ(*MarshalJSON(Value(18446744073709551615.0)), "18446744073709552000");
  // FormatFloat switches to exponents sooner than the JSON form: 1234567 and 0.00001 already use
  // them, with at least two exponent digits.
  struct Text {
    double f;
    std::string want;
  } texts[] = {{123456.0, "123456"}, {1234567.0, "1.234567e+06"}, {0.0001, "0.0001"}, {0.00001, "1e-05"},
               {-2.5, "-2.5"}, {1e21, "1e+21"}, {0, "0"}};
  for (const auto& t : texts) EXPECT_EQ(FormatFloat(t.f), t.want);
  auto indented = MarshalJSONIndent(Value(Map{{"a", Value(List{Value(1)})}, {"b", Value(Map{})}}), "  ");
  EXPECT_EQ(*indented, "{\n  \"a\": [\n    1\n  ],\n  \"b\": {}\n}");
}

// The name is left out when empty, while count is written even at zero, so an Inner never encodes
// to an empty object.
struct Inner {
  std::string Name;
  int64_t Count = 0;
  static Type Describe() {
    return Record<Inner>("Inner", "ostrand/pkg/data/convert", {
        OSTRAND_FIELD(Inner, Name, R"(json:"name,omitempty")"),
        OSTRAND_FIELD(Inner, Count, R"(json:"count")"),
    });
  }
};

// Embedded is promoted, hidden counts as unexported, Skipped is tagged away and Ratio, without a
// tag, uses its own name. The order in Describe is the order of the JSON keys, and the tests index
// t.fields by it, so an entry added in the middle shifts them.
struct Outer {
  Inner Embedded;
  std::optional<std::vector<Inner>> Items;
  std::vector<std::string> Tags;
  std::map<std::string, int32_t> Sizes;
  std::shared_ptr<bool> Flag;
  std::string hidden;
  std::string Skipped;
  double Ratio = 0;
  Value Any;
  std::vector<uint8_t> Raw;
  static Type Describe() {
    return Record<Outer>("Outer", "ostrand/pkg/data/convert", {
        OSTRAND_EMBED(Outer, Embedded, R"(json:",inline")"),
        OSTRAND_FIELD(Outer, Items, R"(json:"items")"),
        OSTRAND_FIELD(Outer, Tags, R"(json:"tags,omitempty")"),
        OSTRAND_FIELD(Outer, Sizes, R"(json:"sizes")"),
        OSTRAND_FIELD(Outer, Flag, R"(json:"flag,omitempty")"),
        OSTRAND_FIELD(Outer, hidden, R"(json:"hidden")"),
        OSTRAND_FIELD(Outer, Skipped, R"(json:"-")"),
        OSTRAND_FIELD(Outer, Ratio, ""),
        OSTRAND_FIELD(Outer, Any, R"(json:"any,omitempty")"),
        OSTRAND_FIELD(Outer, Raw, R"(json:"raw,omitempty")"),
    });
  }
};

TEST(TypesTest, RecordEncodingFollowsTheTable) {
  Outer o;
  o.Embedded.Count = 3;
  o.Sizes = {{"b", 2}, {"a", 1}};
  o.hidden = "x";
  o.Skipped = "y";
  o.Ratio = 0.5;
  auto text = MarshalRecord(o);
  ASSERT_TRUE(text.ok());
  // Empty name, tags, flag, any and raw vanish through omitempty; items has no such option and
  // shows as null.
  EXPECT_EQ(*text, R"({"count":3,"items":null,"sizes":{"a":1,"b":2},"Ratio":0.5})");
  o.Items = std::vector<Inner>{{"n", 1}};
  // A pointer to false is not empty, only a null one is, so flag appears.
  o.Flag = std::make_shared<bool>(false);
  o.Any = Value(Map{{"k", Value("v")}});
  o.Raw = {'h', 'i'};
  text = MarshalRecord(o);
  EXPECT_EQ(*text, R"({"count":3,"items":[{"name":"n","count":1}],"sizes":{"a":1,"b":2},"flag":false,"Ratio":0.5,"any":{"k":"v"},"raw":"aGk="})");

  const Type& t = TypeOf<Outer>();
  EXPECT_EQ(t.String(), "convert.Outer");
  EXPECT_EQ(t.fields[1].type().kind, Kind::Slice);
  EXPECT_TRUE(t.fields[1].type().nilable);
  EXPECT_EQ(t.fields[4].type().String(), "*bool");
  EXPECT_EQ(t.fields[3].type().String(), "map[string]int32");
  EXPECT_FALSE(t.fields[5].Exported());
  EXPECT_EQ(t.fields[1].TagGet("json"), "items");
  EXPECT_EQ(t.fields[7].TagGet("json"), "");
  EXPECT_EQ(TypeOf<std::vector<std::shared_ptr<Inner>>>().String(), "[]*convert.Inner");
}

TEST(TypesTest, DecodeFollowsTheTable) {
  auto m = ParseJSON(R"({"count":7,"name":"x","items":[{"name":"a","count":1}],"sizes":{"s":3},"flag":true,"Ratio":1.5,)"
                     R"("any":{"k":[1]},"raw":"aGk=","hidden":"h","unknown":1})",
                     NumberMode::Native);
  ASSERT_TRUE(m.ok());
  Outer o;
  o.hidden = "keep";
  // The error converts to true when one is set, so false means success. The unknown key in the
  // input is ignored.
  ASSERT_FALSE(UnmarshalRecord(*m, &o));
  EXPECT_EQ(o.Embedded.Count, 7);
  EXPECT_EQ(o.Embedded.Name, "x");
  ASSERT_TRUE(o.Items.has_value());
  EXPECT_EQ((*o.Items)[0].Name, "a");
  EXPECT_EQ(o.Sizes.at("s"), 3);
  ASSERT_NE(o.Flag, nullptr);
  EXPECT_TRUE(*o.Flag);
  EXPECT_EQ(o.Ratio, 1.5);
  EXPECT_EQ(o.Raw, (std::vector<uint8_t>{'h', 'i'}));
  EXPECT_EQ(o.hidden, "keep");  // unexported fields are not decoded
  EXPECT_EQ(*MarshalJSON(o.Any), R"({"k":[1]})");

  struct Case {
    const char* json;
    const char* error;
  } bad[] = {
      {R"({"count":"7"})", "json: cannot unmarshal string into Go value of type int64"},
      {R"({"sizes":{"s":3000000000}})", "json: cannot unmarshal number 3000000000 into Go value of type int32"},
      {R"({"items":{}})", "json: cannot unmarshal object into Go value of type []convert.Inner"},
      {R"({"raw":"!!"})", "illegal base64 data"},
  };
  for (const auto& c : bad) {
    Outer x;
    auto err = UnmarshalRecord(*ParseJSON(c.json, NumberMode::Native), &x);
    EXPECT_EQ(err.Text(), c.error) << c.json;
  }
}

TEST(ConvertTest, EncodeToMapKeepsNumbersAsText) {
  Outer o;
  o.Embedded.Count = 1234567;
  o.Ratio = 0.1;
  // Outer offers neither UnstructuredContent nor MarshalJSON, so it goes through MarshalRecord and
  // is read back with numbers as text.
  auto m = EncodeToMap(o);
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_EQ(m->at("count"), Value(Number{"1234567"}));
  EXPECT_EQ(m->at("Ratio"), Value(Number{"0.1"}));
  EXPECT_TRUE(m->at("items").IsNull());

  Map given{{"x", Value(1)}};
  EXPECT_EQ(*EncodeToMap(given), given);
  EXPECT_EQ(EncodeToMap(Value(List{})).error().Text(), "json: cannot unmarshal array into Go value of type map[string]interface {}");
  Outer bad;
  bad.Ratio = std::numeric_limits<double>::infinity();
  EXPECT_EQ(EncodeToMap(bad).error().Text(), "json: unsupported value: +Inf");
  Outer utf;
  utf.Embedded.Name = "\xc3\x28";  // invalid UTF-8 survives as U+FFFD
  // C3 opens a two-byte sequence that ( cannot finish, so only C3 is replaced.
  EXPECT_EQ(EncodeToMap(utf)->at("name"), Value("\xEF\xBF\xBD("));
}

}  // namespace
}  // namespace ostrand::data::convert
