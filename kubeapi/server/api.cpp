#include "kubeapi/server/api.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <ctime>

#include <fmt/format.h>

#include "kubeapi/convert/convert.h"
#include "kubeapi/server/input.h"
#include "kubeapi/server/patch.h"
#include "kubeapi/server/protobuf.h"
#include "kubeapi/validation/validation.h"
#include "kubeapi/server/status.h"
#include "kubeapi/tables/tables.h"
#include "support/json.h"

namespace kubeapi::server {

using nlohmann::json;
using registry::ResourceType;
using support::Error;
using support::Result;

namespace {


std::string rfc3339(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string nowRFC3339() { return rfc3339(std::time(nullptr)); }

constexpr int64_t kDefaultTokenSeconds = 3600;
constexpr int64_t kMinTokenSeconds = 600;
constexpr int64_t kMaxTokenSeconds = int64_t{1} << 32;
constexpr int kMaxOwnerDepth = 16;

std::string newUID() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", b[0],
                     b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

bool isUID(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); i++) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

std::string randomSuffix() {
  static const char* alphabet = "bcdfghjklmnpqrstvwxz2456789";
  unsigned char b[5];
  RAND_bytes(b, sizeof b);
  std::string s;
  for (unsigned char c : b) s += alphabet[c % 27];
  return s;
}

std::string metaString(const json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains("metadata") || !obj["metadata"].is_object()) return "";
  const json& v = obj["metadata"].value(key, json());
  return v.is_string() ? v.get<std::string>() : "";
}

// The status a CustomResourceDefinition reports once its names are registered.
void establishCRD(json& crd) {
  json names = crd["spec"].value("names", json::object());
  std::string now = nowRFC3339();
  json stored = json::array();
  if (crd["spec"].contains("versions") && crd["spec"]["versions"].is_array()) {
    for (const auto& v : crd["spec"]["versions"])
      if (v.is_object() && v.value("storage", false)) stored.push_back(v.value("name", ""));
  }
  if (stored.empty() && crd["spec"].contains("version")) stored.push_back(crd["spec"]["version"]);
  crd["status"] = {
      {"acceptedNames", names},
      {"conditions",
       json::array({{{"type", "NamesAccepted"}, {"status", "True"}, {"lastTransitionTime", now}, {"reason", "NoConflicts"},
                     {"message", "no conflicts found"}},
                    {{"type", "Established"}, {"status", "True"}, {"lastTransitionTime", now}, {"reason", "InitialNamesAccepted"},
                     {"message", "the initial names have been accepted"}}})},
      {"storedVersions", stored}};
}

// Validates an object about to be stored, in the version of the request; a refusal is the 422 answer.
bool invalid(const ResourceType& rt, const std::string& name, const json& obj, Response& answer) {
  auto errs = validation::Validate(rt, obj);
  if (errs.empty()) return false;
  answer = JSONResponse(422, validation::InvalidStatus(rt, name, errs));
  return true;
}

bool isProtobuf(const Request& r) { return r.contentType.find("protobuf") != std::string::npos; }

Result<json> parseObject(const std::string& body) {
  auto obj = ParseBody(body);
  if (!obj.ok()) return obj.error();
  if (!obj->is_object()) return Error::New("the body of the request was in an unknown format - accepted media types include: application/json");
  return obj;
}

}  // namespace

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

std::string API::StoragePrefix(const ResourceType& rt, const std::string& ns) {
  std::string p = "/registry/" + rt.storage + "/";
  if (rt.namespaced && !ns.empty()) p += ns + "/";
  return p;
}

std::string API::StorageKey(const ResourceType& rt, const std::string& ns, const std::string& name) {
  return StoragePrefix(rt, ns) + name;
}

void API::Present(const ResourceType& rt, json& obj) { convert::FromStorage(rt, obj); }

