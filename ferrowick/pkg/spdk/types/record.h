// Records as tables: each SPDK record declares its fields once (field name, JSON key, member and
// whether the field is left out when empty), and the JSON encoder, the tolerant decoder and the
// field-named text form ("{Name:foo Timeout:0}") all walk that one table.
//
// Decoding is tolerant below the top level: members a record does not name are ignored, and a
// member whose JSON type differs from the field's (a number where text is expected, null, an
// integer out of range) leaves that field at its zero value and keeps the rest of the record.
#pragma once

#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/error.h"
#include "support/json.h"

namespace ferrowick::spdk::types {

using Json = support::json::Json;
using OrderedJson = support::json::OrderedJson;

// A list that knows whether it is absent: absent lists encode as null, empty ones as []. A
// default-constructed list is absent; a list with elements is always present.
template <class T>
class List : public std::vector<T> {
 public:
  using std::vector<T>::vector;
  List() = default;
  List(std::vector<T> v) : std::vector<T>(std::move(v)), present_(true) {}  // NOLINT(implicit)
  // An empty list that is present ([] rather than null).
  static List Empty() {
    List l;
    l.present_ = true;
    return l;
  }
  bool IsNull() const { return !present_ && this->empty(); }
  void SetPresent() { present_ = true; }

 private:
  bool present_ = false;
};

// One field of a record table.
template <class R, class M>
struct FieldDef {
  std::string_view name;  // the field's name in the text form
  std::string_view key;   // the JSON key
  M R::*member;
  bool opt;               // left out of the JSON object when empty
};
// A record whose fields sit at the top level of the including record's JSON object.
template <class B>
struct EmbedDef {
  using BaseType = B;
  std::string_view name;
};

inline constexpr bool kOpt = true;

template <class R, class M>
constexpr FieldDef<R, M> F(std::string_view name, std::string_view key, M R::*member, bool opt = false) {
  return FieldDef<R, M>{name, key, member, opt};
}
template <class B>
constexpr EmbedDef<B> Embed(std::string_view name) {
  return EmbedDef<B>{name};
}

// Specialised for every record: `static constexpr auto value = std::tuple{F(...), ...};`
template <class T>
struct RecordFields;

template <class T>
concept Record = requires { RecordFields<T>::value; };

namespace detail {

template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<List<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V>
struct IsMap<std::map<K, V>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
constexpr bool kInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class K>
std::string KeyText(const K& k) {
  if constexpr (std::is_same_v<K, std::string>) {
    return k;
  } else {
    return std::to_string(k);
  }
}

}  // namespace detail

// ---- encoding ----

template <class T>
OrderedJson ToJson(const T& v);

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (detail::kInteger<T>) {
    return v == 0;
  } else if constexpr (detail::IsList<T>::value || detail::IsMap<T>::value) {
    return v.empty();
  } else if constexpr (detail::IsOptional<T>::value) {
    return !v.has_value();
  } else {
    return false;  // records are never left out
  }
}

template <class R>
void EncodeFields(const R& r, OrderedJson& out);

template <class R, class Def>
void EncodeField(const R& r, const Def& def, OrderedJson& out) {
  if constexpr (requires { def.member; }) {
    const auto& v = r.*(def.member);
    if (def.opt && IsEmptyValue(v)) return;
    out[std::string(def.key)] = ToJson(v);
  } else {
    using B = typename std::remove_cvref_t<Def>::BaseType;
    EncodeFields<B>(static_cast<const B&>(r), out);
  }
}

template <class R>
void EncodeFields(const R& r, OrderedJson& out) {
  std::apply([&](const auto&... defs) { (EncodeField(r, defs, out), ...); }, RecordFields<R>::value);
}

template <class T>
OrderedJson ToJson(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool>) {
    return OrderedJson(v);
  } else if constexpr (detail::kInteger<T>) {
    if constexpr (std::is_signed_v<T>) {
      return OrderedJson(static_cast<int64_t>(v));
    } else {
      return OrderedJson(static_cast<uint64_t>(v));
    }
  } else if constexpr (detail::IsList<T>::value) {
    if (v.IsNull()) return OrderedJson(nullptr);
    OrderedJson a = OrderedJson::array();
    for (const auto& e : v) a.push_back(ToJson(e));
    return a;
  } else if constexpr (detail::IsMap<T>::value) {
    OrderedJson o = OrderedJson::object();
    for (const auto& [k, e] : v) o[detail::KeyText(k)] = ToJson(e);
    return o;
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!v) return OrderedJson(nullptr);
    return ToJson(*v);
  } else if constexpr (std::is_same_v<T, Json> || std::is_same_v<T, OrderedJson>) {
    return OrderedJson(v);
  } else {
    static_assert(Record<T>, "no JSON form for this type");
    OrderedJson o = OrderedJson::object();
    EncodeFields(v, o);
    return o;
  }
}

// ---- tolerant decoding ----

template <class T>
void FromJson(const Json& j, T& out);

template <class T>
bool DecodeInteger(const Json& j, T& out) {
  if (j.is_number_unsigned()) {
    uint64_t u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(u);
    return true;
  }
  if (j.is_number_integer()) {
    int64_t s = j.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (s < 0 || static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    } else {
      if (s < static_cast<int64_t>(std::numeric_limits<T>::min()) || s > static_cast<int64_t>(std::numeric_limits<T>::max()))
        return false;
    }
    out = static_cast<T>(s);
    return true;
  }
  return false;
}

template <class R>
void DecodeFields(const Json& j, R& r);

