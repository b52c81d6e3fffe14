/*
 * Validates an API object before it is accepted as well formed, gathering field errors instead of
 * stopping at the first. Metadata is checked for each resource type, with the name rule picked by
 * the type's storage key; pods and resource definitions then get checks of their own, and custom
 * resources stop after metadata. The helpers read untrusted JSON without throwing on a wrong type,
 * treating such a member as absent. A single error list is passed through the steps, and the loops
 * end once it is full.
 */
#include "kubeapi/validation/validation.h"

#include <cctype>
#include <set>
#include <string>

#include "kubeapi/validation/names.h"

namespace kubeapi::validation {

using nlohmann::json;

namespace {

constexpr size_t kTotalAnnotationSize = 256 * 1024;
// Each error repeats the value it refuses: a body of many small bad members would otherwise give
// an answer many times its own size. Listing stops here.
constexpr size_t kMaxErrors = 256;

// Tested between items and not at each push, so the list can end slightly above 256 by the errors
// of the last item.
bool full(const ErrorList& errs) { return errs.size() >= kMaxErrors; }

using NameRule = std::vector<std::string> (*)(const std::string&);

// Resources whose names follow a rule stricter than a path segment.
NameRule nameRule(const registry::ResourceType& rt) {
  static const std::set<std::string> subdomains = {
      "pods", "configmaps", "secrets", "serviceaccounts", "nodes", "endpoints", "persistentvolumeclaims",
      "replicationcontrollers", "limitranges", "resourcequotas", "podtemplates", "events", "deployments.apps",
      "replicasets.apps", "statefulsets.apps", "daemonsets.apps", "controllerrevisions.apps", "jobs.batch",
      "cronjobs.batch", "horizontalpodautoscalers.autoscaling", "ingresses.networking.k8s.io",
      "networkpolicies.networking.k8s.io", "poddisruptionbudgets.policy", "storageclasses.storage.k8s.io",
      "priorityclasses.scheduling.k8s.io", "leases.coordination.k8s.io", "endpointslices.discovery.k8s.io",
      "csidrivers.storage.k8s.io", "customresourcedefinitions.apiextensions.k8s.io"};
  // Must come before the lookups by storage key, so that a custom type gets the path segment rule
  // whatever its key is.
  if (rt.custom) return PathSegmentName;
  if (rt.storage == "namespaces") return DNS1123Label;
  if (rt.storage == "services") return DNS1035Label;
  if (subdomains.count(rt.storage)) return DNS1123Subdomain;
  return PathSegmentName;
}

// A value of another type reads as empty, where get would throw. A name given as the number 5 is
// therefore reported as missing.
std::string text(const json& v) { return v.is_string() ? v.get<std::string>() : ""; }

// A member of an object, null when absent or when v is no object; read in place, never copied.
const json& member(const json& v, const char* key) {
  // Static, so that the returned reference stays valid. Otherwise the result points into v and
  // lives only as long as v does.
  static const json none;
  if (!v.is_object()) return none;
  auto it = v.find(key);
  return it != v.end() ? *it : none;
}

// One error for each message, all with the same field and value; no messages means no errors.
void each(ErrorList& errs, ErrorType type, const std::string& field, const json& value, const std::vector<std::string>& msgs) {
  for (const auto& m : msgs) errs.push_back({type, field, value, m});
}

void validateMetadata(const registry::ResourceType& rt, const json& meta, ErrorList& errs) {
  std::string name = text(member(meta, "name"));
  if (name.empty()) {
    errs.push_back({ErrorType::Required, "metadata.name", nullptr, "name or generateName is required"});
  } else {
    each(errs, ErrorType::Invalid, "metadata.name", name, nameRule(rt)(name));
  }
  const json& labels = member(meta, "labels");
  if (labels.is_object()) {
    for (const auto& [k, v] : labels.items()) {
      // Leaves the whole function, so the annotations are not looked at either.
      if (full(errs)) return;
      each(errs, ErrorType::Invalid, "metadata.labels", k, QualifiedName(k));
      if (!v.is_string()) errs.push_back({ErrorType::Invalid, "metadata.labels", v, "must be a string"});
      else each(errs, ErrorType::Invalid, "metadata.labels", v, LabelValue(v.get<std::string>()));
    }
  }
  const json& annotations = member(meta, "annotations");
  if (annotations.is_object()) {
    size_t total = 0;
    for (const auto& [k, v] : annotations.items()) {
      if (full(errs)) break;
      // Keys are checked in lower case, which lets a prefix with capitals through: "Example.com/x"
      // passes as an annotation key but is refused as a label key. The error still shows the key
      // as it was sent.
      std::string lower = k;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      each(errs, ErrorType::Invalid, "metadata.annotations", k, QualifiedName(lower));
      total += k.size() + text(v).size();
    }
    // The sum covers the bytes of keys and string values together. Exactly 262144 passes; one byte
    // more is refused.
    if (total > kTotalAnnotationSize)
      errs.push_back({ErrorType::TooLong, "metadata.annotations", nullptr,
                      "may not be more than " + std::to_string(kTotalAnnotationSize) + " bytes"});
  }
}

// Gives a missing or non-array member as an empty array, so callers can loop without testing. The
// reference points into obj, which must outlive it.
const json& list(const json& obj, const char* key) {
  static const json empty = json::array();
  if (!obj.is_object()) return empty;
  auto it = obj.find(key);
  return it != obj.end() && it->is_array() ? *it : empty;
}

// A list member's name: required, a DNS-1123 label, unique among `seen`.
void validateName(const json& item, const std::string& path, std::set<std::string>& seen, ErrorList& errs) {
  std::string name = item.is_object() ? text(item.value("name", json())) : "";
  if (name.empty()) {
    errs.push_back({ErrorType::Required, path + ".name", nullptr, ""});
    return;
  }
  each(errs, ErrorType::Invalid, path + ".name", name, DNS1123Label(name));
  // The name is recorded even when its syntax was refused, so a second copy of a bad name is
  // reported as both invalid and duplicate.
  if (!seen.insert(name).second) errs.push_back({ErrorType::Duplicate, path + ".name", name, ""});
}

void validateContainer(const json& c, const std::string& path, std::set<std::string>& names, ErrorList& errs) {
  validateName(c, path, names, errs);
  if (!c.is_object() || text(c.value("image", json())).empty()) errs.push_back({ErrorType::Required, path + ".image", nullptr, ""});
  // Local to the call: port names are unique within one container, and two containers may both
  // have a port "http".
  std::set<std::string> ports;
  const json& portList = list(c, "ports");
  for (size_t i = 0; i < portList.size() && !full(errs); i++) {
    std::string name = portList[i].is_object() ? text(portList[i].value("name", json())) : "";
    // A port needs no name, so unnamed ones are skipped and never count as duplicates.
    if (name.empty()) continue;
    std::string field = path + ".ports[" + std::to_string(i) + "].name";
    std::vector<std::string> msgs = PortName(name);
    each(errs, ErrorType::Invalid, field, name, msgs);
    // Only valid names are recorded, so a repeated bad name gives its syntax errors without a
    // duplicate on top.
    if (msgs.empty() && !ports.insert(name).second) errs.push_back({ErrorType::Duplicate, field, name, ""});
  }
}

void validatePodSpec(const json& spec, ErrorList& errs) {
  std::set<std::string> volumes;
  const json& volumeList = list(spec, "volumes");
  for (size_t i = 0; i < volumeList.size() && !full(errs); i++) validateName(volumeList[i], "spec.volumes[" + std::to_string(i) + "]", volumes, errs);
  // One set serves the three container lists, so an init container named "app" clashes with a
  // container "app". Volumes have their own set and may share a name with a container.
  std::set<std::string> names;
  const json& containers = list(spec, "containers");
  if (containers.empty()) errs.push_back({ErrorType::Required, "spec.containers", nullptr, ""});
  for (const char* key : {"containers", "initContainers", "ephemeralContainers"}) {
    const json& l = list(spec, key);
    for (size_t i = 0; i < l.size() && !full(errs); i++) validateContainer(l[i], std::string("spec.") + key + "[" + std::to_string(i) + "]", names, errs);
  }
}

// A definition is named after the resource it defines.
void validateDefinition(const json& obj, const std::string& name, ErrorList& errs) {
  // contains has to come first, because operator[] on a const object is undefined for a missing
  // key.
  const json* spec = obj.contains("spec") && obj["spec"].is_object() ? &obj["spec"] : nullptr;
  if (!spec) {
    errs.push_back({ErrorType::Required, "spec", nullptr, ""});
    return;
  }
  const json& names = spec->value("names", json());
  std::string plural = names.is_object() ? text(names.value("plural", json())) : "";
  // With plural "widgets" and group "example.com" the only accepted name is "widgets.example.com".
  // A missing part reads as empty and so leads to a mismatch error, not an exception.
  if (name != plural + "." + text(spec->value("group", json())))
    errs.push_back({ErrorType::Invalid, "metadata.name", name, "must be spec.names.plural+\".\"+spec.group"});
}

}  // namespace

ErrorList Validate(const registry::ResourceType& rt, const json& obj) {
  ErrorList errs;
  if (!obj.is_object()) return errs;
  const json& meta = member(obj, "metadata");
  std::string name = text(member(meta, "name"));
  validateMetadata(rt, meta, errs);
  if (rt.custom || full(errs)) return errs;
  // A missing spec becomes an empty object, which then yields the error that spec.containers is
  // required. The temporary lives until the call returns, so references into it hold throughout.
  if (rt.storage == "pods") validatePodSpec(obj.value("spec", json::object()), errs);
  if (rt.storage == "customresourcedefinitions.apiextensions.k8s.io") validateDefinition(obj, name, errs);
  return errs;
}

}  // namespace kubeapi::validation
