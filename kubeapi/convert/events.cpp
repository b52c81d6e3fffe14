/*
 * Converts Events in place between the core v1 shape and the events.k8s.io shape, by running one
 * table of name pairs through Rename in either direction. For the members in the table the two
 * directions undo each other, as long as the object carries just the names of the shape it comes
 * from.
 */
#include <utility>

#include "kubeapi/convert/families.h"
#include "kubeapi/convert/fields.h"

namespace kubeapi::convert {

namespace {
// events.k8s.io member, core member. The others (eventTime, series, related, action, reason, type,
// reportingInstance) have one name in both.
constexpr std::pair<const char*, const char*> kEventNames[] = {
    {"note", "message"},
    {"regarding", "involvedObject"},
    {"deprecatedSource", "source"},
    {"deprecatedFirstTimestamp", "firstTimestamp"},
    {"deprecatedLastTimestamp", "lastTimestamp"},
    {"deprecatedCount", "count"},
    {"reportingController", "reportingComponent"},
};
}  // namespace

void EventToCore(nlohmann::json& obj) {
  // Rename also removes the target when the source is absent, so an event without note loses a
  // stray message here.
  for (auto [group, core] : kEventNames) Rename(obj, group, core);
}

void EventCoreNames(nlohmann::json& obj) {
  if (!obj.is_object() || !obj.contains("reportingController")) return;
  // A reportingComponent that is neither null nor an empty string wins over reportingController,
  // which is removed in either case.
  const nlohmann::json& component = obj.value("reportingComponent", nlohmann::json());
  if (component.is_null() || component == "") obj["reportingComponent"] = obj["reportingController"];
  obj.erase("reportingController");
}

void EventFromCore(nlohmann::json& obj) {
  for (auto [group, core] : kEventNames) Rename(obj, core, group);
}

}  // namespace kubeapi::convert
