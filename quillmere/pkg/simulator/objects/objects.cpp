/*
 * Creates a bundle's objects in the simulator's API server, one after another, in four steps
 * labelled 1/4 to 4/4. Each step builds its lists and passes them through applyLabelled to
 * ApplyObjects, which cleans an object, finds its REST path with findGVR, posts it and may then
 * write its status. A rejected object is added to failedObjs_ and the loop goes on, while a
 * failure in conversion, clean-up, housekeeping or lookup ends the step. CreatedFailedObjectsList
 * stores what failedObjs_ holds at that moment, so it has to run last.
 */
#include "quillmere/pkg/simulator/objects/objects.h"

#include <cstdio>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "quillmere/pkg/simulator/crd/crd.h"
#include "quillmere/pkg/simulator/objects/cleanup.h"
#include "support/duration.h"
#include "support/log.h"

namespace quillmere::simulator::objects {

namespace convert = ostrand::data::convert;
using convert::Map;
using convert::Value;
using ostrand::unstructured::GroupVersionKind;
using ostrand::unstructured::Unstructured;
using support::Error;

namespace {

// These groups are passed over whatever the version or kind, and the kinds below whatever the
// group.
constexpr const char* kSkippedGroups[] = {"admissionregistration.k8s.io", "apiregistration.k8s.io", "metrics.k8s.io"};
constexpr const char* kSkippedKinds[] = {"ComponentStatus", "PodSecurityPolicy"};

bool skipped(const GroupVersionKind& gvk) {
  for (const char* g : kSkippedGroups) {
    if (gvk.Group == g) return true;
  }
  for (const char* k : kSkippedKinds) {
    if (gvk.Kind == k) return true;
  }
  return false;
}

// The REST mapping cache: process-wide, entries never removed.
std::mutex& cacheLock() {
  static std::mutex m;
  return m;
}
std::map<std::tuple<std::string, std::string, std::string>, RESTMapping>& cache() {
  // Callers must hold cacheLock while they use the map. The key is group, version, kind.
  static std::map<std::tuple<std::string, std::string, std::string>, RESTMapping> c;
  return c;
}

// Used for error messages, so an object that cannot be marshalled shows as "&{}" and hides no
// earlier error.
std::string objectText(const Unstructured& u) {
  auto j = u.MarshalJSON();
  return j.ok() ? "&{" + *j + "}" : "&{}";
}

}  // namespace

// Expects current to run from 1 to total. ApplyObjects calls this before it handles each object.
void ProgressManager::progress(int current, int total) {
  std::printf("[%s] %d/%d\r", label_.c_str(), current, total);
  // Comes before the test for the last object, so a list of one object also has a start time.
  if (current == 1) start_ = std::chrono::steady_clock::now();
  if (current == total) {
    std::printf("\n");
    auto elapsed = std::chrono::steady_clock::now() - start_;
    // Whole seconds, cut down: 250 objects in 4.9 seconds give 250 / 4 = 62. Under one second the
    // divisor is 0, and the total stands in for the rate to avoid dividing by zero.
    auto divisor = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    long long rate = divisor == 0 ? total : total / divisor;
    std::printf("Time to load all objects: %s seconds. (%lld objects/s)\n\n",
                support::FormatDuration(std::chrono::duration_cast<support::Duration>(elapsed)).c_str(), rate);
  }
  // A line ending in a carriage return does not flush a line-buffered terminal, so the counter
  // would lag without this.
  std::fflush(stdout);
}

std::vector<ObjectPtr> AsObjects(const Objects& objs) { return std::vector<ObjectPtr>(objs.begin(), objs.end()); }

support::Result<RESTMapping> findGVR(const std::string& group, const std::string& version, const std::string& kind, Client& client,
                                     support::Context ctx) {
  // Held during discovery as well, so two threads missing the same kind do not both ask the
  // server; lookups of other kinds wait meanwhile. Failures are not cached, so a kind registered
  // later can still be found.
  std::lock_guard lock(cacheLock());
  auto key = std::make_tuple(group, version, kind);
  if (auto it = cache().find(key); it != cache().end()) return it->second;
  auto m = DiscoverMapping(client, ctx, group, version, kind);
  if (!m.ok()) return m.error();
  cache()[key] = *m;
  return m;
}

support::Result<std::unique_ptr<ObjectManager>> ObjectManager::New(support::Context ctx, std::shared_ptr<apiserver::ClientConfig> config,
                                                                   std::string path) {
  if (!config) return Error::New("no client configuration");
  std::unique_ptr<ObjectManager> om(new ObjectManager());
  om->ctx_ = ctx;
  om->path_ = std::move(path);
  om->config_ = config;
  auto dc = Client::New(*config);
  if (!dc.ok()) return dc.error();
  auto kc = Client::New(*config);
  if (!kc.ok()) return kc.error();
  om->dc_ = *dc;
  om->kc_ = *kc;
  return om;
}

// Failed requests are not reported but retried until the deadline. The list is requested at least
// once, even with a timeout of zero.
Error ObjectManager::WaitForNamespaces(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto list = kc_->Do(ctx_, "GET", "/api/v1/namespaces");
    if (list.ok()) {
      if (const auto* m = list->As<Map>()) {
        auto items = m->find("items");
        // An answer alone is not enough: the list must already hold a namespace.
        if (items != m->end() && items->second.Is<convert::List>() && !items->second.As<convert::List>()->empty()) return Error();
      }
    }
    auto left = deadline - std::chrono::steady_clock::now();
    if (ctx_.Done()) return Error::New("timed out waiting for apiserver to be ready: context canceled");
    // Waits for 5 seconds or the time left, whichever is shorter. With a timeout of 12 seconds and
    // instant replies it polls at 0, 5 and 10, waits 2 more and gives up without another poll.
    if (left <= std::chrono::steady_clock::duration::zero() ||
        ctx_.WaitFor(std::chrono::duration_cast<support::Duration>(std::min<std::chrono::steady_clock::duration>(left, std::chrono::seconds(5)))) ||
        std::chrono::steady_clock::now() >= deadline) {
      return Error::New(std::string("timed out waiting for apiserver to be ready: ") +
                        (ctx_.Done() ? "context canceled" : "timed out waiting for the condition"));
    }
  }
}

