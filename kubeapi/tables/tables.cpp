/*
 * Renders API objects as Table answers, the form kubectl prints. ToTable picks a list of columns
 * for the resource type, from the built-in table, from a custom resource's printer columns, or
 * just name and age, and then runs the cell function of each column on each object. Cell functions
 * read the object through small helpers that turn a missing path into a null or a default, since
 * status fields are often absent. Definitions and cells are produced from the same list in the
 * same order, which is what keeps them matched.
 */
#include "kubeapi/tables/tables.h"

#include <ctime>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "kubeapi/convert/convert.h"

namespace kubeapi::tables {
namespace {

using nlohmann::json;
using Cell = std::function<json(const json&)>;

// One table column and the function that computes its cell. The text pointers are not owned, so
// they have to point at literals; a null name marks a custom resource's column, whose definition
// ToTable reads from the resource type. Priority 0 columns are shown by default, and higher ones
// only in kubectl's wide output.
struct Column {
  const char* name;
  const char* type;
  const char* format;
  int priority;
  Cell cell;
};

std::string lowerKind(std::string s) {
  // The cast to unsigned char matters because tolower is undefined for negative char values.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Follows the path and returns a reference into obj, or to a shared static null when a step is
// missing or is not inside an object. The result is therefore valid only as long as obj is, so a
// temporary must not be passed if the reference is kept.
const json& at(const json& obj, std::initializer_list<const char*> path) {
  static const json null;
  const json* cur = &obj;
  for (const char* p : path) {
    if (!cur->is_object()) return null;
    auto it = cur->find(p);
    if (it == cur->end()) return null;
    cur = &*it;
  }
  return *cur;
}

// Only null gives the default: an empty string stays empty, and other values are printed as JSON,
// so the number 5 becomes "5".
std::string str(const json& v, const std::string& def = "") {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return def;
  return v.dump();
}

// Fractions are cut towards zero, so 2.9 gives 2. A missing value, or a number written as a
// string, gives 0.
int64_t num(const json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number()) return static_cast<int64_t>(v.get<double>());
  return 0;
}

// The type check is needed because nlohmann reports size 1 for a string, number or boolean.
size_t count(const json& v) { return v.is_object() || v.is_array() ? v.size() : 0; }

std::string joinStrings(const std::vector<std::string>& v, const char* sep = ",") {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : sep) + s;
  return out;
}

std::string orNone(const std::string& s) { return s.empty() ? "<none>" : s; }

// Builds a cell that reads one path as text. The default replaces a missing or null value, not an
// empty string.
Cell field(std::initializer_list<const char*> path, std::string def = "<none>") {
  // The path is copied because the array behind an initializer_list is gone by the time the
  // returned function runs; the key pointers themselves must be literals.
  std::vector<const char*> p(path);
  return [p, def](const json& o) {
    const json* cur = &o;
    for (const char* k : p) {
      if (!cur->is_object() || !cur->contains(k)) return json(def);
      cur = &(*cur)[k];
    }
    return json(str(*cur, def));
  };
}
// Like field, but the cell is a JSON number, as an "integer" column needs, and is 0 when the path
// is missing.
Cell intField(std::initializer_list<const char*> path) {
  std::vector<const char*> p(path);
  return [p](const json& o) {
    const json* cur = &o;
    for (const char* k : p) {
      if (!cur->is_object() || !cur->contains(k)) return json(0);
      cur = &(*cur)[k];
    }
    return json(num(*cur));
  };
}

json name(const json& o) { return str(at(o, {"metadata", "name"})); }
json age(const json& o) { return Age(at(o, {"metadata", "creationTimestamp"})); }

// Accepts both selector shapes: an object with matchLabels and matchExpressions, or a plain label
// map as services and nodeSelector use. {"app":"web","tier":"db"} gives "app=web,tier=db".
std::string selectorText(const json& sel) {
  if (!sel.is_object()) return "<none>";
  std::vector<std::string> parts;
  // Without matchLabels the selector itself is read as the label map. The string check below then
  // skips a matchExpressions array, which would otherwise be taken for a label.
  const json& ml = sel.contains("matchLabels") ? sel["matchLabels"] : sel;
  if (ml.is_object())
    for (auto& [k, v] : ml.items()) {
      if (v.is_string()) parts.push_back(k + "=" + v.get<std::string>());
    }
  if (sel.contains("matchExpressions") && sel["matchExpressions"].is_array()) {
    // The key env with operator In and values a and b gives "env in (a,b)". An operator outside
    // the four known ones adds nothing.
    for (const auto& e : sel["matchExpressions"]) {
      std::string op = str(e.value("operator", json()));
      std::vector<std::string> vals;
      for (const auto& v : e.value("values", json::array())) vals.push_back(str(v));
      std::string key = str(e.value("key", json()));
      if (op == "In") parts.push_back(key + " in (" + joinStrings(vals) + ")");
      else if (op == "NotIn") parts.push_back(key + " notin (" + joinStrings(vals) + ")");
      else if (op == "Exists") parts.push_back(key);
      else if (op == "DoesNotExist") parts.push_back("!" + key);
    }
  }
  return orNone(joinStrings(parts));
}

// Containers and images of a pod template at the path.
Column containersColumn(std::initializer_list<const char*> spec) {
  std::vector<const char*> p(spec);
  return {"Containers", "string", "", 1, [p](const json& o) {
            const json* cur = &o;
            // A step that is missing sends the walk back to the whole object, so cur is never null
            // when value() is called below.
            for (const char* k : p) cur = cur->is_object() && cur->contains(k) ? &(*cur)[k] : nullptr, cur = cur ? cur : &o;
            std::vector<std::string> names;
            for (const auto& c : cur->value("containers", json::array())) names.push_back(str(c.value("name", json())));
            return json(orNone(joinStrings(names)));
          }};
}
Column imagesColumn(std::initializer_list<const char*> spec) {
  std::vector<const char*> p(spec);
  return {"Images", "string", "", 1, [p](const json& o) {
            // The same walk as in containersColumn, with the same return to the whole object on a
            // missing step.
            const json* cur = &o;
            for (const char* k : p) cur = cur->is_object() && cur->contains(k) ? &(*cur)[k] : nullptr, cur = cur ? cur : &o;
            std::vector<std::string> images;
            for (const auto& c : cur->value("containers", json::array())) images.push_back(str(c.value("image", json())));
            return json(orNone(joinStrings(images)));
          }};
}
Column selectorColumn() {
  return {"Selector", "string", "", 1, [](const json& o) { return json(selectorText(at(o, {"spec", "selector"}))); }};
}

// The "name" format tells clients that this column identifies the row. customColumns puts this
// column first, and ToTable's index arithmetic depends on that.
const Column kName{"Name", "string", "name", 0, name};
const Column kAge{"Age", "string", "", 0, age};

// Later sources override earlier ones: the phase, then the pod's own reason, then the container
// states, and last a pending deletion. A Running pod with a container waiting in CrashLoopBackOff
// shows CrashLoopBackOff.
std::string podStatus(const json& pod) {
  std::string reason = str(at(pod, {"status", "phase"}));
  if (at(pod, {"status", "reason"}).is_string()) reason = at(pod, {"status", "reason"}).get<std::string>();
  // The conditional yields a copy of the array, or an empty one, which lives until the loop ends;
  // references into an element must not outlive it. The same form guards the other loops here
  // against a missing or non-array field.
  for (const auto& cs : at(pod, {"status", "containerStatuses"}).is_array() ? at(pod, {"status", "containerStatuses"}) : json::array()) {
    const json& w = at(cs, {"state", "waiting", "reason"});
    const json& t = at(cs, {"state", "terminated"});
    // With several containers in trouble, the last one in the list decides. A running container
    // has neither state and leaves the reason alone.
    if (w.is_string() && !w.get<std::string>().empty()) reason = w.get<std::string>();
    else if (t.is_object()) {
      // Without a reason text the signal is preferred to the exit code: signal 9 gives "Signal:9",
      // and exit code 1 with no signal gives "ExitCode:1".
      if (t.contains("reason") && t["reason"].is_string()) reason = t["reason"].get<std::string>();
      else reason = t.contains("signal") ? fmt::format("Signal:{}", num(t["signal"])) : fmt::format("ExitCode:{}", num(t.value("exitCode", json(0))));
    }
  }
  if (!at(pod, {"metadata", "deletionTimestamp"}).is_null()) reason = "Terminating";
  return reason;
}

json nodeStatus(const json& node) {
  std::string status = "Unknown";
  for (const auto& c : at(node, {"status", "conditions"}).is_array() ? at(node, {"status", "conditions"}) : json::array()) {
    // A Ready condition that is False or Unknown both give NotReady; the word Unknown is left for
    // a node that has no Ready condition at all.
    if (c.value("type", "") == "Ready") status = c.value("status", "") == "True" ? "Ready" : "NotReady";
  }
  // Comparing with true is false for null, so an absent field needs no check of its own.
  if (at(node, {"spec", "unschedulable"}) == true) status += ",SchedulingDisabled";
  return status;
}

// Returns the first address of the given type, when a node lists several.
json nodeAddress(const json& node, const char* type) {
  for (const auto& a : at(node, {"status", "addresses"}).is_array() ? at(node, {"status", "addresses"}) : json::array()) {
    if (a.value("type", "") == type) return str(a.value("address", json()));
  }
  return "<none>";
}

// Port 80 with node port 30080 gives "80:30080/TCP"; without a node port it is "80/TCP". TCP is
// also the default when no protocol is given.
json servicePorts(const json& svc) {
  std::vector<std::string> parts;
  for (const auto& p : at(svc, {"spec", "ports"}).is_array() ? at(svc, {"spec", "ports"}) : json::array()) {
    std::string s = std::to_string(num(p.value("port", json(0))));
    if (p.contains("nodePort")) s += ":" + std::to_string(num(p["nodePort"]));
    s += "/" + str(p.value("protocol", json("TCP")));
    parts.push_back(s);
  }
  return orNone(joinStrings(parts));
}

json serviceExternal(const json& svc) {
  std::vector<std::string> ips;
  for (const auto& ip : at(svc, {"spec", "externalIPs"}).is_array() ? at(svc, {"spec", "externalIPs"}) : json::array()) ips.push_back(str(ip));
  // A load balancer reports an IP or a host name for each ingress point; the IP is taken when both
  // are there.
  for (const auto& i : at(svc, {"status", "loadBalancer", "ingress"}).is_array() ? at(svc, {"status", "loadBalancer", "ingress"}) : json::array())
    ips.push_back(str(i.contains("ip") ? i["ip"] : i.value("hostname", json())));
  // "<pending>" appears only when no address of either kind was found, so a LoadBalancer service
  // with externalIPs shows those instead.
  if (ips.empty() && str(at(svc, {"spec", "type"})) == "LoadBalancer") return "<pending>";
  // For an ExternalName service the DNS name replaces whatever addresses were collected.
  if (str(at(svc, {"spec", "type"})) == "ExternalName") return str(at(svc, {"spec", "externalName"}));
  return orNone(joinStrings(ips));
}

std::string accessModes(const json& modes) {
  std::vector<std::string> out;
  static const std::map<std::string, std::string> shortName = {
      {"ReadWriteOnce", "RWO"}, {"ReadOnlyMany", "ROX"}, {"ReadWriteMany", "RWX"}, {"ReadWriteOncePod", "RWOP"}};
  for (const auto& m : modes.is_array() ? modes : json::array()) {
    auto it = shortName.find(str(m));
    out.push_back(it != shortName.end() ? it->second : str(m));
  }
  return joinStrings(out);
}

json eventObject(const json& ev) {
  // Core v1 events name their object in involvedObject, while events.k8s.io/v1 calls the same
  // field regarding. The cell reads like "pod/web-0".
  const json& io = ev.contains("involvedObject") ? ev["involvedObject"] : at(ev, {"regarding"});
  return lowerKind(str(io.value("kind", json()))) + "/" + str(io.value("name", json()));
}


// Columns of the built-in types, keyed by plural name and, outside the core group, the group after
// a dot, as in "deployments.apps". ToTable looks up rt.storage here, so a key that does not match
// it exactly falls back to name and age. The map is built on the first call and lives until the
// program ends.
const std::map<std::string, std::vector<Column>>& columnTable() {
  static const std::map<std::string, std::vector<Column>> table = {
      {"pods",
       {kName,
        {"Ready", "string", "", 0,
         [](const json& o) {
           // The total comes from the spec and the ready count from the status, so a pod of two
           // containers that has no status yet shows "0/2".
           int64_t ready = 0, total = count(at(o, {"spec", "containers"}));
           for (const auto& cs : at(o, {"status", "containerStatuses"}).is_array() ? at(o, {"status", "containerStatuses"}) : json::array())
             ready += cs.value("ready", false) ? 1 : 0;
           return json(fmt::format("{}/{}", ready, total));
         }},
        {"Status", "string", "", 0, [](const json& o) { return json(podStatus(o)); }},
        {"Restarts", "string", "", 0,
         [](const json& o) {
           // The sum over the containers in containerStatuses; init containers are not counted.
           int64_t restarts = 0;
           for (const auto& cs : at(o, {"status", "containerStatuses"}).is_array() ? at(o, {"status", "containerStatuses"}) : json::array())
             restarts += num(cs.value("restartCount", json(0)));
           return json(std::to_string(restarts));
         }},
        kAge,
        {"IP", "string", "", 1, field({"status", "podIP"})},
        {"Node", "string", "", 1, field({"spec", "nodeName"})},
        {"Nominated Node", "string", "", 1, field({"status", "nominatedNodeName"})},
        {"Readiness Gates", "string", "", 1, [](const json&) { return json("<none>"); }}}},
      {"nodes",
       {kName,
        {"Status", "string", "", 0, nodeStatus},
        {"Roles", "string", "", 0,
         [](const json& o) {
           std::vector<std::string> roles;
           const json& labels = at(o, {"metadata", "labels"});
           if (labels.is_object())
             for (auto& [k, v] : labels.items()) {
               const std::string prefix = "node-role.kubernetes.io/";
               // rfind with position 0 tests for a prefix without searching further. The label
               // node-role.kubernetes.io/control-plane gives the role "control-plane", and a label
               // with nothing after the slash is skipped.
               if (k.rfind(prefix, 0) == 0 && k.size() > prefix.size()) roles.push_back(k.substr(prefix.size()));
             }
           return json(orNone(joinStrings(roles)));
         }},
        kAge,
        {"Version", "string", "", 0, field({"status", "nodeInfo", "kubeletVersion"}, "")},
        {"Internal-IP", "string", "", 1, [](const json& o) { return nodeAddress(o, "InternalIP"); }},
        {"External-IP", "string", "", 1, [](const json& o) { return nodeAddress(o, "ExternalIP"); }},
        {"OS-Image", "string", "", 1, field({"status", "nodeInfo", "osImage"})},
        {"Kernel-Version", "string", "", 1, field({"status", "nodeInfo", "kernelVersion"})},
        {"Container-Runtime", "string", "", 1, field({"status", "nodeInfo", "containerRuntimeVersion"})}}},
      {"namespaces", {kName, {"Status", "string", "", 0, field({"status", "phase"}, "")}, kAge}},
      {"services",
       {kName,
        {"Type", "string", "", 0, field({"spec", "type"}, "ClusterIP")},
        {"Cluster-IP", "string", "", 0, field({"spec", "clusterIP"})},
        {"External-IP", "string", "", 0, serviceExternal},
        {"Port(s)", "string", "", 0, servicePorts},
        kAge,
        {"Selector", "string", "", 1, [](const json& o) { return json(selectorText(at(o, {"spec", "selector"}))); }}}},
      {"deployments.apps",
       {kName,
        {"Ready", "string", "", 0,
         [](const json& o) { return json(fmt::format("{}/{}", num(at(o, {"status", "readyReplicas"})), num(at(o, {"spec", "replicas"})))); }},
        {"Up-to-date", "integer", "", 0, intField({"status", "updatedReplicas"})},
        {"Available", "integer", "", 0, intField({"status", "availableReplicas"})},
        kAge, containersColumn({"spec", "template", "spec"}), imagesColumn({"spec", "template", "spec"}), selectorColumn()}},
      {"replicasets.apps",
       {kName, {"Desired", "integer", "", 0, intField({"spec", "replicas"})},
        {"Current", "integer", "", 0, intField({"status", "replicas"})},
        {"Ready", "integer", "", 0, intField({"status", "readyReplicas"})}, kAge,
        containersColumn({"spec", "template", "spec"}), imagesColumn({"spec", "template", "spec"}), selectorColumn()}},
      {"statefulsets.apps",
       {kName,
        {"Ready", "string", "", 0,
         [](const json& o) { return json(fmt::format("{}/{}", num(at(o, {"status", "readyReplicas"})), num(at(o, {"spec", "replicas"})))); }},
        kAge, containersColumn({"spec", "template", "spec"}), imagesColumn({"spec", "template", "spec"})}},
      {"daemonsets.apps",
       {kName, {"Desired", "integer", "", 0, intField({"status", "desiredNumberScheduled"})},
        {"Current", "integer", "", 0, intField({"status", "currentNumberScheduled"})},
        {"Ready", "integer", "", 0, intField({"status", "numberReady"})},
        {"Up-to-date", "integer", "", 0, intField({"status", "updatedNumberScheduled"})},
        {"Available", "integer", "", 0, intField({"status", "numberAvailable"})},
        {"Node Selector", "string", "", 0,
         [](const json& o) { return json(selectorText(at(o, {"spec", "template", "spec", "nodeSelector"}))); }},
        kAge, containersColumn({"spec", "template", "spec"}), imagesColumn({"spec", "template", "spec"}), selectorColumn()}},
      {"jobs.batch",
       {kName,
        {"Status", "string", "", 0,
         [](const json& o) {
           // A job with no condition that holds counts as running. Conditions whose status is not
           // "True" are ignored, and the last known one that holds decides.
           std::string s = "Running";
           for (const auto& c : at(o, {"status", "conditions"}).is_array() ? at(o, {"status", "conditions"}) : json::array()) {
             if (c.value("status", "") != "True") continue;
             std::string t = c.value("type", "");
             if (t == "Complete") s = "Complete";
             else if (t == "Failed") s = "Failed";
             else if (t == "Suspended") s = "Suspended";
             else if (t == "FailureTarget") s = "FailureTarget";
           }
           return json(s);
         }},
        {"Completions", "string", "", 0,
         [](const json& o) {
           // An unset completions is shown as 1, so a job that has not finished a pod yet shows
           // "0/1".
           const json& c = at(o, {"spec", "completions"});
           return json(fmt::format("{}/{}", num(at(o, {"status", "succeeded"})), c.is_null() ? "1" : std::to_string(num(c))));
         }},
        {"Duration", "string", "", 0,
         [](const json& o) {
           // Zeroed first, because strptime sets only the fields its format names.
           std::tm a{}, b{};
           std::string s = str(at(o, {"status", "startTime"})), e = str(at(o, {"status", "completionTime"}));
           if (s.empty() || !strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &a)) return json("");
           // A job that is still going shows the time since its start.
           if (e.empty()) return json(Age(at(o, {"status", "startTime"})));
           if (!strptime(e.c_str(), "%Y-%m-%dT%H:%M:%S", &b)) return json("");
           // From 10:00:00 to 10:02:05 is 125 seconds, shown as "2m5s".
           return json(HumanDuration(std::chrono::seconds(timegm(&b) - timegm(&a))));
         }},
        kAge, containersColumn({"spec", "template", "spec"}), imagesColumn({"spec", "template", "spec"}), selectorColumn()}},
      {"cronjobs.batch",
       {kName, {"Schedule", "string", "", 0, field({"spec", "schedule"}, "")},
        {"Timezone", "string", "", 0, field({"spec", "timeZone"})},
        {"Suspend", "boolean", "", 0, [](const json& o) { return json(at(o, {"spec", "suspend"}) == true ? "True" : "False"); }},
        {"Active", "integer", "", 0, [](const json& o) { return json(count(at(o, {"status", "active"}))); }},
        {"Last Schedule", "string", "", 0, [](const json& o) { return json(Age(at(o, {"status", "lastScheduleTime"}))); }},
        kAge, containersColumn({"spec", "jobTemplate", "spec", "template", "spec"}),
        imagesColumn({"spec", "jobTemplate", "spec", "template", "spec"}),
        {"Selector", "string", "", 1, [](const json& o) { return json(selectorText(at(o, {"spec", "jobTemplate", "spec", "selector"}))); }}}},
      {"events",
       {{"Last Seen", "string", "", 0,
         [](const json& o) {
           // Takes the first of these that is a non-empty string, so the order is the preference.
           // Which ones are set depends on the API the event was written through; the creation
           // time is the last resort.
           for (const char* k : {"lastTimestamp", "eventTime", "firstTimestamp"}) {
             if (o.contains(k) && o[k].is_string() && !o[k].get<std::string>().empty()) return json(Age(o[k]));
           }
           return json(Age(at(o, {"metadata", "creationTimestamp"})));
         }},
        {"Type", "string", "", 0, field({"type"}, "")},
        {"Reason", "string", "", 0, field({"reason"}, "")},
        {"Object", "string", "", 0, eventObject},
        {"Subobject", "string", "", 1, field({"involvedObject", "fieldPath"}, "")},
        {"Source", "string", "", 1,
         [](const json& o) {
           // The older source.component is preferred, with reportingComponent used when it is
           // missing. A host, if known, follows after a comma.
           std::string c = str(at(o, {"source", "component"}), str(o.value("reportingComponent", json())));
           std::string h = str(at(o, {"source", "host"}));
           return json(h.empty() ? c : c + ", " + h);
         }},
        {"Message", "string", "", 0, field({"message"}, "")},
        {"First Seen", "string", "", 1, [](const json& o) { return json(Age(o.value("firstTimestamp", json()))); }},
        {"Count", "string", "", 1, [](const json& o) { return json(std::to_string(std::max<int64_t>(1, num(o.value("count", json(1)))))); }},
        {"Name", "string", "", 1, name}}},
      {"configmaps",
       {kName, {"Data", "integer", "", 0, [](const json& o) { return json(count(o.value("data", json())) + count(o.value("binaryData", json()))); }}, kAge}},
      {"secrets",
       {kName, {"Type", "string", "", 0, field({"type"}, "")},
        {"Data", "integer", "", 0, [](const json& o) { return json(count(o.value("data", json()))); }}, kAge}},
      {"serviceaccounts",
       {kName, {"Secrets", "integer", "", 0, [](const json& o) { return json(count(o.value("secrets", json()))); }}, kAge}},
      {"persistentvolumes",
       {kName, {"Capacity", "string", "", 0, field({"spec", "capacity", "storage"}, "")},
        {"Access Modes", "string", "", 0, [](const json& o) { return json(accessModes(at(o, {"spec", "accessModes"}))); }},
        {"Reclaim Policy", "string", "", 0, field({"spec", "persistentVolumeReclaimPolicy"}, "")},
        {"Status", "string", "", 0, field({"status", "phase"}, "")},
        {"Claim", "string", "", 0,
         [](const json& o) {
           // A volume that is not bound has no claimRef and gets an empty cell; a bound one shows
           // "namespace/name".
           const json& c = at(o, {"spec", "claimRef"});
           return json(c.is_object() ? str(c.value("namespace", json())) + "/" + str(c.value("name", json())) : "");
         }},
        {"StorageClass", "string", "", 0, field({"spec", "storageClassName"}, "")},
        {"VolumeAttributesClass", "string", "", 0, field({"spec", "volumeAttributesClassName"})},
        {"Reason", "string", "", 0, field({"status", "reason"}, "")},
        kAge,
        {"VolumeMode", "string", "", 1, field({"spec", "volumeMode"})}}},
      {"persistentvolumeclaims",
       {kName, {"Status", "string", "", 0, field({"status", "phase"}, "")},
        {"Volume", "string", "", 0, field({"spec", "volumeName"}, "")},
        {"Capacity", "string", "", 0, field({"status", "capacity", "storage"}, "")},
        {"Access Modes", "string", "", 0, [](const json& o) { return json(accessModes(at(o, {"status", "accessModes"}))); }},
        {"StorageClass", "string", "", 0, field({"spec", "storageClassName"}, "")},
        {"VolumeAttributesClass", "string", "", 0, field({"spec", "volumeAttributesClassName"})},
        kAge,
        {"VolumeMode", "string", "", 1, field({"spec", "volumeMode"})}}},
      {"customresourcedefinitions.apiextensions.k8s.io",
       {kName, {"Created At", "date", "", 0, field({"metadata", "creationTimestamp"}, "")}}},
  };
  return table;
}

