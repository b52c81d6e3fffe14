/*
 * Records the configuration an object was created with and later decides from typed views whether
 * a change calls for replacement. On creation the object is encoded to a map, pruned, written as
 * JSON, compressed and stored as an annotation on a copy; reading runs the same path backwards and
 * prepares the result again. The reconcilers turn both objects into typed records, compare the
 * fields that matter for their kind and return either false or ErrReplace. The job rule joins both
 * halves, since it compares a live template with the recorded one, and so depends on both sides
 * being pruned alike. Beyond constant tables and error objects built on first use, no state is
 * kept between calls.
 */
#include "ostrand/pkg/apply/apply.h"

#include <cxxabi.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "ostrand/pkg/apply/kinds.h"
#include "ostrand/pkg/data/convert/convert.h"
#include "ostrand/pkg/data/data.h"

namespace ostrand::apply {

using convert::List;
using convert::Map;
using convert::Value;

// Built on first use and shared from then on, as are the next two. Each call must return the same
// instance, because errors are matched by identity and a fresh one per call would match nothing.
const support::Error& ErrOwnerNotFound() {
  static const support::Error e = support::Error::New("owner not found");
  return e;
}
const support::Error& ErrInformerNotFound() {
  static const support::Error e = support::Error::New("informer not found");
  return e;
}
const support::Error& ErrReplace() {
  static const support::Error e = support::Error::New("replace object with changes");
  return e;
}

// These keys hold short identifying values of list items, such as a container's name or a port
// number, which would stop telling items apart if they were cut.
const std::vector<std::string>& ListItemKeepKeys() {
  static const std::vector<std::string> keys{"apiVersion", "containerPort", "devicePath", "ip", "kind",
                                             "mountPath", "name", "port", "topologyKey", "type"};
  return keys;
}

// The key is the full group, version and kind, with an empty group for core kinds. A kind that is
// not in the table has no replacement rule here.
const std::map<GroupVersionKind, Reconciler>& Reconcilers() {
  static const std::map<GroupVersionKind, Reconciler> table{
      {{"", "v1", "Secret"}, reconcileSecret},
      {{"", "v1", "Service"}, reconcileService},
      {{"batch", "v1", "Job"}, reconcileJob},
      {{"apps", "v1", "Deployment"}, reconcileDeployment},
      {{"apps", "v1", "DaemonSet"}, reconcileDaemonSet},
  };
  return table;
}

// ---- pruning ----

Map pruneValues(const Map& m, bool isList) {
  const auto& keep = ListItemKeepKeys();
  Map out;
  for (const auto& [k, v] : m) {
    if (const List* l = v.As<List>()) {
      out[k] = Value(pruneList(*l));
    } else if (const Map* sub = v.As<Map>()) {
      out[k] = Value(pruneValues(*sub, false));
    } else if ((isList && std::find(keep.begin(), keep.end(), k) != keep.end()) || v.IsNull()) {
      // Reached only by scalars and null, which are copied unchanged whatever their length.
      out[k] = v;
    } else if (const std::string* s = v.As<std::string>(); s && s->size() > kMaxRecordedText) {
      // A text of exactly 64 bytes is not cut, so pruning an already pruned map changes nothing.
      // The job rule relies on that.
      out[k] = Value(s->substr(0, kMaxRecordedText));
    } else {
      out[k] = v;
    }
  }
  return out;
}

// Keeps the number and order of elements. Maps get the list-item treatment, while plain elements
// are copied whole at any length: a 100-byte entry of an args list stays at 100 bytes.
List pruneList(const List& l) {
  List out;
  out.reserve(l.size());
  for (const auto& e : l) {
    if (const List* sub = e.As<List>()) {
      out.emplace_back(pruneList(*sub));
    } else if (const Map* m = e.As<Map>()) {
      out.emplace_back(pruneValues(*m, true));
    } else {
      out.push_back(e);
    }
  }
  return out;
}

// ---- annotation codec ----

std::string appliedToAnnotation(std::string_view bytes) {
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own. If
  // compression fails, the bytes are returned as they are; JSON objects stored that way still read
  // back, because the reader accepts a leading brace as plain text.
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::string(bytes);
  // With room for the worst case, a single call with Z_FINISH can complete the stream, so no
  // output loop is needed.
  std::vector<uint8_t> out(deflateBound(&zs, bytes.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // Shrinks the buffer to the bytes really written before encoding. The size must be read from the
  // stream state, and the state must be released on both outcomes, hence the check of rc after
  // deflateEnd.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::string(bytes);
  std::string text = convert::Base64(out);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// Reverses appliedToAnnotation. A value that is empty or cannot be read gives an empty text, which
// getOriginalObject takes as "nothing recorded", not as an error. Text starting with a brace is
// taken as uncompressed JSON.
std::string appliedFromAnnotation(std::string_view text) {
  if (text.empty() || text.front() == '{') return std::string(text);
  if (text.find('=') != std::string_view::npos) return "";  // the unpadded form has no fill characters
  auto compressed = convert::DecodeBase64(text);
  if (!compressed.ok()) return "";
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return "";
  zs.next_in = compressed->data();
  zs.avail_in = static_cast<uInt>(compressed->size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  // Inflates in pieces of 16 KiB and checks the total after each, so memory use passes the cap of
  // 4 MiB by no more than one piece, whatever size the stream would reach. Only Z_STREAM_END
  // counts as success, which means the gzip trailer was reached and matched.
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    // avail_out holds the unused part of the buffer, so the difference is what this round
    // produced.
    out.append(buf, sizeof buf - zs.avail_out);
    // A bounded read: an annotation that inflates beyond the cap counts as absent.
    if (out.size() > kMaxAppliedBytes) break;
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) break;  // truncated input
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END || out.size() > kMaxAppliedBytes) return "";
  return out;
}

// ---- applied configuration ----

support::Result<std::string> serializeApplied(const ObjectPtr& obj) {
  if (!obj) return support::Error::New("cannot serialize an absent object");
  auto m = convert::EncodeToMap(*obj);
  if (!m.ok()) return m.error();
  auto gvk = obj->GetObjectKind();
  // Only the core Secret is meant: a custom kind of the same name in another group keeps its data
  // in the record.
  if (gvk.Group.empty() && gvk.Kind == "Secret") {
    // Secret values would otherwise sit in the clear in the object's metadata.
    m->erase("data");
    m->erase("stringData");
  }
  return convert::MarshalJSON(Value(pruneValues(*m, false)));
}

// Returns a copy that carries its own configuration in the annotation and the group, version and
// kind given by the caller. The record is taken from obj before the annotation is set, so it does
// not contain itself. Existing annotations are kept and only the applied one is replaced.
support::Result<ObjectPtr> prepareObjectForCreate(const GroupVersionKind& gvk, const ObjectPtr& obj) {
  auto bytes = serializeApplied(obj);
  if (!bytes.ok()) return bytes.error();
  // The deep copy comes before any write, because the annotation and kind are set in place and the
  // caller's object must not change.
  auto copy = unstructured::ToUnstructured(obj->DeepCopyObject());
  if (!copy.ok()) return copy.error();
  auto u = *copy;
  data::Object root(u->Object);
  // Absent or null metadata is accepted and gets created by SetNested below; a value of another
  // type is an error rather than being overwritten.
  Value* meta = root.Get({"metadata"});
  if (meta && !meta->IsNull() && !meta->Is<Map>()) return support::Error::New(".metadata accessor error: not a map");
  Map annotations;
  if (Value* a = root.Get({"metadata", "annotations"}); a && !a->IsNull()) {
    const Map* am = a->As<Map>();
    if (!am) return support::Error::New(".metadata.annotations accessor error: not a map of texts");
    annotations = *am;
  }
  annotations[kAppliedAnnotation] = Value(appliedToAnnotation(*bytes));
  root.SetNested(Value(std::move(annotations)), {"metadata", "annotations"});
  u->SetAPIVersion(gvk.GV().String());
  u->SetKind(gvk.Kind);
  return ObjectPtr(u);
}

// Rebuilds the recorded object from live metadata. A missing or unreadable annotation gives a
// successful result holding a null pointer, so callers must check the pointer too; text that
// unpacks but is not a JSON object gives an error.
support::Result<ObjectPtr> getOriginalObject(const GroupVersionKind& gvk, const Map& metadata) {
  std::string annotation;
  if (auto a = metadata.find("annotations"); a != metadata.end()) {
    if (const Map* am = a->second.As<Map>()) {
      if (auto it = am->find(kAppliedAnnotation); it != am->end()) {
        if (const std::string* s = it->second.As<std::string>()) annotation = *s;
      }
    }
  }
  std::string bytes = appliedFromAnnotation(annotation);
  if (bytes.empty()) return ObjectPtr();
  auto v = convert::ParseJSON(bytes, convert::NumberMode::Native);
  if (!v.ok()) return v.error();
  Map* m = v->As<Map>();
  if (!m) return support::Error::New("json: cannot unmarshal into Go value of type map[string]interface {}");
  if (auto meta = m->find("metadata"); meta != m->end()) {
    // The creation time belongs to the earlier object and would otherwise be carried into the
    // rebuilt one.
    if (Map* mm = meta->second.As<Map>()) mm->erase("creationTimestamp");
  }
  // Preparing again sets the kind from gvk and adds a fresh annotation, so the result has the
  // shape of an object ready to be created.
  return prepareObjectForCreate(gvk, std::make_shared<unstructured::Unstructured>(std::move(*m)));
}

// ---- typed views and reconcilers ----

namespace {

// The name for error texts: "<nil>" for a null pointer, otherwise the demangled dynamic type after
// a star. __cxa_demangle allocates with malloc, so the result must go to free; the raw name is
// used if demangling fails.
std::string typeName(const ObjectPtr& obj) {
  if (!obj) return "<nil>";
  const auto& o = *obj;
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(o).name(), nullptr, nullptr, &status), std::free);
  return "*" + std::string(status == 0 && name ? name.get() : typeid(o).name());
}

// Gives a copy of the object as T. An object that already is a T is used directly, and others are
// decoded from their unstructured form. Null fails the cast and ends in the error "expected
// unstructured but got <nil>".
template <class T>
support::Result<T> typed(const ObjectPtr& obj) {
  if (auto t = std::dynamic_pointer_cast<T>(obj)) return *t;
  T out;
  if (auto err = convertObj(obj, data::convert::TypeOf<T>(), &out)) return err;
  return out;
}

// Reports a needed replacement as an error, not as true: a successful result is false in either
// reconciler path.
support::Result<bool> replaceWhen(bool differ) {
  if (differ) return ErrReplace();
  return false;
}

// Compares the selectors of two workloads. Both absent counts as equal and one absent as
// different, so dropping a selector asks for replacement.
template <class T>
support::Result<bool> reconcileSelector(const ObjectPtr& first, const ObjectPtr& second) {
  auto a = typed<T>(first);
  if (!a.ok()) return a.error();
  auto b = typed<T>(second);
  if (!b.ok()) return b.error();
  const auto& sa = a->Spec.Selector;
  const auto& sb = b->Spec.Selector;
  bool same = (!sa && !sb) || (sa && sb && *sa == *sb);
  return replaceWhen(!same);
}

// Tells whether a value means the same as leaving the member out: null, false, zero or anything
// empty. A number whose text cannot be converted falls back to 1 and so counts as set.
bool isZero(const Value& v) {
  if (v.IsNull()) return true;
  if (const bool* b = v.As<bool>()) return !*b;
  if (const int64_t* i = v.As<int64_t>()) return *i == 0;
  if (const double* d = v.As<double>()) return *d == 0;
  if (const convert::Number* n = v.As<convert::Number>()) return convert::ToFloat(v).value_or(1) == 0 && !n->text.empty();
  if (const std::string* s = v.As<std::string>()) return s->empty();
  if (const List* l = v.As<List>()) return l->empty();
  if (const Map* m = v.As<Map>()) return m->empty();
  return false;
}

// A resource quantity ("500m", "1Gi", "2e3") as a number.
bool quantity(const std::string& s, long double& out) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  std::size_t digits = i;
  while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) i++;
  if (i == digits) return false;
  std::string number = s.substr(0, i);
  char* end = nullptr;
  long double num = std::strtold(number.c_str(), &end);
  // Refuses a number that was only partly read, such as "1.5.2", where conversion stops at the
  // second dot.
  if (end != number.c_str() + number.size()) return false;
  std::string suffix = s.substr(i);
  static const std::map<std::string, long double> mult{
      {"", 1},       {"n", 1e-9L},           {"u", 1e-6L},           {"m", 1e-3L},           {"k", 1e3L},
      {"M", 1e6L},   {"G", 1e9L},            {"T", 1e12L},           {"P", 1e15L},           {"E", 1e18L},
      {"Ki", 1024.0L}, {"Mi", 1048576.0L},   {"Gi", 1073741824.0L},  {"Ti", 1099511627776.0L},
      {"Pi", 1125899906842624.0L}, {"Ei", 1152921504606846976.0L},
  };
  // The table goes first, so a lone "E" is the multiplier 1e18 and only an "E" with digits after
  // it, as in "2E3", is read as an exponent. An empty suffix is found here too, which keeps
  // suffix[0] below in range.
  if (auto it = mult.find(suffix); it != mult.end()) {
    out = num * it->second;
    return true;
  }
  if ((suffix[0] == 'e' || suffix[0] == 'E') && suffix.size() > 1) {
    auto e = convert::ParseInt(suffix.substr(1));
    if (!e.ok() || std::llabs(*e) > 4000) return false;
    out = num * std::pow(10.0L, static_cast<long double>(*e));
    return true;
  }
  return false;
}

