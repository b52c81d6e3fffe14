#include "ostrand/pkg/data/convert/types.h"

#include <fmt/format.h>

namespace ostrand::data::convert {

std::string_view KindName(Kind k) {
  static constexpr std::string_view names[] = {
      "invalid", "bool",       "int",   "int8",  "int16", "int32",     "int64", "uint",  "uint8",
      "uint16",  "uint32",     "uint64", "uintptr", "float32", "float64", "complex64", "complex128", "array",
      "chan",    "func",       "interface", "map", "ptr",   "slice",     "string", "struct", "unsafe.Pointer",
  };
  auto i = static_cast<std::size_t>(k);
  return i < std::size(names) ? names[i] : "invalid";
}

std::string StructField::TagGet(std::string_view key) const {
  // Go's StructTag.Lookup: space-separated key:"value" pairs with Go-quoted values.
  std::string_view t = tag;
  while (!t.empty()) {
    std::size_t i = 0;
    while (i < t.size() && t[i] == ' ') i++;
    t.remove_prefix(i);
    if (t.empty()) break;
    i = 0;
    while (i < t.size() && t[i] > ' ' && t[i] != ':' && t[i] != '"' && t[i] != 0x7f) i++;
    if (i == 0 || i + 1 >= t.size() || t[i] != ':' || t[i + 1] != '"') break;
    std::string_view name = t.substr(0, i);
    t.remove_prefix(i + 1);
    i = 1;
    while (i < t.size() && t[i] != '"') {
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
    if (tag.substr(comma + 1, next - comma - 1) == "omitempty") n.omitEmpty = true;
    comma = next;
  }
  return n;
}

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
  if (auto err = encodeFields(t, p, out, first)) return err;
  out.push_back('}');
  return {};
}

std::string Base64(const std::vector<uint8_t>& b) {
  static constexpr char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < b.size(); i += 3) {
    uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
  }
  if (i + 1 == b.size()) {
    uint32_t v = b[i] << 16;
    out += {a[v >> 18], a[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == b.size()) {
    uint32_t v = (b[i] << 16) | (b[i + 1] << 8);
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], '='};
  }
  return out;
}

namespace detail {

support::Error EncodeFloat(double f, std::string& out) {
  if (!AppendJSONFloat(out, f)) return support::Error::New("json: unsupported value: " + FormatFloat(f));
  return {};
}

support::Error Unsupported(const Type& t) { return support::Error::New("json: unsupported type: " + t.String()); }

}  // namespace detail
}  // namespace ostrand::data::convert