Response API::storeError(const Error& err, const ResourceType& rt, const std::string& name) {
  if (const auto* large = err.As<storage::TooLargeRevision>()) return TooLargeResourceVersion(large->wanted, large->current);
  if (storage::IsCode(err, storage::Code::NotFound)) return NotFound(rt, name);
  if (storage::IsCode(err, storage::Code::AlreadyExists)) return AlreadyExists(rt, name);
  if (storage::IsCode(err, storage::Code::Conflict)) return Conflict(rt, name, err.Text());
  return InternalError(err.Text());
}

Error API::namespaceExists(const std::string& ns) {
  auto nsType = reg_.Find("", "v1", "namespaces");
  auto got = store_.Get(StorageKey(*nsType, "", ns));
  return got.ok() ? Error() : got.error();
}

void API::afterWrite(const ResourceType& rt, const json& obj, bool deleted) {
  if (rt.storage != "customresourcedefinitions.apiextensions.k8s.io") return;
  std::string name = metaString(obj, "name");
  if (deleted) {
    reg_.RemoveCRD(name);
    const json& spec = obj.value("spec", json::object());
    std::string plural = spec.value("names", json::object()).value("plural", "");
    std::string group = spec.value("group", "");
    if (!plural.empty() && !group.empty()) store_.DeletePrefix("/registry/" + plural + "." + group + "/");
  } else {
    reg_.AddCRD(obj);
  }
}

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
  auto created = store_.Create(StorageKey(*svcType, "default", "kubernetes"), svc);
  if (!created.ok() && !storage::IsCode(created.error(), storage::Code::AlreadyExists)) return created.error();
  return Error();
}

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
  if (sub == "status" && rt.hasStatus) {
    if (m == "GET") return get(r, rt, ns, name);
    if (m == "PUT") return update(r, rt, ns, name, true);
    if (m == "PATCH") return patch(r, rt, ns, name, true);
    return StatusResponse(405, "MethodNotAllowed", "the server does not allow this method on the requested resource");
  }
  if (sub == "log" && rt.hasLog && m == "GET") {
    auto pod = store_.Get(StorageKey(rt, ns, name));
    if (!pod.ok()) return storeError(pod.error(), rt, name);
    return PodLog(*this, r, *pod);
  }
  return StatusResponse(404, "NotFound", "the server could not find the requested resource");
}

Result<storage::ListResult> API::readList(const ResourceType& rt, const std::string& ns, int64_t minRevision) {
  if (!caches_) return store_.List(StoragePrefix(rt, ns));
  return caches_->For(StoragePrefix(rt, "")).List(StoragePrefix(rt, ns), minRevision);
}

Result<json> API::readObject(const ResourceType& rt, const std::string& ns, const std::string& name, int64_t minRevision) {
  if (!caches_) return store_.Get(StorageKey(rt, ns, name));
  return caches_->For(StoragePrefix(rt, "")).Get(StorageKey(rt, ns, name), minRevision);
}

Response API::list(const Request& r, const ResourceType& rt, const std::string& ns) {
  auto sel = ParseSelection(r, rt);
  if (!sel.ok()) return BadRequest(sel.error().Text());
  auto minRevision = QueryResourceVersion(r);
  if (!minRevision.ok()) return BadRequest(minRevision.error().Text());
  if (auto limit = QueryCount(r, "limit", 0); !limit.ok()) return BadRequest(limit.error().Text());
  std::string watch = r.Query("watch");
  if (watch == "true" || watch == "1") return Watch(*this, r, rt, ns, *sel);
  auto items = readList(rt, ns, *minRevision);
  if (!items.ok()) {
    if (const auto* large = items.error().As<storage::TooLargeRevision>())
      return TooLargeResourceVersion(large->wanted, large->current);
    return InternalError(items.error().Text());
  }
  std::vector<json> kept;
  for (auto& obj : items->items) {
    Present(rt, obj);
    if (!sel->Matches(obj)) continue;
    kept.push_back(std::move(obj));
  }
  std::string rv = std::to_string(items->revision);
  if (WantsTable(r)) {
    std::string inc = r.Query("includeObject", "Metadata");
    auto include = inc == "Object" ? tables::IncludeObject::Object : inc == "None" ? tables::IncludeObject::None : tables::IncludeObject::Metadata;
    return JSONResponse(200, tables::ToTable(rt, kept, include, rv));
  }
  json out = {{"kind", rt.kind + "List"}, {"apiVersion", rt.GroupVersion()}, {"metadata", {{"resourceVersion", rv}}}, {"items", json::array()}};
  for (auto& o : kept) out["items"].push_back(std::move(o));
  return JSONResponse(200, out);
}

