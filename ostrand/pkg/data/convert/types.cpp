/*
 * Encodes records to JSON and decodes them back by walking the table of fields that a Type
 * carries, with no code for single record types. EncodeRecord and DecodeRecord both take a field's
 * key from jsonName, which reads the tag through TagGet, so the two directions agree on names and
 * skipped fields. Field values go through the encode and decode functions of their own types. The
 * detail helpers read numbers and word the errors, naming types through Type::String.
 */
#include "ostrand/pkg/data/convert/types.h"

#include <charconv>

#include <fmt/format.h>

#include "support/base64.h"

namespace ostrand::data::convert {

std::string_view KindName(Kind k) {
  static constexpr std::string_view names[] = {
      "invalid", "bool",       "int",   "int8",  "int16", "int32",     "int64", "uint",  "uint8",
      "uint16",  "uint32",     "uint64", "uintptr", "float32", "float64", "complex64", "complex128", "array",
      "chan",    "func",       "interface", "map", "ptr",   "slice",     "string", "struct", "unsafe.Pointer",
  };
  // The table is indexed by the number of the Kind, so its order has to follow the enum; a number
  // past the end reads as "invalid".
  auto i = static_cast<std::size_t>(k);
  return i < std::size(names) ? names[i] : "invalid";
}

std::string StructField::TagGet(std::string_view key) const {
  // The tag holds space-separated key:"value" pairs with double-quoted values.
  std::string_view t = tag;
  while (!t.empty()) {
    std::size_t i = 0;
    while (i < t.size() && t[i] == ' ') i++;
    t.remove_prefix(i);
    if (t.empty()) break;
    i = 0;
    while (i < t.size() && t[i] > ' ' && t[i] != ':' && t[i] != '"' && t[i] != 0x7f) i++;
    // A malformed pair ends the scan, so keys after it are not found; the result is then empty,
    // just as for a missing key.
    if (i == 0 || i + 1 >= t.size() || t[i] != ':' || t[i + 1] != '"') break;
    std::string_view name = t.substr(0, i);
    t.remove_prefix(i + 1);
    i = 1;
    while (i < t.size() && t[i] != '"') {
      // Steps over an escaped character so that \" does not close the value. A backslash at the
      // end can push i past the text, which the test after the loop catches.
      if (t[i] == '\\') i++;
      i++;
    }
    if (i >= t.size()) break;
    std::string_view quoted = t.substr(1, i - 1);
    t.remove_prefix(i + 1);
    if (name == key) {
      std::string v;
      for (std::size_t j = 0; j < quoted.size(); j++) {
        if (quoted[j] == '\\' && j + 1 < quoted.size()) j++;
        v.push_back(quoted[j]);
      }
      return v;
    }
  }
  return "";
}

std::string Type::PkgName() const {
  auto slash = pkgPath.rfind('/');
  return slash == std::string::npos ? pkgPath : pkgPath.substr(slash + 1);
}

std::string Type::String() const {
  // A named type prints as its last package segment and name, such as convert.Outer; an unnamed
  // one is built up from its parts, so a slice of pointers gives []*convert.Inner.
  if (!name.empty()) return pkgPath.empty() ? name : PkgName() + "." + name;
  switch (kind) {
    case Kind::Slice: return "[]" + elem().String();
    case Kind::Array: return fmt::format("[{}]{}", length, elem().String());
    case Kind::Map: return "map[" + key().String() + "]" + elem().String();
    case Kind::Pointer: return "*" + elem().String();
    case Kind::Interface: return "interface {}";
    case Kind::Func: return "func()";
    case Kind::Struct: return "struct {}";
    default: return std::string(KindName(kind));
  }
}

support::Error EncodeValue(const Type& t, const void* p, std::string& out) { return t.encode(p, out); }

namespace {

struct JSONName {
  std::string name;
  bool omitEmpty = false;
  bool skip = false;
};

// An empty name means the tag gives none and the caller uses the field's own; only a bare "-"
// skips the field.
JSONName jsonName(const StructField& f) {
  JSONName n;
  std::string tag = f.TagGet("json");
  if (tag == "-") {
    n.skip = true;
    return n;
  }
  auto comma = tag.find(',');
  n.name = tag.substr(0, comma);
  while (comma != std::string::npos) {
    auto next = tag.find(',', comma + 1);
    // For the last option next is npos and the length becomes huge; substr cuts it at the end of
    // the tag. Options other than omitempty, such as inline, have no effect here.
    if (tag.substr(comma + 1, next - comma - 1) == "omitempty") n.omitEmpty = true;
    comma = next;
  }
  return n;
}

// The flag first is shared with the nested calls so that promoted fields and the outer ones form
// one comma-separated list: if an embedded record writes "count", the next outer field still gets
// its comma.
support::Error encodeFields(const Type& t, const void* p, std::string& out, bool& first) {
  for (const auto& f : t.fields) {
    if (!f.Exported()) continue;
    JSONName n = jsonName(f);
    if (n.skip) continue;
    const Type& ft = f.type();
    const void* fp = f.get(p);
    if (f.embedded && n.name.empty()) {
      if (ft.kind == Kind::Struct && !ft.fields.empty()) {  // promoted into the outer object
        if (auto err = encodeFields(ft, fp, out, first)) return err;
        continue;
      }
    }
    if (n.omitEmpty && ft.isEmpty(fp)) continue;
    if (!first) out.push_back(',');
    first = false;
    AppendJSONString(out, n.name.empty() ? f.name : n.name);
    out.push_back(':');
    if (auto err = ft.encode(fp, out)) return err;
  }
  return {};
}

}  // namespace

support::Error EncodeRecord(const Type& t, const void* p, std::string& out) {
  out.push_back('{');
  bool first = true;
  // On an error out keeps the part already written, so callers must not use it as JSON.
  if (auto err = encodeFields(t, p, out, first)) return err;
  out.push_back('}');
  return {};
}

namespace {

void decodeFields(const Type& t, void* p, const Map& m, support::Error& err) {
  for (const auto& f : t.fields) {
    // Stops at the first error, including one set by a nested call; fields decoded earlier keep
    // their new values.
    if (err) return;
    if (!f.Exported()) continue;
    JSONName n = jsonName(f);
    if (n.skip) continue;
    const Type& ft = f.type();
    if (f.embedded && n.name.empty() && ft.kind == Kind::Struct && !ft.fields.empty()) {
      decodeFields(ft, f.mut(p), m, err);
      continue;
    }
    auto it = m.find(n.name.empty() ? f.name : n.name);
    // A key absent from the input leaves the field as it was.
    if (it == m.end()) continue;
    err = ft.decode(f.mut(p), it->second);
  }
}

}  // namespace

support::Error DecodeRecord(const Type& t, void* p, const Value& v) {
  const Map* m = v.As<Map>();
  if (!m) return detail::Mismatch(v, t);
  support::Error err;
  decodeFields(t, p, *m, err);
  return err;
}

support::Result<std::vector<uint8_t>> DecodeBase64(std::string_view text) {
  // Padding is optional: trailing "=" are dropped and the rest read as the raw form.
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  auto raw = support::Base64RawDecode(text);
  if (!raw.ok()) return support::Error::New("illegal base64 data");
  return std::vector<uint8_t>(raw->begin(), raw->end());
}

std::string Base64(const std::vector<uint8_t>& b) {
  return support::Base64Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

namespace detail {

support::Error EncodeFloat(double f, std::string& out) {
  if (!AppendJSONFloat(out, f)) return support::Error::New("json: unsupported value: " + FormatFloat(f));
  return {};
}

namespace {
std::string valueKind(const Value& v) {
  if (v.Is<bool>()) return "bool";
  if (v.Is<std::string>()) return "string";
  if (v.Is<List>()) return "array";
  if (v.Is<Map>()) return "object";
  return "number";
}
}  // namespace

support::Error Mismatch(const Value& v, const Type& t) {
  return support::Error::New("json: cannot unmarshal " + valueKind(v) + " into Go value of type " + t.String());
}

// The type t serves only the error text; a narrower target's range is not tested here.
support::Result<int64_t> IntOf(const Value& v, const Type& t) {
  if (const int64_t* i = v.As<int64_t>()) return *i;
  if (const double* d = v.As<double>()) {
    if (*d == static_cast<double>(static_cast<int64_t>(*d))) return static_cast<int64_t>(*d);
  }
  if (const Number* n = v.As<Number>()) {
    int64_t i = 0;
    auto r = std::from_chars(n->text.data(), n->text.data() + n->text.size(), i);
    // The whole text must be an integer, so a Number holding "1e3" or "1.5" is refused although
    // its first digit parses.
    if (r.ec == std::errc() && r.ptr == n->text.data() + n->text.size()) return i;
    return support::Error::New("json: cannot unmarshal number " + n->text + " into Go value of type " + t.String());
  }
  return Mismatch(v, t);
}

support::Result<double> FloatOf(const Value& v, const Type& t) {
  if (const double* d = v.As<double>()) return *d;
  // Integers beyond 2^53 may be rounded to the nearest double.
  if (const int64_t* i = v.As<int64_t>()) return static_cast<double>(*i);
  if (const Number* n = v.As<Number>()) {
    double d = 0;
    auto r = std::from_chars(n->text.data(), n->text.data() + n->text.size(), d);
    if (r.ec == std::errc() && r.ptr == n->text.data() + n->text.size()) return d;
    return support::Error::New("json: cannot unmarshal number " + n->text + " into Go value of type " + t.String());
  }
  return Mismatch(v, t);
}

support::Error Unsupported(const Type& t) { return support::Error::New("json: unsupported type: " + t.String()); }

}  // namespace detail
}  // namespace ostrand::data::convert