// Evaluates the simple JSONPath of a printer column (".spec.a.b", ".status.list[0].x").
const json* jsonPath(const json& obj, const std::string& path) {
  // Returns a pointer into obj, or null when the path does not lead to a value or uses syntax
  // beyond names and indexes. An empty path gives the object itself.
  const json* cur = &obj;
  size_t i = 0;
  // Both the bare form and the one in braces, "{.spec.a}", are taken; the closing brace ends the
  // loop.
  if (!path.empty() && path[0] == '{') i = 1;
  while (i < path.size() && path[i] != '}') {
    if (path[i] == '.') {
      // A name runs up to the next dot, bracket or brace. In ".status.list[0].x" this yields
      // status, list and x, with the index handled by the branch below.
      size_t j = i + 1;
      while (j < path.size() && path[j] != '.' && path[j] != '[' && path[j] != '}') j++;
      std::string key = path.substr(i + 1, j - i - 1);
      if (key.empty()) return nullptr;
      if (!cur->is_object() || !cur->contains(key)) return nullptr;
      cur = &(*cur)[key];
      i = j;
    } else if (path[i] == '[') {
      size_t j = path.find(']', i);
      if (j == std::string::npos) return nullptr;
      std::string idx = path.substr(i + 1, j - i - 1);
      // Digits only and at most nine of them, so stoul can neither throw nor overflow. Wildcards,
      // filters and negative indexes end here with no value.
      if (idx.empty() || idx.size() > 9 || idx.find_first_not_of("0123456789") != std::string::npos) return nullptr;
      size_t n = std::stoul(idx);
      if (!cur->is_array() || n >= cur->size()) return nullptr;
      cur = &(*cur)[n];
      i = j + 1;
    } else {
      return nullptr;
    }
  }
  return cur;
}

