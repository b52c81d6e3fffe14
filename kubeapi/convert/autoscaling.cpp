/*
 * Rewrites autoscaler JSON in place between autoscaling v2 and the older v1 and v2beta1 shapes.
 * One table of member moves serves the spec metrics, a second derived from it serves the status
 * metrics, and both are read in either direction. What an older shape has no member for is stored
 * as JSON text in annotations on the way down and read back on the way up. The order matters:
 * conversions from v2 clear these annotations before writing new ones, and conversions to v2 clear
 * them last, once they have been read.
 */
#include <cctype>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kubeapi/convert/families.h"
#include "kubeapi/convert/fields.h"

namespace kubeapi::convert {

using nlohmann::json;

namespace {

// What autoscaling/v1 cannot express, and v2beta1 the behavior, travels in these annotations.
constexpr const char* kMetricsAnnotation = "autoscaling.alpha.kubernetes.io/metrics";
// This annotation and the conditions one are written only on the way to v1; v2beta1 keeps current
// metrics and conditions in its status.
constexpr const char* kCurrentMetricsAnnotation = "autoscaling.alpha.kubernetes.io/current-metrics";
constexpr const char* kConditionsAnnotation = "autoscaling.alpha.kubernetes.io/conditions";
constexpr const char* kBehaviorAnnotation = "autoscaling.alpha.kubernetes.io/behavior";

void dropRoundTripAnnotations(json& obj) {
  DropAnnotations(obj, {kMetricsAnnotation, kCurrentMetricsAnnotation, kConditionsAnnotation, kBehaviorAnnotation});
}

// The metric sources and statuses of v2 (first path) and of v2beta1 and v1 (second path), by
// metric type. The source member is named after the type in both shapes.
const std::map<std::string, std::pair<std::string, std::vector<Move>>>& specMoves() {
  // The old names are not regular, so they are spelled out per type: an average value is
  // averageValue under Object but targetAverageValue under Pods, and the selector is
  // metricSelector only under External. The target's type has no row, because the old shapes lack
  // it; targetType works it out again.
  static const std::map<std::string, std::pair<std::string, std::vector<Move>>> table = {
      {"Object",
       {"object",
        {{{"describedObject"}, {"target"}},
         {{"metric", "name"}, {"metricName"}},
         {{"metric", "selector"}, {"selector"}},
         {{"target", "value"}, {"targetValue"}},
         {{"target", "averageValue"}, {"averageValue"}}}}},
      {"Pods",
       {"pods",
        {{{"metric", "name"}, {"metricName"}},
         {{"metric", "selector"}, {"selector"}},
         {{"target", "averageValue"}, {"targetAverageValue"}}}}},
      {"Resource",
       {"resource",
        {{{"name"}, {"name"}},
         {{"target", "averageUtilization"}, {"targetAverageUtilization"}},
         {{"target", "averageValue"}, {"targetAverageValue"}}}}},
      {"ContainerResource",
       {"containerResource",
        {{{"name"}, {"name"}},
         {{"container"}, {"container"}},
         {{"target", "averageUtilization"}, {"targetAverageUtilization"}},
         {{"target", "averageValue"}, {"targetAverageValue"}}}}},
      {"External",
       {"external",
        {{{"metric", "name"}, {"metricName"}},
         {{"metric", "selector"}, {"metricSelector"}},
         {{"target", "value"}, {"targetValue"}},
         {{"target", "averageValue"}, {"targetAverageValue"}}}}},
  };
  return table;
}

// The statuses mirror the sources: v2's "target" becomes "current", and the old shape's
// "targetX" members "currentX".
const std::map<std::string, std::pair<std::string, std::vector<Move>>>& statusMoves() {
  // Works on a copy, so the spec table stays as it is. For example, target.averageUtilization with
  // targetAverageUtilization becomes current.averageUtilization with currentAverageUtilization. A
  // row added to the spec table shows up here by itself.
  static const auto table = [] {
    auto t = specMoves();
    for (auto& [type, entry] : t) {
      for (auto& m : entry.second) {
        if (m.a.size() == 2 && m.a[0] == "target") m.a[0] = "current";
        std::string& old = m.b[0];
        // The length check spares the bare name target, which is six letters long: under Object it
        // names the described object and keeps its name in the status. A longer name changes its
        // prefix, as targetValue to currentValue.
        if (old.size() > 6 && old.compare(0, 6, "target") == 0) old = "current" + old.substr(6);
      }
    }
    return t;
  }();
  return table;
}

// The v2 target type of a v2beta1 metric source: each source type infers it from which of its
// target members is set.
std::string targetType(const std::string& type, const json& source) {
  // A member set to null counts as not set.
  auto has = [&](const char* k) { return source.contains(k) && !source[k].is_null(); };
  // If an Object source has both members, the average wins; for External below, the plain value
  // wins.
  if (type == "Object") return has("averageValue") ? "AverageValue" : "Value";
  if (type == "Pods") return "AverageValue";
  if (type == "Resource" || type == "ContainerResource") return has("targetAverageUtilization") ? "Utilization" : "AverageValue";
  if (type == "External") return has("targetValue") ? "Value" : "AverageValue";
  return "";
}

using MoveTable = std::map<std::string, std::pair<std::string, std::vector<Move>>>;

// A metric of unknown type, or whose type is no string, is returned unchanged. A known one is
// rebuilt from its type and the source member named after it, so other members beside these are
// not carried over.
json metricToOld(const json& m, const MoveTable& table) {
  if (!m.is_object()) return m;
  // The type is first fetched as JSON and tested, because asking for it as text throws when the
  // member holds something else.
  std::string type = m.value("type", json("")).is_string() ? m.value("type", "") : "";
  json out = {{"type", m.value("type", json(""))}};
  auto it = table.find(type);
  if (it == table.end()) return m;
  const auto& [member, moves] = it->second;
  if (const json* src = At(m, {member}); src && src->is_object()) out[member] = Remap(*src, moves, true);
  return out;
}

json metricFromOld(const json& m, const MoveTable& table, bool spec) {
  if (!m.is_object()) return m;
  std::string type = m.value("type", json("")).is_string() ? m.value("type", "") : "";
  json out = {{"type", m.value("type", json(""))}};
  auto it = table.find(type);
  if (it == table.end()) return m;
  const auto& [member, moves] = it->second;
  if (const json* src = At(m, {member}); src && src->is_object()) {
    out[member] = Remap(*src, moves, false);
    // The type is inferred from the old source, not from the remapped one, since the tests use the
    // old names. A Resource source with targetAverageUtilization 80 gets averageUtilization 80 and
    // type Utilization. Statuses pass spec as false because their values carry no type.
    if (spec) out[member]["target"]["type"] = targetType(type, *src);
  }
  return out;
}

// The result is a list in all cases: a null pointer or a value that is no list gives an empty one.
json mapList(const json* list, const std::function<json(const json&)>& fn) {
  json out = json::array();
  if (list && list->is_array()) {
    for (const auto& m : *list) out.push_back(fn(m));
  }
  return out;
}

// The behavior annotation holds the behavior under the member names of the server's internal
// form, which are the v2 names with a capital first letter.
json recase(const json& v, bool upper) {
  // Only member names change, at every depth; text values keep their case. For example, scaleDown
  // holding stabilizationWindowSeconds 300 becomes ScaleDown holding StabilizationWindowSeconds
  // 300, and the other direction restores it. Null members of objects are left out.
  if (v.is_array()) {
    json out = json::array();
    for (const auto& e : v) out.push_back(recase(e, upper));
    return out;
  }
  if (!v.is_object()) return v;
  json out = json::object();
  for (const auto& [k, e] : v.items()) {
    if (e.is_null()) continue;
    std::string key = k;
    // The cast to unsigned char is needed because the character functions are undefined for
    // negative values, which a plain char may hold for bytes above 127.
    if (!key.empty()) key[0] = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(key[0])) : std::tolower(static_cast<unsigned char>(key[0])));
    out[key] = recase(e, upper);
  }
  return out;
}

