// Routing of the API's requests to discovery, the verbs and the subresources; storage keys and
// selections shared by the handlers.
#include "kubeapi/server/api.h"

#include <algorithm>
#include <cstdint>
#include <ctime>

#include "kubeapi/convert/convert.h"
#include "kubeapi/server/input.h"
#include "kubeapi/server/objects.h"
#include "kubeapi/server/protobuf.h"
#include "kubeapi/server/status.h"
#include "support/json.h"

namespace kubeapi::server {

using nlohmann::json;
using registry::ResourceType;
using support::Error;
using support::Result;

// Both halves must hold. The object must already be in the version of the request, as
// ParseSelection resolved the field labels against that version, so callers run Present first.
bool Selection::Matches(const json& obj) const {
  const json& meta = obj.value("metadata", json::object());
  return labels.Matches(meta.value("labels", json())) && fields.Matches(obj);
}

Result<Selection> ParseSelection(const Request& r, const ResourceType& rt) {
  Selection sel;
  auto labels = selectors::LabelSelector::Parse(r.Query("labelSelector"));
  if (!labels.ok()) return labels.error();
  sel.labels = std::move(*labels);
  auto fields = selectors::FieldSelector::Parse(r.Query("fieldSelector"));
  if (!fields.ok()) return fields.error();
  // Labels are those of the requested version; objects are matched once converted to it.
  if (Error err = fields->Resolve(rt.storage, rt.GroupVersion())) return err;
  sel.fields = std::move(*fields);
  return sel;
}

bool WantsTable(const Request& r) { return r.accept.find("as=Table") != std::string::npos; }

// With storage "pods", namespace "dev" gives "/registry/pods/dev/" and an empty one
// "/registry/pods/", which spans all namespaces. The closing slash matters: without it a list or
// DeletePrefix for "dev" would also reach the keys of "dev2". For a cluster-scoped type the
// namespace is ignored.
std::string API::StoragePrefix(const ResourceType& rt, const std::string& ns) {
  std::string p = "/registry/" + rt.storage + "/";
  if (rt.namespaced && !ns.empty()) p += ns + "/";
  return p;
}

// The pod "web" in "dev" has the key "/registry/pods/dev/web". A namespaced type needs a non-empty
// namespace here, or the key would lack that level; resource() and create() turn such requests
// away beforehand.
std::string API::StorageKey(const ResourceType& rt, const std::string& ns, const std::string& name) {
  return StoragePrefix(rt, ns) + name;
}

void API::Present(const ResourceType& rt, json& obj) { convert::FromStorage(rt, obj); }

// TooLargeRevision is a type of its own and carries both revisions for the answer, while the
// others are told apart by code. What matches none becomes a 500 with the store's text.
Response API::storeError(const Error& err, const ResourceType& rt, const std::string& name) {
  if (const auto* large = err.As<storage::TooLargeRevision>()) return TooLargeResourceVersion(large->wanted, large->current);
  if (storage::IsCode(err, storage::Code::NotFound)) return NotFound(rt, name);
  if (storage::IsCode(err, storage::Code::AlreadyExists)) return AlreadyExists(rt, name);
  if (storage::IsCode(err, storage::Code::Conflict)) return Conflict(rt, name, err.Text());
  return InternalError(err.Text());
}

// Asks the store itself rather than the cache. The store's error is passed on unchanged so that
// create() can tell a missing namespace, a 404, from a failed read, a 500. Relies on the registry
// holding v1 namespaces.
Error API::namespaceExists(const std::string& ns) {
  auto nsType = reg_.Find("", "v1", "namespaces");
  auto got = store_.Get(StorageKey(*nsType, "", ns));
  return got.ok() ? Error() : got.error();
}

// Keeps the registry in step with the stored CRDs, so custom resources can be routed once the
// write has been answered. Callers pass the object as stored, before Present changes it, and only
// after the store has accepted the write.
void API::afterWrite(const ResourceType& rt, const json& obj, bool deleted) {
  if (rt.storage != "customresourcedefinitions.apiextensions.k8s.io") return;
  std::string name = metaString(obj, "name");
  if (deleted) {
    reg_.RemoveCRD(name);
    const json& spec = obj.value("spec", json::object());
    std::string plural = spec.value("names", json::object()).value("plural", "");
    std::string group = spec.value("group", "");
    // For plural "widgets" and group "example.com" this clears "/registry/widgets.example.com/" in
    // all namespaces. Nothing is deleted when either part is missing, as the prefix would not name
    // a resource.
    if (!plural.empty() && !group.empty()) store_.DeletePrefix("/registry/" + plural + "." + group + "/");
  } else {
    reg_.AddCRD(obj);
  }
}

// Runs before the server accepts requests, see APIServer::Start. It can be repeated on a filled
// store: objects that already exist count as success and keep their uid and contents.
Error API::Bootstrap() {
  auto crdType = reg_.Find("apiextensions.k8s.io", "v1", "customresourcedefinitions");
  auto crds = store_.List(StoragePrefix(*crdType, ""));
  if (!crds.ok()) return crds.error();
  for (const auto& crd : crds->items) reg_.AddCRD(crd);

  auto nsType = reg_.Find("", "v1", "namespaces");
  for (const char* ns : {"default", "kube-system", "kube-public", "kube-node-lease"}) {
    json obj = {{"apiVersion", "v1"}, {"kind", "Namespace"},
                {"metadata", {{"name", ns}, {"uid", newUID()}, {"creationTimestamp", nowRFC3339()},
                              {"labels", {{"kubernetes.io/metadata.name", ns}}}}},
                {"spec", {{"finalizers", {"kubernetes"}}}}, {"status", {{"phase", "Active"}}}};
    auto created = store_.Create(StorageKey(*nsType, "", ns), obj);
    if (!created.ok() && !storage::IsCode(created.error(), storage::Code::AlreadyExists)) return created.error();
  }
  auto ip = FirstServiceAddress(opts_.serviceClusterIPRange);
  if (!ip.ok()) return ip.error();
  auto svcType = reg_.Find("", "v1", "services");
  json svc = {{"apiVersion", "v1"}, {"kind", "Service"},
              {"metadata", {{"name", "kubernetes"}, {"namespace", "default"}, {"uid", newUID()},
                            {"creationTimestamp", nowRFC3339()},
                            {"labels", {{"component", "apiserver"}, {"provider", "kubernetes"}}}}},
              {"spec", {{"type", "ClusterIP"}, {"clusterIP", *ip}, {"clusterIPs", {*ip}}, {"sessionAffinity", "None"},
                        {"ipFamilies", {"IPv4"}}, {"ipFamilyPolicy", "SingleStack"},
                        {"ports", {{{"name", "https"}, {"port", 443}, {"protocol", "TCP"}, {"targetPort", 6443}}}}}},
              {"status", {{"loadBalancer", json::object()}}}};
  // An existing Service is left as it is, so a changed service range does not move its clusterIP.
  auto created = store_.Create(StorageKey(*svcType, "default", "kubernetes"), svc);
  if (!created.ok() && !storage::IsCode(created.error(), storage::Code::AlreadyExists)) return created.error();
  return Error();
}

// Splits the path into group, version, namespace, type, name and subresource, then hands over to
// resource(). For /apis/apps/v1/namespaces/dev/deployments/web/status these are "apps", "v1",
// "dev", "deployments", "web" and "status". Fixed endpoints and discovery are answered on the way.
Response API::Handle(const Request& r) {
  const auto& s = r.segments;
  // kubectl sends a TokenRequest only as protobuf; every other body must be JSON.
  bool tokenRequest = s.size() >= 3 && s.back() == "token" && s[s.size() - 3] == "serviceaccounts";
  if (!r.body.empty() && isProtobuf(r) && !tokenRequest)
    return StatusResponse(415, "UnsupportedMediaType", "the body of the request was in an unknown format - accepted media types include: application/json, application/merge-patch+json, application/json-patch+json, application/strategic-merge-patch+json");
  if (r.path == "/version" || r.path == "/version/") {
    return JSONResponse(200, {{"major", "1"}, {"minor", "32"}, {"gitVersion", "v1.32.0"}, {"gitCommit", ""},
                              {"gitTreeState", "clean"}, {"buildDate", "2024-12-11T00:00:00Z"}, {"goVersion", "go1.23.3"},
                              {"compiler", "gc"}, {"platform", "linux/amd64"}});
  }
  if (!s.empty() && (s[0] == "healthz" || s[0] == "livez" || s[0] == "readyz")) return Response{200, "text/plain; charset=utf-8", "ok", nullptr};
  if (r.path == "/metrics" && opts_.metricsText) {
    if (r.method != "GET") return StatusResponse(405, "MethodNotAllowed", "method not allowed");
    return Response{200, "text/plain; version=0.0.4; charset=utf-8", opts_.metricsText(), nullptr};
  }
  if (s.empty()) {
    return JSONResponse(200, {{"paths", {"/api", "/api/v1", "/apis", "/healthz", "/livez", "/readyz", "/version"}}});
  }

  std::string group, version;
  // Index of the first segment after the version: 2 for /api/v1/pods, 3 for
  // /apis/apps/v1/deployments, since the core group has no name in the path and group stays empty.
  size_t i;
  if (s[0] == "api") {
    if (s.size() == 1) return r.method == "GET" ? JSONResponse(200, reg_.APIVersions()) : StatusResponse(405, "MethodNotAllowed", "method not allowed");
    version = s[1];
    i = 2;
  } else if (s[0] == "apis") {
    if (s.size() == 1) return JSONResponse(200, reg_.GroupList());
    group = s[1];
    if (s.size() == 2) {
      auto g = reg_.Group(group);
      return g ? JSONResponse(200, *g) : StatusResponse(404, "NotFound", "the server could not find the requested resource");
    }
    version = s[2];
    i = 3;
  } else {
    return StatusResponse(404, "NotFound", "the server could not find the requested resource");
  }
  if (i == s.size()) {
    auto list = reg_.ResourceList(group, version);
    return list ? JSONResponse(200, *list) : StatusResponse(404, "NotFound", "the server could not find the requested resource");
  }
  std::vector<std::string> rest(s.begin() + static_cast<long>(i), s.end());
  std::string ns;
  // namespaces/dev/pods/web is stripped to pods/web with ns "dev". Two segments, namespaces/dev,
  // mean the Namespace object itself, and with status or finalize as the third they mean its
  // subresource, so those stay whole and have "namespaces" looked up as the type.
  if (rest[0] == "namespaces" && rest.size() >= 3 && rest[2] != "status" && rest[2] != "finalize") {
    ns = rest[1];
    rest.erase(rest.begin(), rest.begin() + 2);
  }
  if (rest.size() > 3) return StatusResponse(404, "NotFound", "the server could not find the requested resource");
  auto rt = reg_.Find(group, version, rest[0]);
  if (!rt) return StatusResponse(404, "NotFound", "the server could not find the requested resource");
  std::string name = rest.size() > 1 ? rest[1] : "";
  std::string sub = rest.size() > 2 ? rest[2] : "";
  if (!rt->namespaced && !ns.empty()) return StatusResponse(404, "NotFound", "the server could not find the requested resource");
  return resource(r, *rt, ns, name, sub);
}

// An empty name means the collection and an empty sub the object itself. Types without storage are
// dealt with first, as none of the later branches could read or write them.
Response API::resource(const Request& r, const ResourceType& rt, const std::string& ns, const std::string& name,
                       const std::string& sub) {
  const std::string& m = r.method;
  if (!rt.Stored()) {
    if (m != "POST" || !name.empty()) return StatusResponse(405, "MethodNotAllowed", "the server does not allow this method on the requested resource");
    auto obj = parseObject(r.body);
    if (!obj.ok()) return BadRequest(obj.error().Text());
    Present(rt, *obj);
    // Reviews are answered, never stored: this server lets every authenticated user do anything.
    if (rt.kind == "SelfSubjectReview") {
      (*obj)["status"] = {{"userInfo", {{"username", r.user.name}, {"groups", r.user.groups}}}};
    } else if (rt.kind == "TokenReview") {
      (*obj)["status"] = reviewToken(*obj);
    } else if (rt.group == "authorization.k8s.io") {
      (*obj)["status"] = {{"allowed", true}};
    }
    return JSONResponse(201, *obj);
  }
  if (sub.empty()) {
    if (name.empty()) {
      if (m == "GET") return list(r, rt, ns);
      if (m == "POST") return create(r, rt, ns);
      if (m == "DELETE") {
        auto sel = ParseSelection(r, rt);
        if (!sel.ok()) return BadRequest(sel.error().Text());
        auto items = store_.List(StoragePrefix(rt, ns));
        if (!items.ok()) return InternalError(items.error().Text());
        json out = json::array();
        for (auto& obj : items->items) {
          Present(rt, obj);
          if (!sel->Matches(obj)) continue;
          // The key is built from the object's own namespace, because ns is empty when the request
          // covers all of them. An object whose delete fails, say because another request removed
          // it first, is left out of the answer.
          auto gone = store_.Delete(StorageKey(rt, metaString(obj, "namespace"), metaString(obj, "name")));
          if (gone.ok()) {
            afterWrite(rt, *gone, true);
            Present(rt, *gone);
            out.push_back(*gone);
          }
        }
        return JSONResponse(200, {{"kind", rt.kind + "List"}, {"apiVersion", rt.GroupVersion()}, {"metadata", json::object()}, {"items", out}});
      }
      return StatusResponse(405, "MethodNotAllowed", "the server does not allow this method on the requested resource");
    }
    // A collection may span namespaces but a single object may not: /api/v1/pods/web names no
    // namespace, so it cannot be turned into a key.
    if (rt.namespaced && ns.empty()) return NotFound(rt, name);
    if (m == "GET") return get(r, rt, ns, name);
    if (m == "PUT") return update(r, rt, ns, name, false);
    if (m == "PATCH") return patch(r, rt, ns, name, false);
    if (m == "DELETE") return remove(r, rt, ns, name);
    return StatusResponse(405, "MethodNotAllowed", "the server does not allow this method on the requested resource");
  }
  if (rt.namespaced && ns.empty()) return NotFound(rt, name);
  if (sub == "token" && rt.hasToken) {
    if (m != "POST") return StatusResponse(405, "MethodNotAllowed", "the server does not allow this method on the requested resource");
    return createToken(r, rt, ns, name);
  }
  // Shares the handlers of the object itself; true confines a write to the status, while GET still
  // returns the whole object.
  if (sub == "status" && rt.hasStatus) {
    if (m == "GET") return get(r, rt, ns, name);
    if (m == "PUT") return update(r, rt, ns, name, true);
    if (m == "PATCH") return patch(r, rt, ns, name, true);
    return StatusResponse(405, "MethodNotAllowed", "the server does not allow this method on the requested resource");
  }
  // The pod is handed over as stored, without Present. Methods other than GET fall through to the
  // 404 below.
  if (sub == "log" && rt.hasLog && m == "GET") {
    auto pod = store_.Get(StorageKey(rt, ns, name));
    if (!pod.ok()) return storeError(pod.error(), rt, name);
    return PodLog(*this, r, *pod);
  }
  return StatusResponse(404, "NotFound", "the server could not find the requested resource");
}

}  // namespace kubeapi::server