Response API::get(const Request& r, const ResourceType& rt, const std::string& ns, const std::string& name) {
  auto minRevision = QueryResourceVersion(r);
  if (!minRevision.ok()) return BadRequest(minRevision.error().Text());
  auto obj = readObject(rt, ns, name, *minRevision);
  if (!obj.ok()) return storeError(obj.error(), rt, name);
  Present(rt, *obj);
  if (WantsTable(r)) {
    std::string inc = r.Query("includeObject", "Metadata");
    auto include = inc == "Object" ? tables::IncludeObject::Object : inc == "None" ? tables::IncludeObject::None : tables::IncludeObject::Metadata;
    return JSONResponse(200, tables::ToTable(rt, {*obj}, include, metaString(*obj, "resourceVersion")));
  }
  return JSONResponse(200, *obj);
}

Response API::create(const Request& r, const ResourceType& rt, const std::string& ns) {
  auto parsed = parseObject(r.body);
  if (!parsed.ok()) return BadRequest(parsed.error().Text());
  json obj = std::move(*parsed);
  if (!obj.contains("metadata") || !obj["metadata"].is_object()) obj["metadata"] = json::object();
  json& meta = obj["metadata"];
  std::string name = metaString(obj, "name");
  if (name.empty() && !metaString(obj, "generateName").empty()) name = metaString(obj, "generateName") + randomSuffix();
  meta["name"] = name;
  if (Response bad; invalid(rt, name, obj, bad)) return bad;
  std::string bodyNs = metaString(obj, "namespace");
  if (rt.namespaced) {
    if (ns.empty()) return NotFound(rt, name);
    if (!bodyNs.empty() && bodyNs != ns)
      return BadRequest("the namespace of the provided object does not match the namespace sent on the request");
    meta["namespace"] = ns;
  } else {
    meta.erase("namespace");
  }
  convert::ToStorage(rt, obj);
  if (rt.storage == "pods" && (!obj.contains("status") || !obj["status"].is_object() || !obj["status"].contains("phase"))) {
    obj["status"]["phase"] = "Pending";
  }
  if (rt.storage == "namespaces") {
    obj["status"]["phase"] = "Active";
    if (!meta.contains("labels") || !meta["labels"].is_object()) meta["labels"] = json::object();
    meta["labels"]["kubernetes.io/metadata.name"] = name;
  }
  if (rt.storage == "customresourcedefinitions.apiextensions.k8s.io") {
    registry::Registry probe;
    if (Error err = probe.AddCRD(obj)) return Invalid(rt, name, err.Text());
    establishCRD(obj);
  }
  meta.erase("resourceVersion");
  meta.erase("selfLink");
  meta.erase("deletionTimestamp");
  // A bundle replayed into this server keeps its objects' identities, so the references between
  // them (owners, the objects events are about) still join. A service account always gets a new
  // one: its uid binds the tokens issued for it, which must not pass to an account made anew.
  if (!isUID(metaString(obj, "uid")) || rt.storage == "serviceaccounts") meta["uid"] = newUID();
  meta["creationTimestamp"] = nowRFC3339();
  meta["generation"] = 1;
  auto namespaceNotFound = [&ns] {
    return StatusResponse(404, "NotFound", "namespaces \"" + ns + "\" not found", {{"name", ns}, {"kind", "namespaces"}});
  };
  if (r.Query("dryRun") == "All") {
    if (Error err = rt.namespaced ? namespaceExists(ns) : Error()) {
      return storage::IsCode(err, storage::Code::NotFound) ? namespaceNotFound() : InternalError(err.Text());
    }
    Present(rt, obj);
    return JSONResponse(201, obj);
  }
  // The namespace's existence is checked in the same etcd transaction as the write.
  std::string parent = rt.namespaced ? StorageKey(*reg_.Find("", "v1", "namespaces"), "", ns) : "";
  auto created = store_.Create(StorageKey(rt, ns, name), obj, parent);
  if (!created.ok()) {
    if (rt.namespaced && storage::IsCode(created.error(), storage::Code::NotFound)) return namespaceNotFound();
    return storeError(created.error(), rt, name);
  }
  afterWrite(rt, *created, false);
  Present(rt, *created);
  return JSONResponse(201, *created);
}

