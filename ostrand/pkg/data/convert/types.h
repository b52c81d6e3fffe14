// Type descriptions for record types. C++ has no reflection, so every record type that is encoded
// as JSON or read by the schema importer declares its fields once, in declaration order, with the
// field's name, type and tag text (keys "json", "ostrand" and "mapper"):
//
//   convert::Type NodeConfigSpec::Describe() {
//     return convert::Record<NodeConfigSpec>("NodeConfigSpec", kPkgPath, {
//         OSTRAND_FIELD(NodeConfigSpec, FileName, R"(json:"fileName")"),
//         OSTRAND_FIELD(NodeConfigSpec, Content, R"(json:"content")"),
//     });
//   }
//
// That one table drives the JSON encoding (omitempty, "-" to skip a field, embedded
// records without a JSON name promoted, map keys in order) and the importer's view of the type.
// Field names that begin with a capital are exported, as in the rest of the code base.
//
// C++ types map onto kinds as follows: bool, the fixed-width integers, float, double,
// std::complex, std::string, Value (any value), std::vector (a list that is never nil),
// std::optional<std::vector> and std::optional<std::map> (a list or map that may be nil),
// std::map<std::string, V>, std::optional / std::shared_ptr (pointers), std::array, std::function.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ostrand/pkg/data/convert/value.h"
#include "support/error.h"

namespace ostrand::data::convert {

enum class Kind {
  Invalid, Bool, Int, Int8, Int16, Int32, Int64, Uint, Uint8, Uint16, Uint32, Uint64, Uintptr,
  Float32, Float64, Complex64, Complex128, Array, Chan, Func, Interface, Map, Pointer, Slice,
  String, Struct, UnsafePointer,
};

// The kind's name as type texts spell it ("int8", "ptr", "struct").
std::string_view KindName(Kind k);

struct Type;
using TypeFn = const Type& (*)();

struct StructField {
  std::string name;
  bool embedded = false;
  TypeFn type = nullptr;
  std::string tag;
  const void* (*get)(const void* record) = nullptr;  // address of the field inside a record
  void* (*mut)(void* record) = nullptr;
  int index = 0;                                       // position in the record

  bool Exported() const { return !name.empty() && name[0] >= 'A' && name[0] <= 'Z'; }
  // The value of key in the tag text; empty when absent.
  std::string TagGet(std::string_view key) const;
};

struct Type {
  Kind kind = Kind::Invalid;
  std::string name;     // own name of a named type, empty otherwise
  std::string pkgPath;  // folder path of the declaring package, empty for built-in types
  TypeFn elem = nullptr;  // list, map, pointer and array element
  TypeFn key = nullptr;   // map key
  std::size_t length = 0;  // array length
  bool nilable = false;   // a list or map that can be nil
  std::vector<StructField> fields;

  // JSON encoding of a value of this type, appended to out.
  support::Error (*encode)(const void* p, std::string& out) = nullptr;
  // Whether the value counts as empty for omitempty: false, 0, "", a null pointer, an empty list
  // or map.
  bool (*isEmpty)(const void* p) = nullptr;
  // Fills a value of this type from its JSON-like form (keys matched exactly, unknown keys ignored, null leaves the value as it is).
  support::Error (*decode)(void* p, const Value& v) = nullptr;

