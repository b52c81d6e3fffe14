// Ingress, EndpointSlice and PriorityLevelConfiguration conversions.
#include "kubeapi/convert/families.h"
#include "kubeapi/convert/fields.h"

namespace kubeapi::convert {

using nlohmann::json;

namespace {

// In v1beta1 these are keys of the topology map; in v1 their values live in the zone and nodeName
// fields.
constexpr const char* kZoneLabel = "topology.kubernetes.io/zone";
constexpr const char* kHostnameLabel = "kubernetes.io/hostname";

// v1beta1 {serviceName, servicePort} <-> v1 {service: {name, port: {number | name}}}; a resource
// backend has one shape in both.
void backendToV1(json& b) {
  // Works in place. A backend with neither a service name nor a usable port gets no service
  // member, which is how a resource backend passes through unchanged.
  if (!b.is_object()) return;
  json service = json::object();
  bool any = false;
  if (b.contains("serviceName") && b["serviceName"].is_string() && !b["serviceName"].get<std::string>().empty()) {
    service["name"] = b["serviceName"];
    any = true;
  }
  // A copy with null as the default, so that it outlives the erase of servicePort below and a
  // missing port fails both type tests.
  const json port = b.value("servicePort", json());
  if (port.is_string()) {
    service["port"] = {{"name", port}};
    any = true;
  } else if (port.is_number_integer() && port.get<int64_t>() != 0) {
    // Port 0 stands for no port, matching the 0 that backendToV1beta1 writes. So {serviceName:
    // "web", servicePort: 80} becomes {service: {name: "web", port: {number: 80}}}, while
    // servicePort 0 leaves just the name.
    service["port"] = {{"number", port}};
    any = true;
  }
  b.erase("serviceName");
  b.erase("servicePort");
  if (any) b["service"] = service;
}

void backendToV1beta1(json& b) {
  if (!b.is_object()) return;
  const json service = b.value("service", json());
  b.erase("service");
  // A backend without a service, such as a resource backend, stops here and so does not gain a
  // servicePort of 0.
  if (!service.is_object()) return;
  if (service.contains("name")) b["serviceName"] = service["name"];
  const json* name = At(service, {"port", "name"});
  // A non-empty port name is preferred to a number, since servicePort holds just one of them.
  if (name && name->is_string() && !name->get<std::string>().empty()) {
    b["servicePort"] = *name;
  } else if (const json* number = At(service, {"port", "number"}); number && !number->is_null()) {
    b["servicePort"] = *number;
  } else {
    // A service without a port still gets a servicePort, and backendToV1 reads this 0 back as no
    // port.
    b["servicePort"] = 0;
  }
}

void eachIngressBackend(json& obj, void (*fn)(json&)) {
  if (!obj.contains("spec") || !obj["spec"].is_object()) return;
  json& spec = obj["spec"];
  // Both names of the default backend are tried, so the same walk serves either direction once the
  // caller has renamed the member.
  for (const char* k : {"backend", "defaultBackend"}) {
    if (spec.contains(k)) fn(spec[k]);
  }
  if (!spec.contains("rules") || !spec["rules"].is_array()) return;
  for (auto& rule : spec["rules"]) {
    if (!rule.is_object() || !rule.contains("http") || !rule["http"].is_object()) continue;
    json& paths = rule["http"]["paths"];
    if (!paths.is_array()) continue;
    for (auto& p : paths) {
      if (p.is_object() && p.contains("backend")) fn(p["backend"]);
    }
  }
}

// The pointer refers into obj, so edits made through it change the object being converted.
json* endpoints(json& obj) { return obj.contains("endpoints") && obj["endpoints"].is_array() ? &obj["endpoints"] : nullptr; }

}  // namespace

void IngressV1beta1ToV1(json& obj) {
  // After the rename the default backend has its v1 name but still its v1beta1 contents; the walk
  // that follows converts those along with the backends of the rules.
  if (obj.contains("spec") && obj["spec"].is_object()) Rename(obj["spec"], "backend", "defaultBackend");
  eachIngressBackend(obj, backendToV1);
}

void IngressV1ToV1beta1(json& obj) {
  if (obj.contains("spec") && obj["spec"].is_object()) Rename(obj["spec"], "defaultBackend", "backend");
  eachIngressBackend(obj, backendToV1beta1);
}

// v1beta1 keeps zone and node name in a topology map; v1 has fields for both and keeps the rest
// of the map as deprecatedTopology.
void EndpointSliceV1beta1ToV1(json& obj) {
  json* eps = endpoints(obj);
  if (!eps) return;
  for (auto& ep : *eps) {
    if (!ep.is_object()) continue;
    // These two are v1 members, so values found in a v1beta1 object are dropped before the real
    // ones are worked out from topology.
    ep.erase("zone");
    ep.erase("deprecatedTopology");
    json topology = ep.value("topology", json());
    ep.erase("topology");
    if (!topology.is_object()) continue;
    if (topology.contains(kZoneLabel)) {
      ep["zone"] = topology[kZoneLabel];
      topology.erase(kZoneLabel);
    }
    // The hostname is dropped only when nodeName already says the same, since the way back refills
    // it from there. With nodeName n1 and topology {hostname: n1, zone: a}, the result is zone a
    // and no deprecatedTopology; a hostname n2 would be kept in deprecatedTopology.
    if (topology.contains(kHostnameLabel) && ep.contains("nodeName") && ep["nodeName"] == topology[kHostnameLabel])
      topology.erase(kHostnameLabel);
    if (!topology.empty()) ep["deprecatedTopology"] = topology;
  }
}

void EndpointSliceV1ToV1beta1(json& obj) {
  json* eps = endpoints(obj);
  if (!eps) return;
  for (auto& ep : *eps) {
    if (!ep.is_object()) continue;
    json topology = ep.value("deprecatedTopology", json::object());
    if (!topology.is_object()) topology = json::object();
    // Recorded before the erases below. An endpoint with none of the three gets no topology
    // member, rather than an empty map.
    bool any = ep.contains("deprecatedTopology") || ep.contains("zone") || ep.contains("nodeName");
    // The zone field overrides a zone label left in deprecatedTopology, whereas nodeName fills the
    // hostname only if that is missing or empty. A hostname that differed from the node name thus
    // survives the round trip.
    if (ep.contains("zone")) topology[kZoneLabel] = ep["zone"];
    if (ep.contains("nodeName") && topology.value(kHostnameLabel, json("")) == "") topology[kHostnameLabel] = ep["nodeName"];
    ep.erase("deprecatedTopology");
    ep.erase("zone");
    ep.erase("topology");
    if (any) ep["topology"] = topology;
  }
}

void PriorityLevelV1beta2ToV1(json& obj) {
  // The pointer is null when spec is not an object or has no limited member, and Rename ignores a
  // limited that is not an object. Levels without that section pass through unchanged.
  if (json* limited = obj.contains("spec") && obj["spec"].is_object() && obj["spec"].contains("limited") ? &obj["spec"]["limited"] : nullptr)
    Rename(*limited, "assuredConcurrencyShares", "nominalConcurrencyShares");
}

void PriorityLevelV1ToV1beta2(json& obj) {
  if (json* limited = obj.contains("spec") && obj["spec"].is_object() && obj["spec"].contains("limited") ? &obj["spec"]["limited"] : nullptr)
    Rename(*limited, "nominalConcurrencyShares", "assuredConcurrencyShares");
}

}  // namespace kubeapi::convert