namespace {

// Carries the server-owned metadata of the stored object into a replacement.
void keepServerFields(const json& current, json& next, bool specChanged) {
  json& meta = next["metadata"];
  const json& cur = current["metadata"];
  for (const char* k : {"uid", "creationTimestamp", "namespace", "name"}) {
    if (cur.contains(k)) meta[k] = cur[k];
  }
  int64_t gen = cur.contains("generation") && cur["generation"].is_number_integer() ? cur["generation"].get<int64_t>() : 1;
  meta["generation"] = specChanged && gen < INT64_MAX ? gen + 1 : gen;
}

}  // namespace

Response API::update(const Request& r, const ResourceType& rt, const std::string& ns, const std::string& name, bool status) {
  auto parsed = parseObject(r.body);
  if (!parsed.ok()) return BadRequest(parsed.error().Text());
  json body = std::move(*parsed);
  if (!body.contains("metadata") || !body["metadata"].is_object()) body["metadata"] = json::object();
  std::string bodyName = metaString(body, "name");
  if (!bodyName.empty() && bodyName != name)
    return BadRequest("the name of the object (" + bodyName + ") does not match the name on the URL (" + name + ")");
  std::string rvText = metaString(body, "resourceVersion");
  auto expected = ParseResourceVersion(rvText);
  if (!expected.ok()) return Invalid(rt, name, "metadata.resourceVersion: Invalid value: \"" + rvText + "\"");
  std::string key = StorageKey(rt, ns, name);
  auto current = store_.Get(key);
  if (!current.ok()) return storeError(current.error(), rt, name);
  // The replacement is composed in the version of the request, then stored in the storage version.
  Present(rt, *current);
  auto storedRV = ParseResourceVersion(metaString(*current, "resourceVersion"));
  int64_t currentRV = storedRV.ok() ? *storedRV : 0;
  if (*expected > 0 && *expected != currentRV)
    return Conflict(rt, name, "the object has been modified; please apply your changes to the latest version and try again");
  json next;
  if (status) {
    next = *current;
    if (body.contains("status")) next["status"] = body["status"];
    else next.erase("status");
  } else {
    next = body;
    if (rt.hasStatus) {
      if (current->contains("status")) next["status"] = (*current)["status"];
      else next.erase("status");
    }
    if (rt.storage == "customresourcedefinitions.apiextensions.k8s.io") {
      registry::Registry probe;
      if (Error err = probe.AddCRD(next)) return Invalid(rt, name, err.Text());
      establishCRD(next);
    }
  }
  keepServerFields(*current, next, !status && next.value("spec", json()) != current->value("spec", json()));
  if (Response bad; !status && invalid(rt, name, next, bad)) return bad;
  convert::ToStorage(rt, next);
  if (r.Query("dryRun") == "All") {
    Present(rt, next);
    return JSONResponse(200, next);
  }
  auto updated = store_.Update(key, next, currentRV);
  if (!updated.ok()) return storeError(updated.error(), rt, name);
  afterWrite(rt, *updated, false);
  Present(rt, *updated);
  return JSONResponse(200, *updated);
}

