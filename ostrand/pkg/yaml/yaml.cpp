/*
 * Turns YAML text into values and unstructured objects. The parsing is done by DecodeDocuments,
 * which calls scalarValue for each scalar value and keyText for scalar keys, then hands over one
 * finished document at a time. Values take the form they would have after a trip through JSON, so
 * whole numbers become int64 where they fit and infinities are errors. ToValue keeps the first
 * document, while ToObjects gathers the objects of all documents and unpacks lists. SplitDocuments
 * works on the raw text alone, without the parser.
 */
#include "ostrand/pkg/yaml/yaml.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <sstream>

#include <fmt/format.h>
#include <re2/re2.h>

#include "ostrand/pkg/data/convert/convert.h"
#include "ostrand/pkg/yaml/decode.h"

namespace ostrand::yaml {

namespace convert = data::convert;
using convert::List;
using convert::Map;
using convert::Value;

namespace {

bool isOneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// A signed or unsigned 64-bit integer with an optional sign and a base prefix (0x, 0o, 0b, or a
// leading 0 for octal), on a text without underscores.
bool parseBasedInt(std::string_view s, int64_t& i, bool& isUnsigned, uint64_t& u) {
  bool neg = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    base = 16;
    body.remove_prefix(2);
  } else if (body.size() > 2 && body[0] == '0' && (body[1] == 'b' || body[1] == 'B')) {
    base = 2;
    body.remove_prefix(2);
  } else if (body.size() > 2 && body[0] == '0' && (body[1] == 'o' || body[1] == 'O')) {
    base = 8;
    body.remove_prefix(2);
  } else if (body.size() > 1 && body[0] == '0') {
    base = 8;
    body.remove_prefix(1);
  }
  if (body.empty()) return false;
  uint64_t v = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v, base);
  if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return false;
  isUnsigned = false;
  if (neg) {
    if (v > (uint64_t{1} << 63)) return false;
    // The magnitude 2^63 has no positive int64 to negate, so the lowest value is set directly.
    i = v == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(v);
    return true;
  }
  if (v <= static_cast<uint64_t>(INT64_MAX)) {
    i = static_cast<int64_t>(v);
    return true;
  }
  isUnsigned = true;
  u = v;
  return true;
}

// A number as the unstructured decoder sees it after a trip through JSON: integral values that
// fit become int64 (JSON writes them without a fraction), the rest stay floats.
Value numberValue(double f) {
  // The bound is 2^63 and is strict, which keeps the cast in range: 2.0 becomes the integer 2,
  // while 1e19 stays a float.
  if (std::isfinite(f) && f == std::trunc(f) && std::fabs(f) < 9223372036854775808.0) return Value(static_cast<int64_t>(f));
  return Value(f);
}