// All three conditions count: a CPU metric with an average value as target does not fit v1's
// percentage and has to travel in the annotation.
bool isCPUUtilization(const json& m) {
  return m.is_object() && m.value("type", json()) == "Resource" && At(m, {"resource", "name"}) &&
         *At(m, {"resource", "name"}) == "cpu" && At(m, {"resource", "target", "type"}) &&
         *At(m, {"resource", "target", "type"}) == "Utilization";
}

void behaviorToAnnotation(json& obj) {
  if (const json* b = At(obj, {"spec", "behavior"}); b && b->is_object()) SetAnnotation(obj, kBehaviorAnnotation, recase(*b, true).dump());
  // Comes after the text has been made from the member. It also removes a behavior that is no
  // object, for which no annotation is written.
  Drop(obj, {"spec", "behavior"});
}

void behaviorFromAnnotation(json& obj) {
  json b = AnnotationJSON(obj, kBehaviorAnnotation);
  // Emptiness is tested after the renaming, which drops nulls: an annotation with only a null
  // ScaleUp ends up empty and adds no behavior.
  if (!b.is_discarded() && b.is_object() && !recase(b, false).empty()) Put(obj, {"spec", "behavior"}, recase(b, false));
}

// A missing member stays missing instead of turning into null. The contains test is also required
// because reading an absent key from a const object is undefined in nlohmann.
void copyMember(const json& from, json& to, const char* key) {
  if (from.is_object() && from.contains(key)) to[key] = from[key];
}

}  // namespace