Response API::patch(const Request& r, const ResourceType& rt, const std::string& ns, const std::string& name, bool status) {
  std::string ct = r.contentType.substr(0, r.contentType.find(';'));
  auto parsedPatch = ParseBody(r.body);
  if (!parsedPatch.ok()) {
    bool tooDeep = parsedPatch.error().As<support::json::TooDeep>() != nullptr;
    return BadRequest(tooDeep ? parsedPatch.error().Text() : "the body of the request was in an unknown format");
  }
  const json& patchDoc = *parsedPatch;
  bool jsonPatch = ct == "application/json-patch+json";
  // Strategic merge is served as a JSON merge patch: lists are replaced rather than merged by key.
  if (!jsonPatch && ct != "application/merge-patch+json" && ct != "application/strategic-merge-patch+json")
    return StatusResponse(415, "UnsupportedMediaType", "the body of the request was in an unknown format - accepted media types include: application/json-patch+json, application/merge-patch+json, application/strategic-merge-patch+json");
  if (jsonPatch && patchDoc.is_array() && patchDoc.size() > kMaxJSONPatchOperations)
    return StatusResponse(413, "RequestEntityTooLarge", "The allowed number of operations in a JSON patch is " + std::to_string(kMaxJSONPatchOperations) + ", got " + std::to_string(patchDoc.size()));
  std::string key = StorageKey(rt, ns, name);
  Response failure;
  bool failed = false;
  auto updated = store_.GuaranteedUpdate(key, [&](json current) -> Result<json> {
    // The patch applies to the object in the version of the request.
    Present(rt, current);
    json patched;
    if (jsonPatch) {
      auto applied = ApplyJSONPatch(current, patchDoc, storage::kMaxObjectDepth, opts_.https.maxBody);
      if (!applied.ok()) {
        failed = true;
        failure = StatusResponse(422, "Invalid", "the patch could not be applied: " + applied.error().Text());
        return Error::New("patch");
      }
      patched = std::move(*applied);
    } else {
      // A merge patch nests no deeper than the object or the patch, both within the limit.
      patched = current;
      patched.merge_patch(patchDoc);
    }
    if (!patched.is_object()) {
      failed = true;
      failure = BadRequest("the patch does not give an object");
      return Error::New("patch");
    }
    if (!patched.contains("metadata") || !patched["metadata"].is_object()) patched["metadata"] = json::object();
    std::string rvText = metaString(patched, "resourceVersion");
    if (!rvText.empty() && rvText != metaString(current, "resourceVersion")) {
      failed = true;
      failure = Conflict(rt, name, "the object has been modified; please apply your changes to the latest version and try again");
      return Error::New("conflict");
    }
    json next;
    if (status) {
      next = current;
      if (patched.contains("status")) next["status"] = patched["status"];
    } else {
      next = patched;
      if (rt.hasStatus) {
        if (current.contains("status")) next["status"] = current["status"];
        else next.erase("status");
      }
    }
    keepServerFields(current, next, !status && next.value("spec", json()) != current.value("spec", json()));
    if (!status && invalid(rt, name, next, failure)) {
      failed = true;
      return Error::New("invalid");
    }
    convert::ToStorage(rt, next);
    return next;
  });
  if (failed) return failure;
  if (!updated.ok()) return storeError(updated.error(), rt, name);
  afterWrite(rt, *updated, false);
  Present(rt, *updated);
  return JSONResponse(200, *updated);
}