void ObjectManager::addRefused(const Refused& refused) {
  for (const auto& f : refused) {
    support::log::Std().WithError(Error::New(f.Error)).Error(fmt::format("Object {} ({}) refused before creation", f.Name, f.GVK));
    failedObjs_.push_back(f);
  }
}

// ApplyObjects calls this after housekeeping, so the record carries the kind as it was posted: an
// Ingress of extensions/v1beta1 is listed under networking.k8s.io/v1.
void ObjectManager::addToFailedObjects(const Unstructured& obj, const Error& err) {
  apis::v1::FailedObjectSpec f;
  f.GVK = obj.GetObjectKind().String();
  f.Name = obj.GetName();
  f.Namespace = obj.GetNamespace();
  f.Error = err.Text();
  failedObjs_.push_back(std::move(f));
}

Error ObjectManager::applyLabelled(const std::vector<ObjectPtr>& objs, bool updateStatus, const std::string& label) {
  ProgressManager pm(label);
  // The callback holds pm by reference, which works because ApplyObjects has finished with it
  // before pm goes out of scope.
  return ApplyObjects(objs, updateStatus, std::nullopt, [&pm](int c, int t) { pm.progress(c, t); });
}

// An empty result does not mean that all objects were created: rejected creations and status
// updates are found in failedObjs_ alone.
Error ObjectManager::ApplyObjects(const std::vector<ObjectPtr>& objs, bool updateStatus, const std::optional<GroupVersionResource>& skip,
                                  const ProgressFunc& progress) {
  int total = static_cast<int>(objs.size());
  for (int i = 0; i < total; i++) {
    // Called before any object is passed over, so the count still reaches the total.
    if (progress) progress(i + 1, total);
    auto u = ostrand::unstructured::ToUnstructured(objs[static_cast<size_t>(i)]);
    if (!u.ok()) return Error::New("error converting obj to unstructured " + u.error().Text());
    Unstructured& obj = **u;
    if (skipped(obj.GetObjectKind())) continue;
    if (Error err = cleanupObjects(obj.Object)) return err;
    if (Error err = objectHousekeeping(obj)) {
      return Error::WithCause(fmt::format("error during housekeeping on objects {}, error: {}", objectText(obj), err.Text()), err);
    }
    // Read again after housekeeping, which can change the apiVersion; the lookup needs the new
    // one.
    GroupVersionKind gvk = obj.GetObjectKind();
    auto mapping = findGVR(gvk.Group, gvk.Version, gvk.Kind, *dc_, ctx_);
    if (!mapping.ok()) {
      return Error::WithCause(fmt::format("error looking up GVR {} for object {}", mapping.error().Text(), objectText(obj)), mapping.error());
    }
    if (skip && skip->Group == mapping->Group && skip->Version == mapping->Version && skip->Resource == mapping->Resource) continue;
    // A cluster-scoped kind gets an empty namespace even if its manifest names one.
    std::string collection = mapping->Path(mapping->Namespaced ? obj.GetNamespace() : "");
    auto body = obj.MarshalJSON();
    if (!body.ok()) return body.error();
    Value stored;
    auto created = dc_->Do(ctx_, "POST", collection, *body);
    if (created.ok()) {
      stored = std::move(*created);
    } else if (ReasonOf(created.error()) == "AlreadyExists") {
      // The existing object is left as it is, but fetching it lets the recorded status still be
      // written to it.
      auto got = dc_->Do(ctx_, "GET", collection + "/" + obj.GetName());
      if (!got.ok()) return Error::WithCause("error looking up object " + got.error().Text(), got.error());
      stored = std::move(*got);
    } else {
      support::log::Std()
          .WithError(created.error())
          .Error(fmt::format("error during creation of resource {} with gvr {}", obj.GetName(), mapping->ResourceString()));
      addToFailedObjects(obj, created.error());
      continue;
    }
    if (!updateStatus) continue;
    auto status = obj.Object.find("status");
    Map* storedMap = stored.As<Map>();
    if (status == obj.Object.end() || !storedMap) continue;
    (*storedMap)["status"] = status->second;
    // The body is the server's copy with just the status replaced. It carries the resourceVersion
    // the server assigned, which clean-up removed from the bundle's object.
    auto statusBody = convert::MarshalJSON(stored);
    if (!statusBody.ok()) return statusBody.error();
    auto updated = dc_->Do(ctx_, "PUT", collection + "/" + obj.GetName() + "/status", *statusBody);
    // The API server answers NotFound for a kind without a status subresource, so that is not
    // counted as a failure.
    if (!updated.ok() && ReasonOf(updated.error()) != "NotFound") addToFailedObjects(obj, updated.error());
  }
  return Error();
}