void AutoscalerV2ToV1(json& obj) {
  dropRoundTripAnnotations(obj);
  // These are copies, since obj gets a new spec and status further down while the old ones are
  // still being read.
  const json spec = obj.value("spec", json::object());
  const json status = obj.value("status", json());
  json outSpec = json::object();
  for (const char* k : {"scaleTargetRef", "minReplicas", "maxReplicas"}) copyMember(spec, outSpec, k);
  json other = json::array();
  // v1 has room for one CPU percentage, and the first CPU utilization metric supplies it. With a
  // CPU target of 80 and a Pods metric, targetCPUUtilizationPercentage becomes 80 and only the
  // Pods metric goes to the annotation.
  bool cpuSet = false;
  if (const json* metrics = At(spec, {"metrics"}); metrics && metrics->is_array()) {
    for (const auto& m : *metrics) {
      if (isCPUUtilization(m)) {
        const json* u = At(m, {"resource", "target", "averageUtilization"});
        if (!cpuSet && u && !u->is_null()) outSpec["targetCPUUtilizationPercentage"] = *u;
        cpuSet = true;
        continue;
      }
      other.push_back(metricToOld(m, specMoves()));
    }
  }
  if (!other.empty()) SetAnnotation(obj, kMetricsAnnotation, other.dump());
  if (const json* b = At(spec, {"behavior"}); b && b->is_object()) SetAnnotation(obj, kBehaviorAnnotation, recase(*b, true).dump());
  obj["spec"] = outSpec;

  if (!status.is_object()) return;
  json outStatus = json::object();
  for (const char* k : {"observedGeneration", "lastScaleTime", "currentReplicas", "desiredReplicas"}) copyMember(status, outStatus, k);
  const json* current = At(status, {"currentMetrics"});
  if (current && current->is_array()) {
    for (const auto& m : *current) {
      // A status metric has no target type to test, so the resource name and a non-null
      // utilization decide.
      if (m.is_object() && m.value("type", json()) == "Resource" && At(m, {"resource", "name"}) && *At(m, {"resource", "name"}) == "cpu") {
        if (const json* u = At(m, {"resource", "current", "averageUtilization"}); u && !u->is_null())
          outStatus["currentCPUUtilizationPercentage"] = *u;
      }
    }
    // Unlike the spec's annotation, this one holds the whole list, CPU included, so the way back
    // can replace the list instead of merging it.
    if (!current->empty())
      SetAnnotation(obj, kCurrentMetricsAnnotation, mapList(current, [](const json& m) { return metricToOld(m, statusMoves()); }).dump());
  }
  if (const json* c = At(status, {"conditions"}); c && c->is_array() && !c->empty()) SetAnnotation(obj, kConditionsAnnotation, c->dump());
  obj["status"] = outStatus;
}