  // The type's name as error texts print it ("v1.NodeConfig", "[]string", "*int64").
  std::string String() const;
  // Last element of pkgPath, the package's name.
  std::string PkgName() const;
};

template <class T>
const Type& TypeOf();

// Appends the JSON form of a value of the given type.
support::Error EncodeValue(const Type& t, const void* p, std::string& out);
// Encodes a record from its field table.
support::Error EncodeRecord(const Type& t, const void* p, std::string& out);
// Fills a record from a generic map through its field table.
support::Error DecodeRecord(const Type& t, void* p, const Value& v);
// Base64 text of bytes (standard alphabet, padded), the JSON form of byte lists.
std::string Base64(const std::vector<uint8_t>& b);
support::Result<std::vector<uint8_t>> DecodeBase64(std::string_view text);

// Fills any described value from a JSON-like value.
template <class T>
support::Error UnmarshalRecord(const Value& v, T* out) {
  return TypeOf<T>().decode(out, v);
}

// The JSON text of any described value.
template <class T>
support::Result<std::string> MarshalRecord(const T& v) {
  std::string out;
  if (auto err = TypeOf<T>().encode(&v, out)) return err;
  return out;
}

// ---- implementation of the type table ----

template <class>
struct MemberTraits;
template <class R, class M>
struct MemberTraits<M R::*> {
  using Record = R;
  using Field = M;
};

template <auto P>
StructField MakeField(std::string name, std::string tag, bool embedded = false) {
  using MT = MemberTraits<decltype(P)>;
  StructField f;
  f.name = std::move(name);
  f.embedded = embedded;
  f.type = &TypeOf<typename MT::Field>;
  f.tag = std::move(tag);
  f.get = [](const void* r) -> const void* { return &(static_cast<const typename MT::Record*>(r)->*P); };
  f.mut = [](void* r) -> void* { return &(static_cast<typename MT::Record*>(r)->*P); };
  return f;
}

#define OSTRAND_FIELD(Rec, Member, Tag) ::ostrand::data::convert::MakeField<&Rec::Member>(#Member, Tag)
#define OSTRAND_EMBED(Rec, Member, Tag) ::ostrand::data::convert::MakeField<&Rec::Member>(#Member, Tag, true)

// A record type with its fields; the JSON encoding comes from the table.
template <class R>
Type Record(std::string name, std::string pkgPath, std::vector<StructField> fields) {
  Type t;
  t.kind = Kind::Struct;
  t.name = std::move(name);
  t.pkgPath = std::move(pkgPath);
  t.fields = std::move(fields);
  for (std::size_t i = 0; i < t.fields.size(); i++) t.fields[i].index = static_cast<int>(i);
  return t;
}

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {
  using Elem = E;
};
template <class T>
struct IsMap : std::false_type {};
template <class V, class C, class A>
struct IsMap<std::map<std::string, V, C, A>> : std::true_type {
  using Elem = V;
};
template <class T>
struct IsOptional : std::false_type {};
template <class E>
struct IsOptional<std::optional<E>> : std::true_type {
  using Elem = E;
};
template <class T>
struct IsShared : std::false_type {};
template <class E>
struct IsShared<std::shared_ptr<E>> : std::true_type {
  using Elem = E;
};
template <class T>
struct IsArray : std::false_type {};
template <class E, std::size_t N>
struct IsArray<std::array<E, N>> : std::true_type {
  using Elem = E;
  static constexpr std::size_t size = N;
};
template <class T>
struct IsFunction : std::false_type {};
template <class S>
struct IsFunction<std::function<S>> : std::true_type {};

template <class T>
concept Described = requires { { T::Describe() } -> std::same_as<Type>; };

template <class T>
support::Error EncodeList(const T& l, std::string& out) {
  out.push_back('[');
  bool first = true;
  for (const auto& e : l) {
    if (!first) out.push_back(',');
    first = false;
    if (auto err = TypeOf<std::decay_t<decltype(e)>>().encode(&e, out)) return err;
  }
  out.push_back(']');
  return {};
}

template <class T>
support::Error EncodeMap(const T& m, std::string& out) {
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out.push_back(',');
    first = false;
    AppendJSONString(out, k);
    out.push_back(':');
    if (auto err = TypeOf<std::decay_t<decltype(v)>>().encode(&v, out)) return err;
  }
  out.push_back('}');
  return {};
}

support::Error EncodeFloat(double f, std::string& out);
support::Error Unsupported(const Type& t);