Error ObjectManager::CreateUnstructuredClusterObjects() {
  auto objs = GenerateClusterScopedRuntimeObjects(path_);
  if (!objs.ok()) return objs.error();
  addRefused(objs->refused);
  auto own = crd::Objects(false);
  if (!own.ok()) return Error::WithCause("error generating Simulator CRD objects: " + own.error().Text(), own.error());
  std::vector<ObjectPtr> crds = AsObjects(objs->crds);
  crds.insert(crds.end(), own->begin(), own->end());
  if (Error err = applyLabelled(crds, false, "Step 1/4: Cluster CRDs")) return err;
  support::log::Std().Info("Sleeping for 5 seconds before applying cluster objects");
  // New CRDs take a moment to be served, and a custom resource whose kind discovery does not list
  // yet would end the step below. Cancelling the context can cut the wait short.
  ctx_.WaitFor(std::chrono::seconds(5));
  support::log::Std().Info("Sleeping done");
  return applyLabelled(AsObjects(objs->others), true, "Step 1/4: Cluster objects");
}

Error ObjectManager::CreateUnstructuredObjects() {
  auto objs = GenerateNamespacedRuntimeObjects(path_);
  if (!objs.ok()) return objs.error();
  addRefused(objs->refused);
  // Pods come second because they can refer to service accounts, config maps and other objects of
  // their namespace.
  if (Error err = applyLabelled(AsObjects(objs->nonPods), true, "Step 2/4: Namespaced non-pods")) return err;
  return applyLabelled(AsObjects(objs->podsAndEvents), true, "Step 2/4: Namespaced pods and events");
}

Error ObjectManager::CreateNodeZipObjects() {
  auto lists = ProcessNodeZipObjects();
  if (!lists.ok()) return lists.error();
  if (Error err = applyLabelled(lists->first, false, "Step 3/4: NodeZipObjects (no status)")) return err;
  return applyLabelled(lists->second, true, "Step 3/4: NodeZipObjects (status)");
}

Error ObjectManager::CreatedFailedObjectsList() {
  auto f = std::make_shared<apis::v1::FailedObject>();
  f->TypeMeta.Kind = "FailedObject";
  f->TypeMeta.APIVersion = apis::v1::SchemeGroupVersion().String();
  f->ObjectMeta.Name = "failedobjects";
  f->Spec = failedObjs_;
  // ApplyObjects returns no error for a rejected object, so growth of failedObjs_ is the sign that
  // the list was not stored. With 3 entries before and 4 after, the fourth supplies the error text
  // and is cut off again.
  size_t before = failedObjs_.size();
  if (Error err = applyLabelled({f}, false, "Step 4/4: CreatedFailedObjectsList")) return err;
  // The list itself failing is reported to the caller, not recorded in the list.
  if (failedObjs_.size() > before) {
    std::string text = failedObjs_.back().Error;
    failedObjs_.resize(before);
    return Error::New(text);
  }
  return Error();
}

}  // namespace quillmere::simulator::objects