// The name column always comes first, and printer column i follows at position i + 1. Age is added
// only when the resource declares no columns of its own.
std::vector<Column> customColumns(const registry::ResourceType& rt) {
  std::vector<Column> cols = {kName};
  if (!rt.printerColumns.is_array() || rt.printerColumns.empty()) {
    cols.push_back(kAge);
    return cols;
  }
  for (const auto& pc : rt.printerColumns) {
    std::string path = pc.value("jsonPath", "");
    std::string type = pc.value("type", "string");
    // The name stays null because a pointer into the resource's JSON text would tie the column to
    // that JSON's lifetime; path and type are captured by value for the same reason.
    Column c{nullptr, "string", "", static_cast<int>(num(pc.value("priority", json(0)))),
             [path, type](const json& o) -> json {
               const json* v = jsonPath(o, path);
               // nullptr becomes a JSON null, so the row keeps its cell and the later ones do not
               // shift.
               if (!v || v->is_null()) return nullptr;
               if (type == "date") return Age(*v);
               // These keep their JSON type to match the declared column type; the remaining ones
               // become text, with objects and arrays printed as JSON.
               if (type == "integer" || type == "number" || type == "boolean") return *v;
               return str(*v);
             }};
    cols.push_back(c);
  }
  return cols;
}

}  // namespace