template <class R, class Def>
void DecodeField(const Json& j, R& r, const Def& def) {
  if constexpr (requires { def.member; }) {
    auto it = j.find(std::string(def.key));
    if (it == j.end()) return;
    using M = std::remove_cvref_t<decltype(r.*(def.member))>;
    M v{};
    FromJson(*it, v);
    r.*(def.member) = std::move(v);
  } else {
    using B = typename std::remove_cvref_t<Def>::BaseType;
    DecodeFields<B>(j, static_cast<B&>(r));
  }
}

template <class R>
void DecodeFields(const Json& j, R& r) {
  std::apply([&](const auto&... defs) { (DecodeField(j, r, defs), ...); }, RecordFields<R>::value);
}

// Decodes j into out; a JSON type that does not fit leaves out at its zero value.
template <class T>
void FromJson(const Json& j, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (j.is_string()) out = j.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (j.is_boolean()) out = j.get<bool>();
  } else if constexpr (detail::kInteger<T>) {
    T v{};
    if (DecodeInteger(j, v)) out = v;
  } else if constexpr (detail::IsList<T>::value) {
    if (!j.is_array()) return;
    T l = T::Empty();
    l.reserve(j.size());
    for (const auto& e : j) {
      typename T::value_type v{};
      FromJson(e, v);
      l.push_back(std::move(v));
    }
    out = std::move(l);
  } else if constexpr (detail::IsMap<T>::value) {
    if (!j.is_object()) return;
    using K = typename T::key_type;
    T m;
    for (auto it = j.begin(); it != j.end(); ++it) {
      K k{};
      if constexpr (std::is_same_v<K, std::string>) {
        k = it.key();
      } else {
        uint64_t n = 0;
        const std::string& key = it.key();
        auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), n);
        if (ec != std::errc() || end != key.data() + key.size() || !DecodeInteger(Json(n), k)) continue;
      }
      typename T::mapped_type v{};
      FromJson(it.value(), v);
      m[k] = std::move(v);
    }
    out = std::move(m);
  } else if constexpr (detail::IsOptional<T>::value) {
    using V = typename T::value_type;
    if (j.is_null()) return;
    if constexpr (Record<V>) {
      if (!j.is_object()) return;
    } else if constexpr (detail::IsList<V>::value) {
      if (!j.is_array()) return;
    }
    V v{};
    FromJson(j, v);
    out = std::move(v);
  } else if constexpr (std::is_same_v<T, Json>) {
    out = j;
  } else {
    static_assert(Record<T>, "no JSON form for this type");
    if (j.is_object()) DecodeFields(j, out);
  }
}

// The name of a JSON value's kind in decoding errors.
std::string_view JSONKind(const Json& j);

// Decodes the result bytes of a call. The top level must have the result's JSON type (null gives
// the zero value); below it decoding is tolerant.
template <class T>
support::Result<T> DecodeResult(std::string_view bytes) {
  auto parsed = support::json::Parse(bytes);
  if (!parsed.ok()) return parsed.error();
  const Json& j = *parsed;
  T out{};
  if (j.is_null()) return out;
  bool fits;
  std::string_view want;
  if constexpr (std::is_same_v<T, std::string>) {
    fits = j.is_string(), want = "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    fits = j.is_boolean(), want = "bool";
  } else if constexpr (detail::kInteger<T>) {
    fits = DecodeInteger(j, out), want = "integer";
  } else if constexpr (detail::IsList<T>::value) {
    fits = j.is_array(), want = "list";
  } else if constexpr (detail::IsMap<T>::value) {
    fits = j.is_object(), want = "map";
  } else {
    fits = j.is_object(), want = "record";
  }
  if (!fits) return support::Error::New(fmt::format("json: cannot unmarshal {} into value of type {}", JSONKind(j), want));
  FromJson(j, out);
  return out;
}

// ---- field-named text ----

template <class T>
std::string Format(const T& v);

template <class R>
void FormatFields(const R& r, std::string& out, bool& first);

template <class R, class Def>
void FormatField(const R& r, const Def& def, std::string& out, bool& first) {
  if (!first) out += ' ';
  first = false;
  out += def.name;
  out += ':';
  if constexpr (requires { def.member; }) {
    out += Format(r.*(def.member));
  } else {
    using B = typename std::remove_cvref_t<Def>::BaseType;
    out += Format(static_cast<const B&>(r));
  }
}

template <class R>
void FormatFields(const R& r, std::string& out, bool& first) {
  std::apply([&](const auto&... defs) { (FormatField(r, defs, out, first), ...); }, RecordFields<R>::value);
}

// The %+v text: {Name:foo Timeout:0}, [a b], map[k:v], <nil>.
template <class T>
std::string Format(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (detail::kInteger<T>) {
    return std::to_string(v);
  } else if constexpr (detail::IsList<T>::value) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); i++) {
      if (i) s += ' ';
      s += Format(v[i]);
    }
    return s + "]";
  } else if constexpr (detail::IsMap<T>::value) {
    std::map<std::string, std::string> sorted;
    for (const auto& [k, e] : v) sorted[detail::KeyText(k)] = Format(e);
    std::string s = "map[";
    bool first = true;
    for (const auto& [k, e] : sorted) {
      if (!first) s += ' ';
      first = false;
      s += k + ":" + e;
    }
    return s + "]";
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!v) return "<nil>";
    return "&" + Format(*v);
  } else {
    static_assert(Record<T>, "no text form for this type");
    std::string s = "{";
    bool first = true;
    FormatFields(v, s, first);
    return s + "}";
  }
}

}  // namespace ferrowick::spdk::types