// The reverse of AutoscalerV2ToV1. The annotated metrics come first and the CPU percentage is
// appended last, so a list that began with CPU returns in a different order.
void AutoscalerV1ToV2(json& obj) {
  const json spec = obj.value("spec", json::object());
  json outSpec = json::object();
  for (const char* k : {"scaleTargetRef", "minReplicas", "maxReplicas"}) copyMember(spec, outSpec, k);
  json metrics = json::array();
  json other = AnnotationJSON(obj, kMetricsAnnotation);
  if (!other.is_discarded() && other.is_array()) {
    for (const auto& m : other) metrics.push_back(metricFromOld(m, specMoves(), true));
  }
  if (const json* cpu = At(spec, {"targetCPUUtilizationPercentage"}); cpu && !cpu->is_null()) {
    metrics.push_back({{"type", "Resource"}, {"resource", {{"name", "cpu"}, {"target", {{"type", "Utilization"}, {"averageUtilization", *cpu}}}}}});
  }
  if (!metrics.empty()) outSpec["metrics"] = metrics;
  obj["spec"] = outSpec;
  // Must follow the assignment of the new spec, which would otherwise overwrite the restored
  // behavior.
  behaviorFromAnnotation(obj);

  if (obj.contains("status") && obj["status"].is_object()) {
    const json status = obj["status"];
    json outStatus = json::object();
    for (const char* k : {"observedGeneration", "lastScaleTime", "currentReplicas", "desiredReplicas"}) copyMember(status, outStatus, k);
    if (const json* cpu = At(status, {"currentCPUUtilizationPercentage"}); cpu && !cpu->is_null()) {
      // This is the fallback for an object without the annotation, such as one written directly as
      // v1; a readable annotation replaces the list below. Both writes below come after the new
      // status is in place, or they would be lost.
      outStatus["currentMetrics"] = json::array(
          {{{"type", "Resource"}, {"resource", {{"name", "cpu"}, {"current", {{"averageUtilization", *cpu}}}}}}});
    }
    obj["status"] = outStatus;
  }
  // The annotations hold the whole of the current metrics and the conditions.
  json current = AnnotationJSON(obj, kCurrentMetricsAnnotation);
  if (!current.is_discarded() && current.is_array())
    Put(obj, {"status", "currentMetrics"}, mapList(&current, [](const json& m) { return metricFromOld(m, statusMoves(), false); }));
  json conditions = AnnotationJSON(obj, kConditionsAnnotation);
  if (!conditions.is_discarded() && conditions.is_array()) Put(obj, {"status", "conditions"}, conditions);
  dropRoundTripAnnotations(obj);
}

void AutoscalerV2ToV2beta1(json& obj) {
  dropRoundTripAnnotations(obj);
  if (json* spec = obj.contains("spec") && obj["spec"].is_object() ? &obj["spec"] : nullptr; spec && spec->contains("metrics"))
    (*spec)["metrics"] = mapList(At(*spec, {"metrics"}), [](const json& m) { return metricToOld(m, specMoves()); });
  // Has to run after the annotations were cleared at the top, or the one just written would go
  // with them. Only the behavior needs this detour here, as metrics are converted in place.
  behaviorToAnnotation(obj);
  if (json* status = obj.contains("status") && obj["status"].is_object() ? &obj["status"] : nullptr; status && status->contains("currentMetrics"))
    (*status)["currentMetrics"] = mapList(At(*status, {"currentMetrics"}), [](const json& m) { return metricToOld(m, statusMoves()); });
}

void AutoscalerV2beta1ToV2(json& obj) {
  if (json* spec = obj.contains("spec") && obj["spec"].is_object() ? &obj["spec"] : nullptr; spec && spec->contains("metrics"))
    (*spec)["metrics"] = mapList(At(*spec, {"metrics"}), [](const json& m) { return metricFromOld(m, specMoves(), true); });
  // The annotation is the only accepted source of the behavior, so a member found in the spec is
  // removed even when no annotation replaces it.
  Drop(obj, {"spec", "behavior"});
  behaviorFromAnnotation(obj);
  if (json* status = obj.contains("status") && obj["status"].is_object() ? &obj["status"] : nullptr; status && status->contains("currentMetrics"))
    (*status)["currentMetrics"] = mapList(At(*status, {"currentMetrics"}), [](const json& m) { return metricFromOld(m, statusMoves(), false); });
  dropRoundTripAnnotations(obj);
}

}  // namespace kubeapi::convert