// Prints a duration in at most two units, coarser as it grows, cutting off the rest and never
// rounding up.
std::string HumanDuration(std::chrono::seconds d) {
  long long s = d.count();
  // One second in the future is tolerated as clock difference and shown as "0s"; anything beyond
  // that is invalid.
  if (s < -1) return "<invalid>";
  if (s < 0) return "0s";
  // Seconds are used up to 119, so 120 is the first value shown as "2m".
  if (s < 60 * 2) return fmt::format("{}s", s);
  long long m = s / 60;
  // Below ten minutes the seconds still show, as in "9m59s"; from there up to "179m" only minutes
  // do.
  if (m < 10) return s % 60 == 0 ? fmt::format("{}m", m) : fmt::format("{}m{}s", m, s % 60);
  if (m < 60 * 3) return fmt::format("{}m", m);
  long long h = m / 60;
  // From three hours to under eight the minutes are kept, as in "3h5m", and then whole hours run
  // up to "47h".
  if (h < 8) return m % 60 == 0 ? fmt::format("{}h", h) : fmt::format("{}h{}m", h, m % 60);
  if (h < 48) return fmt::format("{}h", h);
  // 50 hours give "2d2h" and 48 give "2d". The last value with hours is "7d23h", and from eight
  // days only days remain, up to "729d".
  if (h < 24 * 8) return h % 24 == 0 ? fmt::format("{}d", h / 24) : fmt::format("{}d{}h", h / 24, h % 24);
  if (h < 24 * 365 * 2) return fmt::format("{}d", h / 24);
  if (h < 24 * 365 * 8) {
    // A year counts as 365 days, without leap days: 800 days give 800 / 365 = 2 and a remainder of
    // 70, so "2y70d". From eight years on the days are dropped.
    long long dy = (h / 24) % 365;
    return dy == 0 ? fmt::format("{}y", h / 24 / 365) : fmt::format("{}y{}d", h / 24 / 365, dy);
  }
  return fmt::format("{}y", h / 24 / 365);
}

