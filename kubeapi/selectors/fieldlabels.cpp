/*
 * Translates the field labels a client may select on into the paths they read in the served
 * objects. FieldSelector::Parse accepts whatever field names it is given; Resolve then checks each
 * one against a constant table keyed by storage name, group-version and label. A match overwrites
 * the requirement's field with the path and sets the text an absent field reads as, and
 * FieldSelector::Matches later uses both. Resolve therefore belongs between Parse and Matches.
 */
#include <string_view>

#include "kubeapi/selectors/selectors.h"

namespace kubeapi::selectors {

namespace {

// One row of the table. Label and path are separate because they can differ: status.successful of
// jobs reads status.succeeded, and source of core events reads source.component.
struct FieldLabel {
  const char* storage;
  const char* groupVersion;  // "" for every version of the resource
  const char* label;
  const char* path;    // what the label reads, in the objects as served in that version
  const char* absent;  // what an absent field reads as
};

// The field labels each resource supports besides metadata.name and metadata.namespace.
constexpr FieldLabel kFieldLabels[] = {
    {"pods", "", "spec.nodeName", "spec.nodeName", ""},
    {"pods", "", "spec.host", "spec.nodeName", ""},  // the old name, still accepted
    {"pods", "", "spec.restartPolicy", "spec.restartPolicy", ""},
    {"pods", "", "spec.schedulerName", "spec.schedulerName", ""},
    {"pods", "", "spec.serviceAccountName", "spec.serviceAccountName", ""},
    {"pods", "", "spec.hostNetwork", "spec.hostNetwork", "false"},
    {"pods", "", "status.phase", "status.phase", ""},
    {"pods", "", "status.podIP", "status.podIP", ""},
    {"pods", "", "status.nominatedNodeName", "status.nominatedNodeName", ""},
    {"events", "v1", "involvedObject.kind", "involvedObject.kind", ""},
    {"events", "v1", "involvedObject.namespace", "involvedObject.namespace", ""},
    {"events", "v1", "involvedObject.name", "involvedObject.name", ""},
    {"events", "v1", "involvedObject.uid", "involvedObject.uid", ""},
    {"events", "v1", "involvedObject.apiVersion", "involvedObject.apiVersion", ""},
    {"events", "v1", "involvedObject.resourceVersion", "involvedObject.resourceVersion", ""},
    {"events", "v1", "involvedObject.fieldPath", "involvedObject.fieldPath", ""},
    {"events", "v1", "reason", "reason", ""},
    {"events", "v1", "reportingComponent", "reportingComponent", ""},
    {"events", "v1", "source", "source.component", ""},
    {"events", "v1", "type", "type", ""},
    {"events", "events.k8s.io/v1", "regarding.kind", "regarding.kind", ""},
    {"events", "events.k8s.io/v1", "regarding.namespace", "regarding.namespace", ""},
    {"events", "events.k8s.io/v1", "regarding.name", "regarding.name", ""},
    {"events", "events.k8s.io/v1", "regarding.uid", "regarding.uid", ""},
    {"events", "events.k8s.io/v1", "regarding.apiVersion", "regarding.apiVersion", ""},
    {"events", "events.k8s.io/v1", "regarding.resourceVersion", "regarding.resourceVersion", ""},
    {"events", "events.k8s.io/v1", "regarding.fieldPath", "regarding.fieldPath", ""},
    {"events", "events.k8s.io/v1", "reason", "reason", ""},
    {"events", "events.k8s.io/v1", "reportingController", "reportingController", ""},
    {"events", "events.k8s.io/v1", "type", "type", ""},
    {"secrets", "", "type", "type", ""},
    {"nodes", "", "spec.unschedulable", "spec.unschedulable", "false"},
    {"namespaces", "", "status.phase", "status.phase", ""},
    {"replicationcontrollers", "", "status.replicas", "status.replicas", "0"},
    {"replicasets.apps", "", "status.replicas", "status.replicas", "0"},
    {"jobs.batch", "", "status.successful", "status.succeeded", "0"},
    {"certificatesigningrequests.certificates.k8s.io", "", "spec.signerName", "spec.signerName", ""},
};

// Resources that do not take metadata.namespace (the real server refuses it for them).
bool namespaceLabel(std::string_view storage) { return storage != "nodes" && storage != "namespaces"; }

// events.k8s.io/v1beta1 has the labels of events.k8s.io/v1.
std::string_view labelVersion(std::string_view storage, std::string_view groupVersion) {
  // Only the lookup key changes. The paths found are those of events.k8s.io/v1, so a v1beta1 event
  // must carry the same fields, such as regarding.kind.
  if (storage == "events" && groupVersion == "events.k8s.io/v1beta1") return "events.k8s.io/v1";
  return groupVersion;
}

}  // namespace

// Rewrites the requirements in place, so run it once per parsed selector: after the first run
// "source" has become "source.component", which is not itself a label and would be refused by a
// second run.
support::Error FieldSelector::Resolve(const std::string& storage, const std::string& groupVersion) {
  std::string_view version = labelVersion(storage, groupVersion);
  for (auto& r : reqs_) {
    // These labels are already paths and keep the empty absent text. For nodes and namespaces,
    // metadata.namespace falls through to the table, finds no row there and ends as an error.
    if (r.field == "metadata.name" || (r.field == "metadata.namespace" && namespaceLabel(storage))) continue;
    const FieldLabel* found = nullptr;
    for (const auto& l : kFieldLabels) {
      // An empty groupVersion in a row acts as a wildcard. The scan does not stop at a hit, so a
      // later duplicate row would win; keep each storage, version and label combination unique.
      if (storage == l.storage && (*l.groupVersion == '\0' || version == l.groupVersion) && r.field == l.label) found = &l;
    }
    // Requirements ahead of the refused one have been rewritten by now, so a selector that fails
    // here is half resolved and should be dropped.
    if (!found) return support::Error::New("field label not supported: " + r.field);
    r.field = found->path;
    // Lets a selector match defaults the object leaves out: status.replicas=0 matches a replica
    // set without that field, because it reads as "0".
    r.absent = found->absent;
  }
  return support::Error();
}

}  // namespace kubeapi::selectors
