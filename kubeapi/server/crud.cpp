// The verbs on stored objects: list, get, create, update, patch and delete.
#include "kubeapi/server/api.h"

#include <algorithm>
#include <cstdint>
#include <ctime>

#include "kubeapi/convert/convert.h"
#include "kubeapi/server/input.h"
#include "kubeapi/server/objects.h"
#include "kubeapi/server/patch.h"
#include "kubeapi/server/status.h"
#include "kubeapi/tables/tables.h"
#include "support/json.h"

namespace kubeapi::server {

using nlohmann::json;
using registry::ResourceType;
using support::Error;
using support::Result;

// The cache is looked up by the prefix of the whole type, whatever the namespace, and the narrower
// prefix then selects within it. Without caches the store is read and minRevision plays no part.
Result<storage::ListResult> API::readList(const ResourceType& rt, const std::string& ns, int64_t minRevision) {
  if (!caches_) return store_.List(StoragePrefix(rt, ns));
  return caches_->For(StoragePrefix(rt, "")).List(StoragePrefix(rt, ns), minRevision);
}

Result<json> API::readObject(const ResourceType& rt, const std::string& ns, const std::string& name, int64_t minRevision) {
  if (!caches_) return store_.Get(StorageKey(rt, ns, name));
  return caches_->For(StoragePrefix(rt, "")).Get(StorageKey(rt, ns, name), minRevision);
}

// Query parameters are checked before the watch branches off, so a bad selector, resourceVersion
// or limit gets a 400 on both paths.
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
  // The revision of the list as a whole rather than of an object, since a client starts its watch
  // from here.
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

// Name, validity and namespace are settled in the version of the request; then the object is
// converted and gets its defaults in storage form; last, the server sets the fields it owns, over
// whatever the client sent for them.
Response API::create(const Request& r, const ResourceType& rt, const std::string& ns) {
  auto parsed = parseObject(r.body);
  if (!parsed.ok()) return BadRequest(parsed.error().Text());
  json obj = std::move(*parsed);
  if (!obj.contains("metadata") || !obj["metadata"].is_object()) obj["metadata"] = json::object();
  // Stays valid while keys are added to obj, as nlohmann::json keeps objects in a std::map.
  // Replacing obj or its metadata would leave it dangling, and it must not be used once obj is
  // moved into the store.
  json& meta = obj["metadata"];
  std::string name = metaString(obj, "name");
  // An explicit name wins over generateName; "web-" becomes "web-" plus a random suffix. With
  // neither, the empty name goes to invalid().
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
    // Tried on a registry of its own, so a bad definition is refused without touching the one that
    // routes requests. That one changes in afterWrite, after the store has accepted the object.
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
  // Goes through the checks and defaults above but skips the store's write, and with it the parent
  // check, so the namespace is looked up separately.
  if (r.Query("dryRun") == "All") {
    if (Error err = rt.namespaced ? namespaceExists(ns) : Error()) {
      return storage::IsCode(err, storage::Code::NotFound) ? namespaceNotFound() : InternalError(err.Text());
    }
    Present(rt, obj);
    return JSONResponse(201, obj);
  }
  // The namespace's existence is checked in the same etcd transaction as the write.
  std::string parent = rt.namespaced ? StorageKey(*reg_.Find("", "v1", "namespaces"), "", ns) : "";
  auto created = store_.Create(StorageKey(rt, ns, name), std::move(obj), parent);
  if (!created.ok()) {
    // A create can only miss its parent, so NotFound here speaks of the namespace and not of the
    // object.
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
  // Copied over the client's values, so a write can neither rename or move an object nor give it
  // another uid.
  for (const char* k : {"uid", "creationTimestamp", "namespace", "name"}) {
    if (cur.contains(k)) meta[k] = cur[k];
  }
  int64_t gen = cur.contains("generation") && cur["generation"].is_number_integer() ? cur["generation"].get<int64_t>() : 1;
  // Generation 4 becomes 5 when the spec changed and stays 4 otherwise; one without a number
  // counts as 1. At INT64_MAX it stops rather than overflow.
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
  // Zero means the client set no condition. With 120 stored, a body with 118 is a conflict and one
  // with 120 goes on.
  if (*expected > 0 && *expected != currentRV)
    return Conflict(rt, name, "the object has been modified; please apply your changes to the latest version and try again");
  json next;
  if (status) {
    next = *current;
    // A body without a status clears the stored one, since PUT replaces the whole of what it
    // addresses.
    if (body.contains("status")) next["status"] = body["status"];
    else next.erase("status");
  } else {
    next = body;
    // Where the status has its own subresource, a write to the object cannot change it: the body's
    // status is replaced by the stored one, or dropped if there is none. For other types it is
    // taken from the body.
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
  // Both specs are in the version of the request, so a difference in form between versions does
  // not count as a change. A missing spec compares as null.
  keepServerFields(*current, next, !status && next.value("spec", json()) != current->value("spec", json()));
  if (Response bad; !status && invalid(rt, name, next, bad)) return bad;
  convert::ToStorage(rt, next);
  if (r.Query("dryRun") == "All") {
    Present(rt, next);
    return JSONResponse(200, next);
  }
  // Passes the revision read above rather than the client's, so even an update without a
  // resourceVersion is tied to the object it was composed from.
  auto updated = store_.Update(key, next, currentRV);
  if (!updated.ok()) return storeError(updated.error(), rt, name);
  afterWrite(rt, *updated, false);
  Present(rt, *updated);
  return JSONResponse(200, *updated);
}

Response API::patch(const Request& r, const ResourceType& rt, const std::string& ns, const std::string& name, bool status) {
  // Cuts off parameters: "application/merge-patch+json; charset=utf-8" is compared as
  // "application/merge-patch+json". Without a semicolon find gives npos and the whole string is
  // kept.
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
  // Refused before the store is touched. A JSON patch that is not an array is left to
  // ApplyJSONPatch.
  if (jsonPatch && patchDoc.is_array() && patchDoc.size() > kMaxJSONPatchOperations)
    return StatusResponse(413, "RequestEntityTooLarge", "The allowed number of operations in a JSON patch is " + std::to_string(kMaxJSONPatchOperations) + ", got " + std::to_string(patchDoc.size()));
  std::string key = StorageKey(rt, ns, name);
  // Carries the finished answer out of the function below, which can return only an Error. failed
  // is looked at before the store's result, or storeError would turn the bare "patch" error into a
  // 500.
  Response failure;
  bool failed = false;
  auto updated = store_.GuaranteedUpdate(key, [&](json current) -> Result<json> {
    // The patch applies to the object in the version of the request.
    Present(rt, current);
    json patched;
    if (jsonPatch) {
      // Bounded in depth and size, because copy operations let a small patch grow the object many
      // times over.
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
      // A null removes its key: {"metadata":{"labels":{"a":null}}} drops label a and leaves the
      // others. A patch that is no object, such as 5, replaces the whole document, which the next
      // check refuses.
      patched.merge_patch(patchDoc);
    }
    if (!patched.is_object()) {
      failed = true;
      failure = BadRequest("the patch does not give an object");
      return Error::New("patch");
    }
    if (!patched.contains("metadata") || !patched["metadata"].is_object()) patched["metadata"] = json::object();
    std::string rvText = metaString(patched, "resourceVersion");
    // The patched object starts with the current resourceVersion, so this differs only when the
    // patch itself names another; naming one makes the patch conditional.
    if (!rvText.empty() && rvText != metaString(current, "resourceVersion")) {
      failed = true;
      failure = Conflict(rt, name, "the object has been modified; please apply your changes to the latest version and try again");
      return Error::New("conflict");
    }
    json next;
    // Only the status is taken from the patched object; changes the patch makes elsewhere are
    // dropped.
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

// Deletes the owner first, then sees to what depends on it, and answers with the object the store
// gave back.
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
  // The policy, when given, overrules orphanDependents: "Background" with orphanDependents=true
  // gives orphan false.
  orphan = policy.empty() ? orphan : policy == "Orphan";
  auto gone = store_.Delete(StorageKey(rt, ns, name));
  if (!gone.ok()) return storeError(gone.error(), rt, name);
  // The Namespace object is already gone here, so create(), which checks it as the parent of a
  // write, can no longer add objects while the contents are cleared. The closing slash of each
  // prefix spares namespaces whose name only begins alike.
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

}  // namespace kubeapi::server
