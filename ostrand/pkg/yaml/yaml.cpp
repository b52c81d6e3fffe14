#include "ostrand/pkg/yaml/yaml.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>

#include <fmt/format.h>
#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include "ostrand/pkg/data/convert/convert.h"

namespace ostrand::yaml {

namespace convert = data::convert;
using convert::List;
using convert::Map;
using convert::Value;

namespace {

constexpr int kMaxDepth = 1000;

bool isOneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// Go's strconv.ParseInt(s, 0, 64) / ParseUint(s, 0, 64) on a text without underscores.
bool parseGoInt(std::string_view s, int64_t& i, bool& isUnsigned, uint64_t& u) {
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
  if (std::isfinite(f) && f == std::trunc(f) && std::fabs(f) < 9223372036854775808.0) return Value(static_cast<int64_t>(f));
  return Value(f);
}

// YAML 1.1 resolution of a plain scalar, as the platform's YAML reader does it.
support::Result<Value> resolvePlain(const std::string& in) {
  if (isOneOf(in, {"", "~", "null", "Null", "NULL"})) return Value();
  if (isOneOf(in, {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) return Value(true);
  if (isOneOf(in, {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) return Value(false);
  if (isOneOf(in, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan", ".NaN", ".NAN"})) {
    // Floats that JSON cannot hold: the conversion to JSON fails on them.
    bool nan = in.find_first_of("aA") != std::string::npos;
    return support::Error::New(std::string("json: unsupported value: ") + (nan ? "NaN" : in[0] == '-' ? "-Inf" : "+Inf"));
  }
  if (in.empty() || std::string_view("+-.0123456789").find(in[0]) == std::string_view::npos) return Value(in);
  std::string plain;
  std::copy_if(in.begin(), in.end(), std::back_inserter(plain), [](char c) { return c != '_'; });
  int64_t i = 0;
  uint64_t u = 0;
  bool isUnsigned = false;
  if (parseGoInt(plain, i, isUnsigned, u)) return isUnsigned ? Value(static_cast<double>(u)) : Value(i);
  static const RE2 floatRE(R"(^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$)");
  if (RE2::FullMatch(plain, floatRE)) {
    auto f = convert::ParseFloat(plain);
    if (f.ok()) return numberValue(*f);
  }
  return Value(in);
}

class Converter {
 public:
  explicit Converter(std::size_t budget) : budget_(budget) {}

  support::Result<Value> convert(const YAML::Node& n, int depth) {
    if (depth > kMaxDepth) return support::Error::New("yaml: exceeded max depth of 1000");
    if (budget_ == 0) return support::Error::New("yaml: document expands to too many values (aliases)");
    budget_--;
    switch (n.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return Value();
      case YAML::NodeType::Scalar:
        return scalar(n);
      case YAML::NodeType::Sequence: {
        List l;
        l.reserve(n.size());
        for (const auto& e : n) {
          auto v = convert(e, depth + 1);
          if (!v.ok()) return v.error();
          l.push_back(std::move(*v));
        }
        return Value(std::move(l));
      }
      case YAML::NodeType::Map: {
        Map m;
        for (const auto& kv : n) {
          auto key = keyText(kv.first);
          if (!key.ok()) return key.error();
          auto v = convert(kv.second, depth + 1);
          if (!v.ok()) return v.error();
          m[*key] = std::move(*v);
        }
        return Value(std::move(m));
      }
    }
    return Value();
  }

 private:
  support::Result<Value> scalar(const YAML::Node& n) {
    const std::string& tag = n.Tag();
    const std::string& text = n.Scalar();
    if (tag == "!" || tag == "tag:yaml.org,2002:str" || tag == "tag:yaml.org,2002:binary" ||
        tag == "tag:yaml.org,2002:timestamp") {
      return Value(text);
    }
    if (tag == "?" || tag.empty()) return resolvePlain(text);
    auto v = resolvePlain(text);
    if (!v.ok()) return v;
    bool fits = (tag == "tag:yaml.org,2002:int" && v->Is<int64_t>()) ||
                (tag == "tag:yaml.org,2002:float" && (v->Is<int64_t>() || v->Is<double>())) ||
                (tag == "tag:yaml.org,2002:bool" && v->Is<bool>()) || (tag == "tag:yaml.org,2002:null" && v->IsNull());
    if (fits) return v;
    if (tag.rfind("tag:yaml.org,2002:", 0) == 0 && tag != "tag:yaml.org,2002:map" && tag != "tag:yaml.org,2002:seq") {
      return support::Error::New(fmt::format("yaml: cannot decode {} `{}` as a {}", tag.substr(18), text, tag.substr(18)));
    }
    return Value(text);  // a local tag: its text
  }

  // JSON keys are texts: scalars are resolved and written back in their text form.
  support::Result<std::string> keyText(const YAML::Node& k) {
    if (!k.IsScalar()) {
      if (k.IsNull()) return std::string("null");
      return support::Error::New("yaml: mapping keys must be scalars");
    }
    auto v = scalar(k);
    if (!v.ok()) return v.error();
    if (v->IsNull()) return std::string("null");
    if (const double* f = v->As<double>()) return convert::FormatFloat(*f);
    return convert::ToStringNoTrim(*v);
  }

  std::size_t budget_;
};

support::Error missingKind(const Value& doc) {
  auto text = convert::MarshalJSON(doc);
  return support::Error::New("Object 'Kind' is missing in '" + (text.ok() ? *text : std::string()) + "'");
}

}  // namespace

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
  YAML::Node root;
  try {
    root = YAML::Load(std::string(document));
  } catch (const YAML::Exception& e) {
    return support::Error::New(std::string("error converting YAML to JSON: yaml: ") + e.what());
  }
  // Aliases can make a small text expand into a huge tree: a few values per input byte at most.
  Converter c(document.size() * 4 + 1024);
  try {
    auto v = c.convert(root, 0);
    if (!v.ok()) return support::Error::WithCause("error converting YAML to JSON: " + v.error().Text(), v.error());
    return v;
  } catch (const YAML::Exception& e) {
    return support::Error::New(std::string("error converting YAML to JSON: yaml: ") + e.what());
  }
}

support::Result<std::vector<unstructured::UnstructuredPtr>> ToObjects(std::string_view text) {
  if (text.size() > kMaxInputBytes) return support::Error::New("yaml: input larger than 1 GiB");
  std::vector<unstructured::UnstructuredPtr> out;
  for (auto doc : SplitDocuments(text)) {
    auto v = ToValue(doc);
    if (!v.ok()) return v.error();
    if (v->IsNull()) continue;
    Map* m = v->As<Map>();
    if (!m) {
      return support::Error::New(fmt::format("error unmarshaling JSON: json: cannot unmarshal {} into Go value of type map[string]interface {{}}",
                                             v->Is<List>() ? "array" : v->Is<std::string>() ? "string" : v->Is<bool>() ? "bool" : "number"));
    }
    if (m->empty()) continue;
    auto kind = m->find("kind");
    const std::string* kindText = kind == m->end() ? nullptr : kind->second.As<std::string>();
    if (!kindText || kindText->empty()) return missingKind(*v);
    auto items = m->find("items");
    if (items == m->end() || items->second.IsNull()) {
      out.push_back(std::make_shared<unstructured::Unstructured>(std::move(*m)));
      continue;
    }
    List* list = items->second.As<List>();
    if (!list) return support::Error::New("json: cannot unmarshal items into a list of objects");
    unstructured::Unstructured listObj(*m);
    std::string itemKind = listObj.GetKind();
    if (itemKind.ends_with("List")) itemKind.resize(itemKind.size() - 4);
    std::string apiVersion = listObj.GetAPIVersion();
    for (auto& item : *list) {
      Map* im = item.As<Map>();
      if (!im) return support::Error::New("json: cannot unmarshal list item into Go value of type map[string]interface {}");
      auto u = std::make_shared<unstructured::Unstructured>(std::move(*im));
      if (u->GetKind().empty() && u->GetAPIVersion().empty()) {
        u->SetKind(itemKind);
        u->SetAPIVersion(apiVersion);
      }
      out.push_back(std::move(u));
    }
  }
  return out;
}

support::Result<std::vector<unstructured::UnstructuredPtr>> ToObjects(std::istream& in) {
  std::string text;
  char buf[4096];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxInputBytes) return support::Error::New("yaml: input larger than 1 GiB");
  }
  if (in.bad()) return support::Error::New("yaml: read error");
  return ToObjects(std::string_view(text));
}

}  // namespace ostrand::yaml