// YAML 1.1 resolution of a plain scalar, as the platform's YAML reader does it.
support::Result<Value> resolvePlain(const std::string& in) {
  if (isOneOf(in, {"", "~", "null", "Null", "NULL"})) return Value();
  if (isOneOf(in, {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) return Value(true);
  if (isOneOf(in, {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) return Value(false);
  // These must be caught before the number rules, which would not match them and would let them
  // pass as strings.
  if (isOneOf(in, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan", ".NaN", ".NAN"})) {
    // Floats that JSON cannot hold: the conversion to JSON fails on them.
    bool nan = in.find_first_of("aA") != std::string::npos;
    return support::Error::New(std::string("json: unsupported value: ") + (nan ? "NaN" : in[0] == '-' ? "-Inf" : "+Inf"));
  }
  if (in.empty() || std::string_view("+-.0123456789").find(in[0]) == std::string_view::npos) return Value(in);
  std::string plain;
  // Underscores are dropped only for the number tests: 1_000 gives 1000, but 1_a matches nothing
  // and is returned with its underscore.
  std::copy_if(in.begin(), in.end(), std::back_inserter(plain), [](char c) { return c != '_'; });
  int64_t i = 0;
  uint64_t u = 0;
  bool isUnsigned = false;
  // Integers above the int64 range become doubles, so 18446744073709551615 is held only
  // approximately.
  if (parseBasedInt(plain, i, isUnsigned, u)) return isUnsigned ? Value(static_cast<double>(u)) : Value(i);
  // Takes forms such as .5, 1. and 1e3, and integers too long for 64 bits. Texts such as 1.2.3 or
  // 2024-01-02 do not match and stay strings.
  static const RE2 floatRE(R"(^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$)");
  if (RE2::FullMatch(plain, floatRE)) {
    auto f = convert::ParseFloat(plain);
    if (f.ok()) return numberValue(*f);
  }
  return Value(in);
}

// A scalar's value from its tag and text.
support::Result<Value> scalarValue(const std::string& tag, const std::string& text) {
  // Quoted scalars arrive with the tag "!", so a quoted "no" or "010" stays text and never reaches
  // resolvePlain.
  if (tag == "!" || tag == "tag:yaml.org,2002:str" || tag == "tag:yaml.org,2002:binary" || tag == "tag:yaml.org,2002:timestamp") {
    return Value(text);
  }
  if (tag == "?" || tag.empty()) return resolvePlain(text);
  // An explicit tag does not change how the text is resolved, it only checks the resulting type:
  // !!int 12 passes, !!int abc is an error, and !!float 1 passes although it yields an int64.
  auto v = resolvePlain(text);
  if (!v.ok()) return v;
  bool fits = (tag == "tag:yaml.org,2002:int" && v->Is<int64_t>()) ||
              (tag == "tag:yaml.org,2002:float" && (v->Is<int64_t>() || v->Is<double>())) ||
              (tag == "tag:yaml.org,2002:bool" && v->Is<bool>()) || (tag == "tag:yaml.org,2002:null" && v->IsNull());
  if (fits) return v;
  if (tag.rfind("tag:yaml.org,2002:", 0) == 0 && tag != "tag:yaml.org,2002:map" && tag != "tag:yaml.org,2002:seq") {
    // 18 is the length of the prefix tag:yaml.org,2002: and leaves the short type name.
    return NewYAMLError(fmt::format("yaml: cannot decode {} `{}` as a {}", tag.substr(18), text, tag.substr(18)));
  }
  return Value(text);  // a local tag: its text
}

// JSON keys are texts: scalars are resolved and written back in their text form.
support::Result<std::string> keyText(const std::string& tag, const std::string& text) {
  auto v = scalarValue(tag, text);
  if (!v.ok()) return v.error();
  if (v->IsNull()) return std::string("null");
  if (const double* f = v->As<double>()) return convert::FormatFloat(*f);
  return convert::ToStringNoTrim(*v);
}

// maxObjectBytes stays 0, so no object is refused. With a limit set, both users of these options
// would have to read the refused list, because a refused document arrives as null and looks like
// an empty one.
DecodeOptions options() {
  DecodeOptions o;
  o.scalar = scalarValue;
  o.key = keyText;
  // Must equal the text keyText gives for null, since a null key can reach the decoder as its own
  // event without passing through keyText.
  o.nullKey = "null";
  return o;
}

// The original error is kept as the cause, so IsYAMLError still recognizes the wrapped one.
support::Error decodeError(const support::Error& err) {
  return support::Error::WithCause("error converting YAML to JSON: " + err.Text(), err);
}

support::Error missingKind(const Value& doc) {
  auto text = convert::MarshalJSON(doc);
  return support::Error::New("Object 'Kind' is missing in '" + (text.ok() ? *text : std::string()) + "'");
}

}  // namespace

// The pieces are views into text, which must outlive them. A separator is a line of three dashes
// followed by nothing but blanks or a comment, so "--- a" does not split. The text "a: 1\n---\nb:
// 2" gives "a: 1\n" and "b: 2"; a leading separator gives an empty first piece, and empty text
// gives one empty piece.
std::vector<std::string_view> SplitDocuments(std::string_view text) {
  std::vector<std::string_view> docs;
  std::size_t start = 0, pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    std::size_t lineEnd = end == std::string_view::npos ? text.size() : end;
    std::string_view line = text.substr(pos, lineEnd - pos);
    if (line.starts_with("---")) {
      std::string_view rest = line.substr(3);
      std::size_t b = rest.find_first_not_of(" \t\r");
      if (b == std::string_view::npos || rest[b] == '#') {
        docs.push_back(text.substr(start, pos - start));
        start = end == std::string_view::npos ? text.size() : end + 1;
      }
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  docs.push_back(text.substr(start));
  return docs;
}

support::Result<Value> ToValue(std::string_view document) {
  std::istringstream in{std::string(document)};
  Value out;
  bool first = true;
  support::Error err = DecodeDocuments(in, options(), [&](DecodedDocument&& d) {
    // Later documents are still read and then dropped, so an error in one of them fails the whole
    // call. Without any document the result stays null.
    if (first) out = std::move(d.value);
    first = false;
    return support::Error();
  });
  if (err) return decodeError(err);
  return out;
}

namespace {

// The objects of one decoded document, appended to out.
support::Error appendObjects(Value* v, std::vector<unstructured::UnstructuredPtr>& out) {
  if (v->IsNull()) return support::Error();
  Map* m = v->As<Map>();
  if (!m) {
    return support::Error::New(fmt::format("error unmarshaling JSON: json: cannot unmarshal {} into Go value of type map[string]interface {{}}",
                                           v->Is<List>() ? "array" : v->Is<std::string>() ? "string" : v->Is<bool>() ? "bool" : "number"));
  }
  if (m->empty()) return support::Error();
  auto kind = m->find("kind");
  const std::string* kindText = kind == m->end() ? nullptr : kind->second.As<std::string>();
  // Must come before any move out of the map, because the message prints the whole document.
  if (!kindText || kindText->empty()) return missingKind(*v);
  auto items = m->find("items");
  if (items == m->end() || items->second.IsNull()) {
    out.push_back(std::make_shared<unstructured::Unstructured>(std::move(*m)));
    return support::Error();
  }
  List* list = items->second.As<List>();
  if (!list) return support::Error::New("json: cannot unmarshal items into a list of objects");
  // A copy, since list points into *m and its items are moved out below.
  unstructured::Unstructured listObj(*m);
  std::string itemKind = listObj.GetKind();
  // PodList gives Pod, a bare List gives an empty kind, and a kind without the suffix is passed on
  // unchanged.
  if (itemKind.ends_with("List")) itemKind.resize(itemKind.size() - 4);
  std::string apiVersion = listObj.GetAPIVersion();
  for (auto& item : *list) {
    Map* im = item.As<Map>();
    if (!im) return support::Error::New("json: cannot unmarshal list item into Go value of type map[string]interface {}");
    auto u = std::make_shared<unstructured::Unstructured>(std::move(*im));
    // The list's type is filled in only when an item names neither kind nor version; an item with
    // just one of them is left as it is.
    if (u->GetKind().empty() && u->GetAPIVersion().empty()) {
      u->SetKind(itemKind);
      u->SetAPIVersion(apiVersion);
    }
    out.push_back(std::move(u));
  }
  return support::Error();
}

}  // namespace

support::Result<std::vector<unstructured::UnstructuredPtr>> ToObjects(std::string_view text) {
  // Checked before the text is copied into the stream.
  if (text.size() > kMaxInputBytes) return NewYAMLError("yaml: input larger than 1 GiB");
  std::istringstream in{std::string(text)};
  return ToObjects(in);
}

support::Result<std::vector<unstructured::UnstructuredPtr>> ToObjects(std::istream& in) {
  std::vector<unstructured::UnstructuredPtr> out;
  // Objects gathered before an error are discarded with out, so a caller gets all of them or none.
  support::Error err = DecodeDocuments(in, options(), [&](DecodedDocument&& d) { return appendObjects(&d.value, out); });
  if (err) {
    // Only the reader's own errors get the conversion prefix; those of appendObjects and the
    // unsupported infinities and NaN go back unchanged.
    if (IsYAMLError(err)) return decodeError(err);
    return err;
  }
  return out;
}

}  // namespace ostrand::yaml