template <class T>
support::Error Encode(const void* p, std::string& out) {
  const T& v = *static_cast<const T*>(p);
  if constexpr (Described<T>) {
    return EncodeRecord(TypeOf<T>(), p, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return EncodeFloat(static_cast<double>(v), out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    AppendJSONString(out, v);
  } else if constexpr (std::is_same_v<T, Value>) {
    auto r = MarshalJSON(v);
    if (!r.ok()) return r.error();
    out += *r;
  } else if constexpr (IsVector<T>::value) {
    if constexpr (std::is_same_v<typename IsVector<T>::Elem, uint8_t>) {
      AppendJSONString(out, Base64(v));
    } else {
      return EncodeList(v, out);
    }
  } else if constexpr (IsArray<T>::value) {
    return EncodeList(v, out);
  } else if constexpr (IsMap<T>::value) {
    return EncodeMap(v, out);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      out += "null";
      return {};
    }
    return TypeOf<typename IsOptional<T>::Elem>().encode(&*v, out);
  } else if constexpr (IsShared<T>::value) {
    if (!v) {
      out += "null";
      return {};
    }
    return TypeOf<typename IsShared<T>::Elem>().encode(v.get(), out);
  } else {
    return Unsupported(TypeOf<T>());
  }
  return {};
}

support::Error Mismatch(const Value& v, const Type& t);
support::Result<int64_t> IntOf(const Value& v, const Type& t);
support::Result<double> FloatOf(const Value& v, const Type& t);

template <class T>
support::Error Decode(void* p, const Value& v) {
  T& out = *static_cast<T*>(p);
  if constexpr (std::is_same_v<T, Value>) {
    out = v;
    return {};
  } else {
    if (v.IsNull()) {
      if constexpr (IsOptional<T>::value || IsShared<T>::value) out = T{};
      return {};
    }
    if constexpr (Described<T>) {
      return DecodeRecord(TypeOf<T>(), p, v);
    } else if constexpr (std::is_same_v<T, bool>) {
      const bool* b = v.As<bool>();
      if (!b) return Mismatch(v, TypeOf<T>());
      out = *b;
    } else if constexpr (std::is_integral_v<T>) {
      auto i = IntOf(v, TypeOf<T>());
      if (!i.ok()) return i.error();
      if (*i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          (*i > 0 && static_cast<uint64_t>(*i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
        return support::Error::New("json: cannot unmarshal number " + std::to_string(*i) + " into Go value of type " + TypeOf<T>().String());
      }
      out = static_cast<T>(*i);
    } else if constexpr (std::is_floating_point_v<T>) {
      auto f = FloatOf(v, TypeOf<T>());
      if (!f.ok()) return f.error();
      out = static_cast<T>(*f);
    } else if constexpr (std::is_same_v<T, std::string>) {
      const std::string* s = v.As<std::string>();
      if (!s) return Mismatch(v, TypeOf<T>());
      out = *s;
    } else if constexpr (IsVector<T>::value) {
      using E = typename IsVector<T>::Elem;
      if constexpr (std::is_same_v<E, uint8_t>) {
        const std::string* s = v.As<std::string>();
        if (!s) return Mismatch(v, TypeOf<T>());
        auto b = DecodeBase64(*s);
        if (!b.ok()) return b.error();
        out = std::move(*b);
      } else {
        const List* l = v.As<List>();
        if (!l) return Mismatch(v, TypeOf<T>());
        out.clear();
        out.resize(l->size());
        for (std::size_t i = 0; i < l->size(); i++) {
          if (auto err = TypeOf<E>().decode(&out[i], (*l)[i])) return err;
        }
      }
    } else if constexpr (IsMap<T>::value) {
      const Map* m = v.As<Map>();
      if (!m) return Mismatch(v, TypeOf<T>());
      out.clear();
      for (const auto& [k, e] : *m) {
        if (auto err = TypeOf<typename IsMap<T>::Elem>().decode(&out[k], e)) return err;
      }
    } else if constexpr (IsOptional<T>::value) {
      if (!out) out.emplace();
      return TypeOf<typename IsOptional<T>::Elem>().decode(&*out, v);
    } else if constexpr (IsShared<T>::value) {
      if (!out) out = std::make_shared<typename IsShared<T>::Elem>();
      return TypeOf<typename IsShared<T>::Elem>().decode(out.get(), v);
    } else {
      return Unsupported(TypeOf<T>());
    }
    return {};
  }
}

template <class T>
bool Empty(const void* p) {
  const T& v = *static_cast<const T*>(p);
  if constexpr (Described<T>) {
    return false;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.IsNull();
  } else if constexpr (IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (IsArray<T>::value) {
    return IsArray<T>::size == 0;
  } else if constexpr (IsOptional<T>::value) {
    if constexpr (IsVector<typename IsOptional<T>::Elem>::value || IsMap<typename IsOptional<T>::Elem>::value) {
      return !v || v->empty();
    } else {
      return !v;
    }
  } else if constexpr (IsShared<T>::value) {
    return !v;
  } else {
    return false;
  }
}

template <class T>
Type Make() {
  Type t;
  if constexpr (Described<T>) {
    t = T::Describe();
  } else if constexpr (std::is_same_v<T, bool>) {
    t.kind = Kind::Bool;
  } else if constexpr (std::is_integral_v<T>) {
    constexpr bool s = std::is_signed_v<T>;
    switch (sizeof(T)) {
      case 1: t.kind = s ? Kind::Int8 : Kind::Uint8; break;
      case 2: t.kind = s ? Kind::Int16 : Kind::Uint16; break;
      case 4: t.kind = s ? Kind::Int32 : Kind::Uint32; break;
      default: t.kind = s ? Kind::Int64 : Kind::Uint64; break;
    }
  } else if constexpr (std::is_same_v<T, float>) {
    t.kind = Kind::Float32;
  } else if constexpr (std::is_floating_point_v<T>) {
    t.kind = Kind::Float64;
  } else if constexpr (std::is_same_v<T, std::complex<float>>) {
    t.kind = Kind::Complex64;
  } else if constexpr (std::is_same_v<T, std::complex<double>>) {
    t.kind = Kind::Complex128;
  } else if constexpr (std::is_same_v<T, std::string>) {
    t.kind = Kind::String;
  } else if constexpr (std::is_same_v<T, Value>) {
    t.kind = Kind::Interface;
  } else if constexpr (IsVector<T>::value) {
    t.kind = Kind::Slice;
    t.elem = &TypeOf<typename IsVector<T>::Elem>;
  } else if constexpr (IsArray<T>::value) {
    t.kind = Kind::Array;
    t.length = IsArray<T>::size;
    t.elem = &TypeOf<typename IsArray<T>::Elem>;
  } else if constexpr (IsMap<T>::value) {
    t.kind = Kind::Map;
    t.key = &TypeOf<std::string>;
    t.elem = &TypeOf<typename IsMap<T>::Elem>;
  } else if constexpr (IsOptional<T>::value) {
    using E = typename IsOptional<T>::Elem;
    if constexpr (IsVector<E>::value || IsMap<E>::value) {
      t = Make<E>();  // a list or map that may be nil is still a list or map
      t.nilable = true;
    } else {
      t.kind = Kind::Pointer;
      t.elem = &TypeOf<E>;
    }
  } else if constexpr (IsShared<T>::value) {
    t.kind = Kind::Pointer;
    t.elem = &TypeOf<typename IsShared<T>::Elem>;
  } else if constexpr (IsFunction<T>::value) {
    t.kind = Kind::Func;
  } else {
    static_assert(sizeof(T) == 0, "type has no description");
  }
  if (!Described<T> || !t.encode) t.encode = &Encode<T>;
  if (!Described<T> || !t.isEmpty) t.isEmpty = &Empty<T>;
  if constexpr (!IsFunction<T>::value && !std::is_same_v<T, std::complex<float>> && !std::is_same_v<T, std::complex<double>> &&
                !IsArray<T>::value) {
    if (!Described<T> || !t.decode) t.decode = &Decode<T>;
  }
  if (!t.decode) t.decode = [](void*, const Value&) -> support::Error { return support::Error::New("json: cannot unmarshal into this type"); };
  return t;
}

}  // namespace detail

template <class T>
const Type& TypeOf() {
  static const Type t = detail::Make<T>();
  return t;
}

}  // namespace ostrand::data::convert
