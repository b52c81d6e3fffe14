/*
 * Converts Kubernetes API objects between served versions by way of the storage version, so a
 * version needs steps only to and from that one shape. A static table lists the resources whose
 * versions differ, with a step for each direction. ToStorage picks its step by the version
 * requested, while FromStorage also looks at the version the object itself carries. The steps
 * change the JSON in place, and apiVersion and kind are written after them. Resources outside the
 * table, custom ones included, get only that last rewrite.
 */
#include "kubeapi/convert/convert.h"

#include <map>
#include <vector>

#include "kubeapi/convert/families.h"

namespace kubeapi::convert {

using nlohmann::json;

namespace {

using Step = void (*)(json&);

struct Served {
  const char* groupVersion;
  Step toStorage;    // nullptr: the storage shape already
  // Null when a reader can be given the storage shape as it is. The two steps are independent:
  // core v1 events have a toStorage but nothing to undo on reading.
  Step fromStorage;
};

struct Family {
  const char* storageVersion;
  std::vector<Served> versions;
};

// Resources whose served versions differ in shape, by storage name. Every other resource keeps
// one shape in all its versions.
const std::map<std::string, Family>& families() {
  // Built once on first use and not changed afterwards, so the pointers handed out by familyOf and
  // servedAs stay valid. Groups that share storage share a row, as the networking.k8s.io and
  // extensions ingresses do.
  static const std::map<std::string, Family> table = {
      {"events",
       {"v1",
        {{"v1", EventCoreNames, nullptr},
         {"events.k8s.io/v1", EventToCore, EventFromCore},
         {"events.k8s.io/v1beta1", EventToCore, EventFromCore}}}},
      {"horizontalpodautoscalers.autoscaling",
       {"autoscaling/v2",
        {{"autoscaling/v2", nullptr, nullptr},
         {"autoscaling/v2beta2", nullptr, nullptr},
         {"autoscaling/v2beta1", AutoscalerV2beta1ToV2, AutoscalerV2ToV2beta1},
         {"autoscaling/v1", AutoscalerV1ToV2, AutoscalerV2ToV1}}}},
      {"ingresses.networking.k8s.io",
       {"networking.k8s.io/v1",
        {{"networking.k8s.io/v1", nullptr, nullptr},
         {"networking.k8s.io/v1beta1", IngressV1beta1ToV1, IngressV1ToV1beta1},
         {"extensions/v1beta1", IngressV1beta1ToV1, IngressV1ToV1beta1}}}},
      {"endpointslices.discovery.k8s.io",
       {"discovery.k8s.io/v1",
        {{"discovery.k8s.io/v1", nullptr, nullptr},
         {"discovery.k8s.io/v1beta1", EndpointSliceV1beta1ToV1, EndpointSliceV1ToV1beta1}}}},
      {"prioritylevelconfigurations.flowcontrol.apiserver.k8s.io",
       {"flowcontrol.apiserver.k8s.io/v1",
        {{"flowcontrol.apiserver.k8s.io/v1", nullptr, nullptr},
         {"flowcontrol.apiserver.k8s.io/v1beta3", nullptr, nullptr},
         {"flowcontrol.apiserver.k8s.io/v1beta2", PriorityLevelV1beta2ToV1, PriorityLevelV1ToV1beta2},
         {"flowcontrol.apiserver.k8s.io/v1beta1", PriorityLevelV1beta2ToV1, PriorityLevelV1ToV1beta2}}}},
      {"deployments.apps",
       {"apps/v1",
        {{"apps/v1", nullptr, nullptr},
         {"apps/v1beta2", nullptr, nullptr},
         {"apps/v1beta1", DeploymentV1beta1ToV1, DeploymentV1ToV1beta1},
         {"extensions/v1beta1", DeploymentV1beta1ToV1, DeploymentV1ToV1beta1}}}},
      {"daemonsets.apps",
       {"apps/v1",
        {{"apps/v1", nullptr, nullptr},
         {"apps/v1beta2", nullptr, nullptr},
         {"extensions/v1beta1", DaemonSetExtensionsToV1, DaemonSetV1ToExtensions}}}},
      {"customresourcedefinitions.apiextensions.k8s.io",
       {"apiextensions.k8s.io/v1",
        {{"apiextensions.k8s.io/v1", nullptr, nullptr},
         {"apiextensions.k8s.io/v1beta1", CRDV1beta1ToV1, CRDV1ToV1beta1}}}},
  };
  return table;
}

const Family* familyOf(const registry::ResourceType& rt) {
  // A custom resource must not pick up a built-in row, whatever its storage name.
  if (rt.custom) return nullptr;
  auto it = families().find(rt.storage);
  return it == families().end() ? nullptr : &it->second;
}

const Served* servedAs(const Family& f, const std::string& groupVersion) {
  for (const auto& s : f.versions) {
    if (groupVersion == s.groupVersion) return &s;
  }
  return nullptr;
}

void setType(json& obj, const std::string& groupVersion, const std::string& kind) {
  obj["apiVersion"] = groupVersion;
  obj["kind"] = kind;
}

}  // namespace

std::string StorageVersion(const registry::ResourceType& rt) {
  const Family* f = familyOf(rt);
  return f ? f->storageVersion : rt.GroupVersion();
}

bool Converts(const registry::ResourceType& rt) { return familyOf(rt) != nullptr; }

void ToStorage(const registry::ResourceType& rt, json& obj) {
  // Non-objects are left untouched: setting a key throws on an array or a string, and would turn
  // null into an object.
  if (!obj.is_object()) return;
  const Family* f = familyOf(rt);
  if (!f) return setType(obj, rt.GroupVersion(), rt.kind);
  // The version comes from rt, so the object's own apiVersion is not consulted and may be missing.
  const Served* s = servedAs(*f, rt.GroupVersion());
  if (s && s->toStorage) s->toStorage(obj);
  setType(obj, f->storageVersion, rt.kind);
}

void FromStorage(const registry::ResourceType& rt, json& obj) {
  if (!obj.is_object()) return;
  const Family* f = familyOf(rt);
  if (f) {
    // Objects written before this server converted carry the version they were written in.
    const json& stored = obj.value("apiVersion", json());
    // A missing or unlisted apiVersion gives null, and the object is then taken to have the
    // storage shape already.
    const Served* from = stored.is_string() ? servedAs(*f, stored.get<std::string>()) : nullptr;
    if (from && from->toStorage) from->toStorage(obj);
    const Served* to = servedAs(*f, rt.GroupVersion());
    // This step expects the storage shape, so it has to follow the one above.
    if (to && to->fromStorage) to->fromStorage(obj);
  }
  setType(obj, rt.GroupVersion(), rt.kind);
}

}  // namespace kubeapi::convert