// Suffix multipliers such as 1e-3 are not exact in binary: amounts agree within rounding.
bool sameAmount(long double a, long double b) {
  // The tolerance grows with the larger amount, so it suits tiny and huge values alike; zero
  // agrees only with zero.
  return std::fabs(a - b) <= 1e-15L * std::max(std::fabs(a), std::fabs(b));
}

// Compares two values recursively. The flag quantities says that a text here is a resource amount,
// so that "500m" equals "0.5" under requests while the image texts "1" and "1.0" stay different.
bool semantic(const Value& a, const Value& b, bool quantities) {
  if (isZero(a) && isZero(b)) return true;
  const Map* ma = a.As<Map>();
  const Map* mb = b.As<Map>();
  if (ma || mb) {
    static const Map empty;
    const Map& x = ma ? *ma : empty;
    const Map& y = mb ? *mb : empty;
    // A side that is not a map may stand in as an empty map only if it is zero; any other mix of
    // types differs.
    if ((!ma && !isZero(a)) || (!mb && !isZero(b))) return false;
    static const Value absent;
    for (const auto& [k, v] : x) {
      auto it = y.find(k);
      const Value& other = it == y.end() ? absent : it->second;
      // Members of resource maps, and size limits, are quantities.
      bool q = v.Is<Map>() || other.Is<Map>() ? (k == "limits" || k == "requests" || k == "overhead")
                                               : (quantities || k == "sizeLimit");
      if (!semantic(v, other, q)) return false;
    }
    // Shared keys were compared above, so only those missing from x remain, and they must be zero
    // to count as absent.
    for (const auto& [k, v] : y) {
      if (!x.count(k) && !isZero(v)) return false;
    }
    return true;
  }
  const List* la = a.As<List>();
  const List* lb = b.As<List>();
  if (la || lb) {
    // Order and length matter in lists. An empty list against a missing one was already accepted
    // by the zero test at the top.
    if (!la || !lb || la->size() != lb->size()) return false;
    for (std::size_t i = 0; i < la->size(); i++) {
      if (!semantic((*la)[i], (*lb)[i], false)) return false;
    }
    return true;
  }
  bool na = a.Is<int64_t>() || a.Is<double>() || a.Is<convert::Number>();
  bool nb = b.Is<int64_t>() || b.Is<double>() || b.Is<convert::Number>();
  // Falling back to NAN makes a number that cannot be converted unequal to everything, itself
  // included.
  if (na && nb) return convert::ToFloat(a).value_or(NAN) == convert::ToFloat(b).value_or(NAN);
  const std::string* sa = a.As<std::string>();
  const std::string* sb = b.As<std::string>();
  if (sa && sb) {
    if (*sa == *sb) return true;
    long double qa = 0, qb = 0;
    if (quantities && quantity(*sa, qa) && quantity(*sb, qb)) return sameAmount(qa, qb);
    // Two texts that differ may still name the same instant with different offsets, such as
    // 01:00:00+01:00 and 00:00:00Z.
    auto ta = unstructured::ParseRFC3339(*sa);
    auto tb = unstructured::ParseRFC3339(*sb);
    return ta.ok() && tb.ok() && *ta == *tb;
  }
  // JSON allows an amount as a number or a text, so 1 and "1" agree under limits, whichever side
  // holds the text.
  if (quantities && (sa || sb) && (na || nb)) {
    long double q = 0;
    const std::string& s = sa ? *sa : *sb;
    double n = convert::ToFloat(sa ? b : a).value_or(NAN);
    return quantity(s, q) && sameAmount(q, static_cast<long double>(n));
  }
  return a == b;
}

}  // namespace