Response API::remove(const Request& r, const ResourceType& rt, const std::string& ns, const std::string& name) {
  std::string policy = r.Query("propagationPolicy");
  bool orphan = r.Query("orphanDependents") == "true";
  if (!r.body.empty()) {
    auto parsed = ParseBody(r.body);
    if (!parsed.ok()) return BadRequest(parsed.error().Text());
    const json& opts = *parsed;
    if (opts.is_object() && opts.value("propagationPolicy", json()).is_string()) policy = opts["propagationPolicy"];
    if (opts.is_object() && opts.value("orphanDependents", json()) == true) orphan = true;
  }
  if (!policy.empty() && policy != "Orphan" && policy != "Background" && policy != "Foreground")
    return BadRequest("propagationPolicy: Unsupported value: \"" + policy + "\": supported values: \"Foreground\", \"Background\", \"Orphan\"");
  orphan = policy.empty() ? orphan : policy == "Orphan";
  auto gone = store_.Delete(StorageKey(rt, ns, name));
  if (!gone.ok()) return storeError(gone.error(), rt, name);
  if (rt.storage == "namespaces") {
    // Everything in the namespace goes with it, at once.
    for (const auto& t : reg_.NamespacedStorages()) store_.DeletePrefix(StoragePrefix(*t, name));
  } else {
    deleteDependents(rt, *gone, orphan, 0);
  }
  afterWrite(rt, *gone, true);
  Present(rt, *gone);
  return JSONResponse(200, *gone);
}

// The garbage collector's work, done at once: objects owned by the deleted one lose that owner
// reference, and unless they are orphaned, those left with no owner are deleted in turn.
void API::deleteDependents(const ResourceType& owner, const json& obj, bool orphan, int depth) {
  std::string uid = metaString(obj, "uid");
  if (uid.empty() || depth >= kMaxOwnerDepth) return;
  auto others = [&uid](const json& refs) {
    json kept = json::array();
    for (const auto& ref : refs) {
      if (!ref.is_object() || ref.value("uid", json()) != uid) kept.push_back(ref);
    }
    return kept;
  };
  // A namespaced owner can own only objects of its own namespace.
  std::string ns = owner.namespaced ? metaString(obj, "namespace") : "";
  for (const auto& t : reg_.Storages()) {
    if (owner.namespaced && !t->namespaced) continue;
    auto items = store_.List(StoragePrefix(*t, ns));
    if (!items.ok()) continue;
    for (const auto& item : items->items) {
      const json& refs = item.value("metadata", json::object()).value("ownerReferences", json());
      if (!refs.is_array() || others(refs).size() == refs.size()) continue;
      std::string key = StorageKey(*t, metaString(item, "namespace"), metaString(item, "name"));
      if (others(refs).empty() && !orphan) {
        auto gone = store_.Delete(key);
        if (!gone.ok()) continue;
        afterWrite(*t, *gone, true);
        deleteDependents(*t, *gone, false, depth + 1);
        continue;
      }
      store_.GuaranteedUpdate(key, [&](json current) -> Result<json> {
        json& md = current["metadata"];
        json kept = others(md.value("ownerReferences", json::array()));
        if (kept.empty()) md.erase("ownerReferences");
        else md["ownerReferences"] = kept;
        return current;
      });
    }
  }
}

Result<TokenClaims> API::validToken(std::string_view token) {
  if (!tokens_) return Error::New("service-account tokens are not served");
  auto claims = tokens_->Verify(token, static_cast<int64_t>(std::time(nullptr)), {tokens_->Issuer()});
  if (!claims.ok()) return claims.error();
  // A token lives no longer than its service account: one deleted, or deleted and made again under
  // the same name, voids it.
  auto saType = reg_.Find("", "v1", "serviceaccounts");
  auto sa = store_.Get(StorageKey(*saType, claims->namespace_, claims->serviceAccount));
  if (!sa.ok() || metaString(*sa, "uid") != claims->serviceAccountUID)
    return Error::New("invalid bearer token, service account " + claims->namespace_ + "/" + claims->serviceAccount + " is gone");
  return claims;
}

namespace {
User serviceAccountUser(const TokenClaims& c) {
  return User{true, c.Subject(), {"system:serviceaccounts", "system:serviceaccounts:" + c.namespace_, "system:authenticated"}};
}
}  // namespace

User API::AuthenticateToken(std::string_view token) {
  auto claims = validToken(token);
  return claims.ok() ? serviceAccountUser(*claims) : User{};
}