// Time since an RFC 3339 timestamp, or "<unknown>" when it is missing or does not parse. A time
// more than a second ahead of the local clock comes out as "<invalid>".
std::string Age(const json& ts) {
  if (!ts.is_string()) return "<unknown>";
  std::tm tm{};
  // Parsing stops after the seconds, so a fraction and the zone suffix are not read, and the time
  // is taken as UTC.
  const char* end = strptime(ts.get_ref<const std::string&>().c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!end) return "<unknown>";
  // timegm reads the fields as UTC; mktime would shift the age by the server's time zone.
  time_t t = timegm(&tm);
  return HumanDuration(std::chrono::seconds(std::time(nullptr) - t));
}

// Builds the Table for a list of objects; with no objects the column definitions are still there
// and rows is empty. The resourceVersion is the caller's and goes into the table's own metadata
// unchanged.
json ToTable(const registry::ResourceType& rt, const std::vector<json>& objects, IncludeObject include,
             const std::string& resourceVersion) {
  std::vector<Column> cols;
  // The custom flag is tested first, so a custom resource never picks up built-in columns through
  // its storage name.
  if (rt.custom) {
    cols = customColumns(rt);
  } else if (auto it = columnTable().find(rt.storage); it != columnTable().end()) {
    cols = it->second;
  } else {
    cols = {kName, kAge};
  }
  json defs = json::array();
  // Must iterate by reference: the index below is worked out from the address of c inside cols.
  for (const auto& c : cols) {
    std::string n = c.name ? c.name : "";
    if (!c.name) {
      // custom column: its name comes from the CRD
      size_t idx = static_cast<size_t>(&c - cols.data()) - 1;
      // The column at position 2 belongs to printerColumns[1], since position 0 is the name
      // column, which has no entry there.
      const json& pc = rt.printerColumns[idx];
      defs.push_back({{"name", pc.value("name", "")}, {"type", pc.value("type", "string")}, {"format", pc.value("format", "")},
                      {"description", pc.value("description", "")}, {"priority", c.priority}});
      continue;
    }
    defs.push_back({{"name", n}, {"type", c.type}, {"format", c.format}, {"description", ""}, {"priority", c.priority}});
  }
  json rows = json::array();
  for (const auto& o : objects) {
    // The columns read the storage version's shape, whichever version the objects are served in.
    json stored;
    // Points at the served object unless a conversion is needed; stored is declared outside the if
    // so that it is still alive when the cells are read.
    const json* shaped = &o;
    if (convert::Converts(rt)) {
      // Converts a copy, because the row may embed the object and that has to stay in the version
      // the client asked for.
      stored = o;
      convert::ToStorage(rt, stored);
      shaped = &stored;
    }
    json cells = json::array();
    // One cell per column in the order of the definitions, which is how a client matches them.
    for (const auto& c : cols) cells.push_back(c.cell(*shaped));
    json row = {{"cells", cells}};
    // With any other value of include the row has no "object" key.
    if (include == IncludeObject::Object) {
      row["object"] = o;
    } else if (include == IncludeObject::Metadata) {
      // Metadata-only rows carry a PartialObjectMetadata, with an empty metadata when the object
      // has none.
      row["object"] = {{"kind", "PartialObjectMetadata"}, {"apiVersion", "meta.k8s.io/v1"}, {"metadata", o.value("metadata", json::object())}};
    }
    rows.push_back(std::move(row));
  }
  return {{"kind", "Table"}, {"apiVersion", "meta.k8s.io/v1"}, {"metadata", {{"resourceVersion", resourceVersion}}},
          {"columnDefinitions", defs}, {"rows", rows}};
}

}  // namespace kubeapi::tables