bool semanticEqual(const Value& a, const Value& b) { return semantic(a, b, false); }

support::Error convertObj(const ObjectPtr& src, const data::convert::Type& targetType, void* target) {
  auto u = std::dynamic_pointer_cast<unstructured::Unstructured>(src);
  if (!u) return support::Error::New("expected unstructured but got " + typeName(src));
  return targetType.decode(target, Value(u->Object));
}

support::Result<bool> reconcileDaemonSet(const ObjectPtr& first, const ObjectPtr& second) {
  return reconcileSelector<DaemonSet>(first, second);
}

support::Result<bool> reconcileDeployment(const ObjectPtr& first, const ObjectPtr& second) {
  return reconcileSelector<Deployment>(first, second);
}

support::Result<bool> reconcileSecret(const ObjectPtr& first, const ObjectPtr& second) {
  auto a = typed<Secret>(first);
  if (!a.ok()) return a.error();
  auto b = typed<Secret>(second);
  if (!b.ok()) return b.error();
  // An empty type in the second object states no wish and leads to no replacement; the service
  // rule works the same way.
  return replaceWhen(!b->Type.empty() && b->Type != a->Type);
}

support::Result<bool> reconcileService(const ObjectPtr& first, const ObjectPtr& second) {
  auto a = typed<Service>(first);
  if (!a.ok()) return a.error();
  auto b = typed<Service>(second);
  if (!b.ok()) return b.error();
  return replaceWhen(!b->Spec.Type.empty() && b->Spec.Type != a->Spec.Type);
}