json API::reviewToken(const json& review) {
  const json& spec = review.value("spec", json::object());
  const json& token = spec.is_object() ? spec.value("token", json()) : json();
  if (!token.is_string()) return {{"authenticated", false}};
  auto claims = validToken(token.get<std::string>());
  if (!claims.ok()) return {{"authenticated", false}, {"error", claims.error().Text()}};
  User user = serviceAccountUser(*claims);
  return {{"authenticated", true},
          {"user", {{"username", user.name}, {"uid", claims->serviceAccountUID}, {"groups", user.groups}}},
          {"audiences", json::array({tokens_->Issuer()})}};
}

Response API::createToken(const Request& r, const ResourceType& rt, const std::string& ns, const std::string& name) {
  if (!tokens_) return StatusResponse(404, "NotFound", "the server could not find the requested resource");
  auto invalid = [&](const std::string& why) {
    return StatusResponse(422, "Invalid", "TokenRequest.authentication.k8s.io \"" + name + "\" is invalid: " + why,
                          {{"name", name}, {"group", "authentication.k8s.io"}, {"kind", "TokenRequest"}});
  };
  auto body = isProtobuf(r) ? DecodeTokenRequest(r.body) : parseObject(r.body.empty() ? "{}" : r.body);
  if (!body.ok()) return BadRequest(body.error().Text());
  const json& spec = body->value("spec", json::object());
  if (!spec.is_object()) return invalid("spec: Invalid value: must be an object");
  std::vector<std::string> audiences;
  const json& aud = spec.value("audiences", json());
  if (!aud.is_null()) {
    if (!aud.is_array() || aud.size() > 64) return invalid("spec.audiences: Invalid value: must be a list of strings");
    for (const auto& a : aud) {
      if (!a.is_string() || a.get<std::string>().empty()) return invalid("spec.audiences: Invalid value: must be a list of strings");
      audiences.push_back(a.get<std::string>());
    }
  }
  if (audiences.empty()) audiences.push_back(tokens_->Issuer());
  int64_t seconds = kDefaultTokenSeconds;
  const json& exp = spec.value("expirationSeconds", json());
  if (!exp.is_null()) {
    if (!exp.is_number_integer()) return invalid("spec.expirationSeconds: Invalid value: must be an integer");
    seconds = exp.is_number_unsigned() && exp.get<uint64_t>() > uint64_t{INT64_MAX} ? INT64_MAX : exp.get<int64_t>();
  }
  if (seconds < kMinTokenSeconds)
    return invalid("spec.expirationSeconds: Invalid value: " + std::to_string(seconds) + ": may not specify a duration less than 10 minutes");
  if (seconds > kMaxTokenSeconds)
    return invalid("spec.expirationSeconds: Invalid value: " + std::to_string(seconds) + ": may not specify a duration larger than 2^32 seconds");
  // A token bound to a pod or secret must end with that object; without that check here, such
  // a request is refused rather than answered with a token that outlives its object.
  if (!spec.value("boundObjectRef", json()).is_null())
    return invalid("spec.boundObjectRef: Unsupported value: bound service-account tokens are not served");
  auto sa = store_.Get(StorageKey(rt, ns, name));
  if (!sa.ok()) return storeError(sa.error(), rt, name);
  std::time_t now = std::time(nullptr);
  TokenClaims claims;
  claims.audiences = audiences;
  claims.namespace_ = ns;
  claims.serviceAccount = name;
  claims.serviceAccountUID = metaString(*sa, "uid");
  claims.issuedAt = now;
  claims.expiresAt = now + seconds;
  auto token = tokens_->Sign(claims);
  if (!token.ok()) return InternalError(token.error().Text());
  json out = {{"kind", "TokenRequest"},
              {"apiVersion", "authentication.k8s.io/v1"},
              {"metadata", {{"name", name}, {"namespace", ns}, {"creationTimestamp", rfc3339(now)}}},
              {"spec", {{"audiences", audiences}, {"expirationSeconds", seconds}, {"boundObjectRef", nullptr}}},
              {"status", {{"token", *token}, {"expirationTimestamp", rfc3339(now + seconds)}}}};
  return JSONResponse(201, out);
}

}  // namespace kubeapi::server
