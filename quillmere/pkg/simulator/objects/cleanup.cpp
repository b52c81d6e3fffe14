/*
 * Edits the map tree of a bundle object in place, in two separate passes. cleanupObjects walks the
 * whole tree and drops what cannot be sent; objectHousekeeping saves the creation time and then
 * hands the object to at most one function chosen by its kind. The clean-up has to come first,
 * because some of those functions write the string "null" on purpose and a later clean-up would
 * delete it again. The small path helpers carry the work: they tell a missing member from one of
 * the wrong type, and an error from them ends the housekeeping with the edits made so far still in
 * the object.
 */
#include "quillmere/pkg/simulator/objects/cleanup.h"

#include <time.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "quillmere/pkg/simulator/apis/simulator.quillmere.io/v1/register.h"

namespace quillmere::simulator::objects {

using convert::List;
using convert::Map;
using convert::Value;
using support::Error;
using Path = std::vector<std::string>;

namespace {

// The same text that cleanupObjects deletes, so it may be filled in only after that pass has run.
constexpr char kNullFiller[] = "null";
constexpr char kEventFiller[] = "sim-generated";

// Puts a dot before every segment, so {"spec", "rules"} gives ".spec.rules" and an empty path
// gives an empty string.
std::string jsonPath(const Path& p) {
  std::string out;
  for (const auto& f : p) out += "." + f;
  return out;
}

// The type name of a value as accessor errors print it ("<nil>", "string", "map[string]interface {}").
std::string typeName(const Value& v) {
  if (v.IsNull()) return "<nil>";
  if (v.Is<bool>()) return "bool";
  if (v.Is<int64_t>()) return "int64";
  if (v.Is<double>()) return "float64";
  if (v.Is<std::string>()) return "string";
  if (v.Is<List>()) return "[]interface {}";
  if (v.Is<Map>()) return "map[string]interface {}";
  return "interface {}";
}

// Strings come out bare and other values as JSON. A value that cannot be marshalled becomes "?",
// so building an error message never fails itself.
std::string valueText(const Value& v) {
  if (v.IsNull()) return "<nil>";
  if (const auto* s = v.As<std::string>()) return *s;
  auto j = convert::MarshalJSON(v);
  return j.ok() ? *j : std::string("?");
}

// For the number 5 at {"metadata", "name"} with want "string" the text is ".metadata.name accessor
// error: 5 is of the type int64, expected string".
Error typeError(const Path& p, const Value& v, std::string_view want) {
  return Error::New(fmt::format("{} accessor error: {} is of the type {}, expected {}", jsonPath(p), valueText(v), typeName(v), want));
}

// The value at a path through maps; an intermediate that is no map is an error, a missing member
// is "not found" (nullptr).
support::Result<Value*> nestedField(Map& obj, const Path& p) {
  // The result points into obj, so writing through it changes the object, and it must not be used
  // once that member is erased. A member that is present but null gives a pointer to a null value,
  // which callers see as a wrong type and not as missing.
  Map* m = &obj;
  for (size_t i = 0; i < p.size(); i++) {
    auto it = m->find(p[i]);
    if (it == m->end()) return static_cast<Value*>(nullptr);
    if (i + 1 == p.size()) return &it->second;
    m = it->second.As<Map>();
    // The error names the path only as far as the offending member: when "http" in {"spec",
    // "http", "paths"} is a string, i is 1 and the text starts with ".spec.http".
    if (!m) return typeError(Path(p.begin(), p.begin() + static_cast<long>(i) + 1), it->second, "map[string]interface{}");
  }
  // Reached only for an empty path, since the loop returns at the last segment.
  return static_cast<Value*>(nullptr);
}

// Missing gives nullopt, while any other type, null included, is an error. The string is a copy
// and stays valid when the object is edited afterwards.
support::Result<std::optional<std::string>> nestedString(Map& obj, const Path& p) {
  auto v = nestedField(obj, p);
  if (!v.ok()) return v.error();
  if (!*v) return std::optional<std::string>();
  const auto* s = (*v)->As<std::string>();
  if (!s) return typeError(p, **v, "string");
  return std::optional<std::string>(*s);
}

// A map of strings; absent gives nullopt.
support::Result<std::optional<std::map<std::string, std::string>>> nestedStringMap(Map& obj, const Path& p) {
  // Builds a separate map, so a caller that changes it has to store it again with setNestedField.
  // A single value that is no string fails the whole read.
  auto v = nestedField(obj, p);
  if (!v.ok()) return v.error();
  if (!*v) return std::optional<std::map<std::string, std::string>>();
  const Map* m = (*v)->As<Map>();
  if (!m) return typeError(p, **v, "map[string]interface{}");
  std::map<std::string, std::string> out;
  for (const auto& [k, val] : *m) {
    const auto* s = val.As<std::string>();
    if (!s) {
      return Error::New(fmt::format("{} accessor error: contains non-string value in the map under key \"{}\": {} is of the type {}, expected string",
                                    jsonPath(p), k, valueText(val), typeName(val)));
    }
    out[k] = *s;
  }
  return std::optional<std::map<std::string, std::string>>(std::move(out));
}

// Returns the list inside the object and not a copy; nullptr means the member is missing.
support::Result<List*> nestedSlice(Map& obj, const Path& p) {
  auto v = nestedField(obj, p);
  if (!v.ok()) return v.error();
  if (!*v) return static_cast<List*>(nullptr);
  List* l = (*v)->As<List>();
  if (!l) return typeError(p, **v, "[]interface {}");
  return l;
}

// Sets the member at a path, making missing maps; a member on the way that is no map is an error.
Error setNestedField(Map& obj, Value v, const Path& p) {
  // The path must not be empty, because its last segment is the member to set. A failure leaves
  // obj as it was: once one map had to be made, everything below it is new and empty, so a member
  // of the wrong type can only be met before the first insertion.
  Map* m = &obj;
  for (size_t i = 0; i + 1 < p.size(); i++) {
    auto it = m->find(p[i]);
    if (it == m->end()) it = m->emplace(p[i], Value(Map{})).first;
    Map* next = it->second.As<Map>();
    if (!next) {
      return Error::New(fmt::format("value cannot be set because {} is not a map[string]interface{{}}",
                                    jsonPath(Path(p.begin(), p.begin() + static_cast<long>(i) + 1))));
    }
    m = next;
  }
  (*m)[p.back()] = std::move(v);
  return Error();
}

// A missing or non-map parent means there is nothing to remove and is no error. Parents stay even
// when they become empty. The path needs at least one segment.
void removeNestedField(Map& obj, const Path& p) {
  Map* m = &obj;
  for (size_t i = 0; i + 1 < p.size(); i++) {
    auto it = m->find(p[i]);
    if (it == m->end()) return;
    m = it->second.As<Map>();
    if (!m) return;
  }
  m->erase(p.back());
}

// This is a rename: the old key is erased, and a value already under the new key is overwritten.
// The two keys must differ, or the entry itself would be lost.
void copyKeyValue(std::map<std::string, std::string>& m, const std::string& from, const std::string& to) {
  auto it = m.find(from);
  if (it == m.end()) return;
  m[to] = it->second;
  m.erase(from);
}

Value stringMapValue(const std::map<std::string, std::string>& m) {
  Map out;
  for (const auto& [k, v] : m) out[k] = Value(v);
  return Value(std::move(out));
}

// An empty string counts as missing here and is replaced; any other string is kept. A member that
// is no string gives an error and is not overwritten.
Error checkAndSetDefaultValue(Map& obj, const Path& p, const std::string& value) {
  auto s = nestedString(obj, p);
  if (!s.ok()) return s.error();
  if (*s && !(*s)->empty()) return Error();
  return setNestedField(obj, Value(value), p);
}

// Unlike checkAndSetDefaultValue, this keeps an empty string and fills only a missing member.
// Filling also creates missing parents, so an object without a status gets one that holds just the
// filler.
Error cleanupDeviceOrStatus(Map& obj, const Path& p) {
  auto s = nestedString(obj, p);
  if (!s.ok()) {
    std::string joined;
    for (const auto& f : p) joined += (joined.empty() ? "" : ".") + f;
    return Error::New(fmt::format("unable to fetch fields {} from object {}", joined, s.error().Text()));
  }
  if (*s) return Error();
  return setNestedField(obj, Value(kNullFiller), p);
}

// Time of an RFC 3339 text with its zone offset; false when the text is not in that form.
bool parseRFC3339(const std::string& s, std::chrono::sys_time<std::chrono::microseconds>& at, int& offsetSeconds) {
  int Y, M, D, h, m, sec, n = 0;
  // The %n count must be 19, the length of "2006-01-02T15:04:05". This turns away texts with
  // shorter fields, such as "2024-1-2T3:4:5", which would otherwise also yield six numbers.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &Y, &M, &D, &h, &m, &sec, &n) != 6 || n != 19) return false;
  // A second of 60 is let through for leap seconds; the sum at the end carries it into the next
  // minute.
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return false;
  size_t i = 19;
  int64_t micros = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the sixth are read but dropped, and short fractions are padded below: ".5"
      // gives 5 and then 500000 microseconds, ".1234567" gives 123456.
      if (digits < 6) micros = micros * 10 + (s[i] - '0');
      digits++;
      i++;
    }
    if (digits == 0) return false;
    for (int d = digits; d < 6; d++) micros *= 10;
  }
  // The zone has to end the text, so trailing characters after "Z" or after the offset make the
  // parse fail.
  if (i < s.size() && s[i] == 'Z' && i + 1 == s.size()) {
    offsetSeconds = 0;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh, om;
    if (std::sscanf(s.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2) return false;
    // The sign covers hours and minutes alike: "-03:30" gives -(3 * 3600 + 30 * 60) = -12600.
    offsetSeconds = (s[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  } else {
    return false;
  }
  using namespace std::chrono;
  auto days = sys_days(year_month_day(year(Y), month(static_cast<unsigned>(M)), day(static_cast<unsigned>(D))));
  // Subtracting the offset turns the written clock time into UTC, so 12:00:00+02:00 is stored as
  // 10:00:00. The offset is handed back separately so that formatMicros can show the original zone
  // again.
  at = time_point_cast<microseconds>(days + hours(h) + minutes(m) + seconds(sec) - seconds(offsetSeconds)) + microseconds(micros);
  return true;
}

// The reverse of parseRFC3339, with always six fraction digits. An offset of zero prints as "Z";
// -12600 prints as "-03:30", from 12600 / 3600 = 3 and 12600 % 3600 / 60 = 30.
std::string formatMicros(std::chrono::sys_time<std::chrono::microseconds> at, int offsetSeconds) {
  using namespace std::chrono;
  auto local = at + seconds(offsetSeconds);
  // floor rounds towards the earlier day even before 1970, which keeps the time of day from going
  // negative.
  auto days = floor<std::chrono::days>(local);
  year_month_day ymd(days);
  hh_mm_ss<microseconds> t(local - days);
  std::string zone = "Z";
  if (offsetSeconds != 0) {
    int a = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    zone = fmt::format("{}{:02}:{:02}", offsetSeconds < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}{}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), t.hours().count(), t.minutes().count(), t.seconds().count(),
                     t.subseconds().count(), zone);
}

}  // namespace

std::string CreationTimestampAnnotation() { return std::string(apis::v1::kAnnotationDomain) + "/creationTimestamp"; }
std::string ControllerUIDLabel() { return std::string(apis::v1::kAnnotationDomain) + "/controller-uid"; }

// Never returns an error, which is why the recursive calls below ignore the result.
Error cleanupObjects(Map& obj) {
  for (auto it = obj.begin(); it != obj.end();) {
    Value& v = it->second;
    const auto* s = v.As<std::string>();
    // Members are tested before any descent, so a resourceVersion goes whatever its type. The
    // exception for "key" holds at every depth, as "null" may be a real value there.
    if ((s && *s == "null" && it->first != "key") || it->first == "resourceVersion") {
      // erase gives the following element, so this branch must skip the ++it at the end of the
      // loop.
      it = obj.erase(it);
      continue;
    }
    // The list is replaced only when it holds a map: [{"a": 1}, "x"] becomes [{"a": 1}], while
    // ["a", "null"] stays whole, including its "null". Lists directly inside lists are not
    // entered. A map left empty by the cleaning is kept as an empty map.
    if (List* l = v.As<List>()) {
      List maps;
      for (auto& e : *l) {
        if (Map* m = e.As<Map>()) {
          cleanupObjects(*m);
          maps.push_back(std::move(e));
        }
      }
      if (!maps.empty()) *l = std::move(maps);
    } else if (Map* m = v.As<Map>()) {
      cleanupObjects(*m);
    }
    ++it;
  }
  return Error();
}

// Labels that are missing or unreadable do not stop the clean-up. The template labels and the
// selector go because the API server normally generates a matching pair for a new Job, tied to its
// new uid.
Error jobCleanup(Unstructured& u) {
  Map& obj = u.Object;
  auto labels = nestedStringMap(obj, {"metadata", "labels"});
  if (labels.ok() && *labels) {
    auto& l = **labels;
    // Works on the copy that nestedStringMap made; the object changes only when the map is stored
    // again.
    copyKeyValue(l, "controller-uid", ControllerUIDLabel());
    (void)setNestedField(obj, stringMapValue(l), {"metadata", "labels"});
  }
  removeNestedField(obj, {"spec", "template", "metadata", "labels"});
  removeNestedField(obj, {"spec", "selector"});
  return Error();
}

// Drops the old-style time, count and source members, then makes sure that eventTime and the
// reporting members are filled. An eventTime that is null or no string is an error and is not
// replaced.
Error cleanupEvent(Unstructured& u) {
  Map& obj = u.Object;
  if (u.GetObjectKind().Group == "events.k8s.io") {
    // Events of this API group carry the older members under names that start with "deprecated";
    // the core group uses the plain names in the other branch.
    for (const char* k : {"deprecatedFirstTimestamp", "deprecatedLastTimestamp", "deprecatedCount", "deprecatedSource"}) obj.erase(k);
  } else {
    for (const char* k : {"firstTimestamp", "lastTimestamp", "count", "source"}) obj.erase(k);
  }
  obj.erase("series");
  auto eventTime = nestedString(obj, {"eventTime"});
  if (!eventTime.ok()) return eventTime.error();
  if (!*eventTime || (*eventTime)->empty()) {
    auto created = nestedString(obj, {"metadata", "creationTimestamp"});
    if (!created.ok()) return created.error();
    std::chrono::sys_time<std::chrono::microseconds> at;
    int offset = 0;
    // A creation time that is present must parse, so an empty string is an error. The current time
    // is used only when the member is missing.
    if (*created) {
      if (!parseRFC3339(**created, at, offset)) {
        return Error::New(fmt::format("parsing time \"{}\" as \"2006-01-02T15:04:05Z07:00\": cannot parse", **created));
      }
    } else {
      at = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
      time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
      struct tm tm {};
      localtime_r(&t, &tm);
      // Takes the local zone's offset at this moment, daylight saving included, so that the text
      // shows local time with its zone.
      offset = static_cast<int>(tm.tm_gmtoff);
    }
    // The time is written with microseconds: "2024-05-01T10:00:00Z" becomes
    // "2024-05-01T10:00:00.000000Z".
    if (Error err = setNestedField(obj, Value(formatMicros(at, offset)), {"eventTime"})) return err;
  }
  for (const char* f : {"reportingController", "reportingInstance", "action"}) {
    if (Error err = checkAndSetDefaultValue(obj, {f}, kEventFiller)) return err;
  }
  return Error();
}

// Other kinds keep their managedFields, as no other function here removes them.
Error cleanupSecret(Unstructured& u) {
  removeNestedField(u.Object, {"metadata", "managedFields"});
  return Error();
}

// Converts only the old API version and leaves any other Ingress alone. Rules and paths are
// changed in copies that are stored at the end, so an error inside them leaves the old rules in
// the object, though the new apiVersion is already set.
Error cleanupIngress(Unstructured& u) {
  if (u.GetAPIVersion() != "extensions/v1beta1") return Error();
  Map& obj = u.Object;
  u.SetAPIVersion("networking.k8s.io/v1");
  auto rules = nestedSlice(obj, {"spec", "rules"});
  if (!rules.ok()) return rules.error();
  List newRules = *rules ? **rules : List{};
  for (auto& rule : newRules) {
    Map* r = rule.As<Map>();
    if (!r) return Error::New("unable to assert rules into a map");
    auto paths = nestedSlice(*r, {"http", "paths"});
    if (!paths.ok()) return paths.error();
    List newPaths = *paths ? **paths : List{};
    for (auto& path : newPaths) {
      Map* p = path.As<Map>();
      if (!p) return Error::New("unable to assert paths to map");
      // A backend of serviceName "web" and servicePort 80 becomes {"service": {"name": "web",
      // "port": {"number": 80}}}. Both values must be read before the assignment below replaces
      // the whole backend, because port points into it.
      auto name = nestedString(*p, {"backend", "serviceName"});
      if (!name.ok()) return name.error();
      auto port = nestedField(*p, {"backend", "servicePort"});
      if (!port.ok()) return port.error();
      int64_t number = 0;
      if (*port) {
        const int64_t* n = (*port)->As<int64_t>();
        // Only whole numbers are converted; a port given by name is a string and ends in this
        // error.
        if (!n) return typeError({"backend", "servicePort"}, **port, "int64");
        number = *n;
      }
      (*p)["backend"] = Value(Map{{"service", Value(Map{{"name", Value(name->value_or(""))}, {"port", Value(Map{{"number", Value(number)}})}})}});
    }
    // r points into newRules, so this updates the copy. A rule without an http member gets one
    // with an empty path list.
    if (Error err = setNestedField(*r, Value(std::move(newPaths)), {"http", "paths"})) return err;
  }
  return setNestedField(obj, Value(std::move(newRules)), {"spec", "rules"});
}

// An APIService without a service is handled by the API server itself, so the two TLS members,
// which concern the connection to that service, have no use either.
Error apiServiceCleanup(Unstructured& u) {
  for (const char* f : {"service", "caBundle", "insecureSkipTLSVerify"}) removeNestedField(u.Object, {"spec", f});
  return Error();
}

// Members that already hold a string keep it. The first one of another type ends the loop, with
// earlier fillers left in place.
Error blockDevicesCleanup(Unstructured& u) {
  for (const Path& p : {Path{"spec", "fileSystem", "mountPoint"}, Path{"status", "deviceStatus", "fileSystem", "mountPoint"},
                        Path{"status", "deviceStatus", "fileSystem", "type"}}) {
    if (Error err = cleanupDeviceOrStatus(u.Object, p)) return err;
  }
  return Error();
}

// Gives each listener without a name the filler name. A missing list is fine, but a null one is an
// error. The work is done on a copy, so a failure leaves the object unchanged.
Error loadBalancerCleanup(Unstructured& u) {
  auto listeners = nestedField(u.Object, {"spec", "listeners"});
  if (!listeners.ok()) return Error::New("unable to fetch listeners from the object " + listeners.error().Text());
  if (!*listeners) return Error();
  const List* l = (*listeners)->As<List>();
  if (!l) return Error::New("unable to assert listeners interface as []interface{}");
  List copy = *l;
  for (auto& e : copy) {
    Map* m = e.As<Map>();
    if (!m) return Error::New("unable to assert listener into a map[string]interface{}");
    if (m->find("name") == m->end()) (*m)["name"] = Value(kNullFiller);
  }
  return setNestedField(u.Object, Value(std::move(copy)), {"spec", "listeners"});
}

// Without this member the API server falls back to the conversion strategy None, so no conversion
// webhook is called.
Error cleanupCRDConversion(Unstructured& u) {
  removeNestedField(u.Object, {"spec", "conversion"});
  return Error();
}

// Annotations are read before anything is changed, so a malformed map stops the object untouched.
// The per-kind step comes last and its error is the result.
Error objectHousekeeping(Unstructured& u) {
  Map& obj = u.Object;
  auto annotations = nestedStringMap(obj, {"metadata", "annotations"});
  if (!annotations.ok()) return annotations.error();
  auto meta = nestedField(obj, {"metadata"});
  if (!meta.ok()) return meta.error();
  if (*meta && !(*meta)->Is<Map>()) return typeError({"metadata"}, **meta, "map[string]interface{}");
  if (*meta) {
    Map& m = *(*meta)->As<Map>();
    auto created = m.find("creationTimestamp");
    // An object without a creation time gets no annotation and also keeps its resourceVersion
    // here. The creationTimestamp member itself stays, and cleanupEvent reads it afterwards.
    if (created != m.end() && !created->second.IsNull()) {
      const auto* ts = created->second.As<std::string>();
      if (!ts) return typeError({"metadata", "creationTimestamp"}, created->second, "string");
      auto ann = annotations->value_or(std::map<std::string, std::string>{});
      ann[CreationTimestampAnnotation()] = *ts;
      removeNestedField(obj, {"metadata", "resourceVersion"});
      if (Error err = setNestedField(obj, stringMapValue(ann), {"metadata", "annotations"})) return err;
    }
  }
  struct KindAction {
    const char* kind;
    Error (*action)(Unstructured&);
  };
  // Matches the kind text exactly and ignores the API group. A kind that is not listed passes
  // without further change; a new one needs just a row here.
  static constexpr KindAction kActions[] = {
      {"Job", jobCleanup},
      {"Batch", jobCleanup},
      {"Event", cleanupEvent},
      {"Secret", cleanupSecret},
      {"Ingress", cleanupIngress},
      {"APIService", apiServiceCleanup},
      {"BlockDevice", blockDevicesCleanup},
      {"LoadBalancer", loadBalancerCleanup},
      {"CustomResourceDefinition", cleanupCRDConversion},
  };
  std::string kind = u.GetKind();
  for (const auto& a : kActions) {
    if (kind == a.kind) return a.action(u);
  }
  return Error();
}

}  // namespace quillmere::simulator::objects