// Compares the template of the first job with the one recorded in the second job's annotation, not
// with the second's own spec. Without a record the rebuilt object is null, and its typed view
// fails with "expected unstructured but got <nil>".
support::Result<bool> reconcileJob(const ObjectPtr& first, const ObjectPtr& second) {
  auto a = typed<Job>(first);
  if (!a.ok()) return a.error();
  // The null test must come first: the error returned on the next line keeps second from being
  // dereferenced further down.
  auto secondMap = second ? unstructured::ToUnstructured(second) : support::Result<unstructured::UnstructuredPtr>(support::Error::New("expected unstructured but got <nil>"));
  if (!secondMap.ok()) return secondMap.error();
  Map meta;
  if (auto m = (*secondMap)->Object.find("metadata"); m != (*secondMap)->Object.end() && m->second.Is<Map>()) meta = *m->second.As<Map>();
  auto original = getOriginalObject(second->GetObjectKind(), meta);
  if (!original.ok()) return original.error();
  auto b = typed<Job>(*original);
  if (!b.ok()) return b.error();
  // The recorded template was pruned when it was recorded: prune the other side the same way.
  auto prune = [](const Value& t) { return t.Is<Map>() ? Value(pruneValues(*t.As<Map>(), false)) : t; };
  return replaceWhen(!semanticEqual(prune(a->Spec.Template), prune(b->Spec.Template)));
}

}  // namespace ostrand::apply
