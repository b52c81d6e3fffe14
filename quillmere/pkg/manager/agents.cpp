// The phase "node bundle": the agent DaemonSet, the nodes whose uploads are awaited, and the wait.
#include "quillmere/pkg/manager/agents.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "quillmere/pkg/manager/client/kubernetes.h"
#include "quillmere/pkg/manager/manager.h"
#include "quillmere/pkg/utils/http.h"
#include "support/log.h"
#include "support/text.h"

namespace quillmere::manager {

using support::Error;
using support::Result;
using support::json::Json;

namespace {

auto& logger() { return support::log::Std(); }

// Walks obj one key per step and returns the string at the end of path. A step through a
// non-object, a missing key or a final value that is not a string gives an empty string, so
// callers cannot tell an absent member from an empty one.
std::string text(const Json& obj, std::initializer_list<const char*> path) {
  const Json* cur = &obj;
  for (const char* key : path) {
    if (!cur->is_object()) return "";
    auto it = cur->find(key);
    if (it == cur->end()) return "";
    cur = &*it;
  }
  return cur->is_string() ? cur->get<std::string>() : "";
}

// The result refers into list, so it is valid only while list lives. A value without an items
// array yields the shared static empty array, which lets callers loop without a check.
const Json& items(const Json& list) {
  static const Json empty = Json::array();
  auto it = list.is_object() ? list.find("items") : list.end();
  return list.is_object() && it != list.end() && it->is_array() ? *it : empty;
}

// Build uses one set of labels for both the selector and the pod template, because the API server
// rejects a DaemonSet whose selector does not match its own template.
Json agentLabels(const std::string& bundle) { return Json{{"app", kAgentApp}, {kBundleLabel, bundle}}; }

// The owner references as a list of field-named records, the way a failure names them.
std::string ownerReferencesText(const Json& refs) {
  std::string out = "[";
  for (const Json& r : refs) {
    if (out.size() > 1) out += " ";
    // A flag that is absent or not a boolean is shown as <nil>, which keeps it apart from an
    // explicit false.
    auto flag = [&](const char* key) {
      auto it = r.is_object() ? r.find(key) : r.end();
      return it != r.end() && it->is_boolean() ? (it->get<bool>() ? "true" : "false") : "<nil>";
    };
    // Doubled braces print as single ones in fmt, so an entry reads like {APIVersion:v1 Kind:Pod
    // ...}.
    out += fmt::format("{{APIVersion:{} Kind:{} Name:{} UID:{} Controller:{} BlockOwnerDeletion:{}}}",
                       text(r, {"apiVersion"}), text(r, {"kind"}), text(r, {"name"}), text(r, {"uid"}),
                       flag("controller"), flag("blockOwnerDeletion"));
  }
  return out + "]";
}

}  // namespace

std::string ManagerURL(const std::string& podIP) {
  return utils::HTTPURL(podIP, kHTTPPort);
}

// Creation and cleanup both take the object's name from here, so BundleName must stay the same
// between them.
std::string AgentDaemonSet::Name() const { return fmt::format("fieldpack-agent-{}", m_->BundleName); }

// Assembles the object from the manager's settings without calling the API. Although the method is
// const, it can change the manager, because getTaintToleration strips the spaces from the setting
// it parses.
Json AgentDaemonSet::Build(const std::string& image, const std::string& managerURL, const Json& managerPod) const {
  Json labels = agentLabels(m_->BundleName);
  Json podSpec = Json::object();
  Json selector = Json::object();
  for (const auto& [k, v] : m_->getNodeSelector()) selector[k] = v;
  if (!selector.empty()) podSpec["nodeSelector"] = selector;
  Json tolerations = m_->getTaintToleration();
  if (!tolerations.empty()) podSpec["tolerations"] = tolerations;
  if (!m_->RegistrySecret.empty()) podSpec["imagePullSecrets"] = Json::array({{{"name", m_->RegistrySecret}}});
  // The volume name ties this entry to the mount below, which shows the node's root directory at
  // /host, the same path handed to the agent in FIELDPACK_HOST_PATH.
  podSpec["volumes"] = Json::array({{{"name", "host"}, {"hostPath", {{"path", "/"}}}}});
  // FIELDPACK_COLLECTOR has to stay the fourth entry, since its value is filled in through index
  // 3. The node name is a field reference, resolved per pod, so one template serves every node.
  Json env = Json::array({
      {{"name", "FIELDPACK_HOST_PATH"}, {"value", "/host"}},
      {{"name", "FIELDPACK_NODE_NAME"}, {"valueFrom", {{"fieldRef", {{"fieldPath", "spec.nodeName"}}}}}},
      {{"name", "FIELDPACK_MANAGER_URL"}, {"value", managerURL}},
      {{"name", "FIELDPACK_COLLECTOR"}},
  });
  // An empty value is left out, as the API leaves out empty values.
  if (!m_->SpecifyCollector.empty()) env[3]["value"] = m_->SpecifyCollector;
  Json container = {
      {"name", "agent"},
      {"image", image},
      {"args", Json::array({kCollectorScript})},
      {"imagePullPolicy", m_->ImagePullPolicy},
      {"securityContext", {{"capabilities", {{"add", Json::array({"SYSLOG"})}}}}},
      {"volumeMounts", Json::array({{{"name", "host"}, {"mountPath", "/host"}}})},
      {"env", env},
  };
  // With the member removed, the API server applies its own default pull policy instead of
  // receiving an empty one.
  if (m_->ImagePullPolicy.empty()) container.erase("imagePullPolicy");
  podSpec["containers"] = Json::array({container});
  // The owner reference carries the pod's uid besides its name, because Kubernetes garbage
  // collection identifies owners by uid. Once that pod is gone, the DaemonSet is removed too.
  return Json{
      {"apiVersion", "apps/v1"},
      {"kind", "DaemonSet"},
      {"metadata",
       {{"name", Name()},
        {"namespace", m_->PodNamespace},
        {"ownerReferences",
         Json::array({{{"apiVersion", "v1"},
                       {"kind", "Pod"},
                       {"name", text(managerPod, {"metadata", "name"})},
                       {"uid", text(managerPod, {"metadata", "uid"})}}})}}},
      {"spec",
       {{"selector", {{"matchLabels", labels}}}, {"template", {{"metadata", {{"labels", labels}}}, {"spec", podSpec}}}}},
  };
}

// Looks up the manager pod by its app label and bundle label before creating anything. Zero or
// several matches are errors, as Build needs exactly one pod to name as owner.
Result<Json> AgentDaemonSet::Create(const std::string& image, const std::string& managerURL) const {
  logger().Debug(fmt::format("Creating daemonset {} with image {}", Name(), image));
  auto pods = m_->k8s->GetPodsListByLabels(
      m_->PodNamespace, fmt::format("app={},{}={}", kManagerApp, kBundleLabel, m_->BundleName));
  if (!pods.ok()) return pods.error();
  // list refers into pods, so pods must stay in scope until Build has read list[0].
  const Json& list = items(*pods);
  if (list.empty()) return Error::New("no fieldpack manager pod found");
  if (list.size() > 1) return Error::New("more than one fieldpack manager pods are found");
  return m_->k8s->CreateDaemonSets(m_->PodNamespace, Build(image, managerURL, list[0]));
}

Error AgentDaemonSet::Cleanup() const {
  Error err = m_->k8s->DeleteDaemonSets(m_->PodNamespace, Name());
  if (err && client::IsNotFound(err)) return {};
  return err;
}

// Splits at the colon first and then at the equals sign. k=v:NoSchedule gives key k, operator
// Equal, value v and effect NoSchedule, while key2:NoExecute gives operator Exists and no value.
// The colon is required even without an effect: "key1:" passes, "key1" does not.
Result<Json> parseToleration(const std::string& text) {
  auto parts = support::Split(text, ':');
  if (parts.size() != 2) return Error::New("missing key/value and effect pair");
  Json t = Json::object();
  auto kv = support::Split(parts[0], '=');
  // For ":NoSchedule" the single part is empty, so the result has operator Exists and no key,
  // which Kubernetes takes as matching every taint key.
  if (kv.size() == 1) {
    if (!kv[0].empty()) t["key"] = kv[0];
    t["operator"] = "Exists";
  } else if (kv.size() == 2) {
    if (!kv[0].empty()) t["key"] = kv[0];
    t["operator"] = "Equal";
    if (!kv[1].empty()) t["value"] = kv[1];
  } else {
    // Sent on, such an entry would tolerate nothing the user meant; refuse it instead.
    return Error::New(fmt::format("invalid key/value pair {}", parts[0]));
  }
  const std::string& effect = parts[1];
  if (!effect.empty() && effect != "NoExecute" && effect != "NoSchedule" && effect != "PreferNoSchedule") {
    return Error::New(fmt::format("invalid effect: {}", effect));
  }
  // A toleration without an effect matches all effects in Kubernetes, so an empty one is left out.
  if (!effect.empty()) t["effect"] = effect;
  return t;
}

// An entry that is not one key and one value is logged and skipped without losing the others. On a
// repeated key the last value wins: "zone=a,bad,disk=ssd,zone=b" yields disk=ssd and zone=b.
std::map<std::string, std::string> FieldpackManager::getNodeSelector() const {
  std::map<std::string, std::string> out;
  if (NodeSelector.empty()) return out;
  for (const auto& entry : support::Split(NodeSelector, ',')) {
    auto kv = support::Split(entry, '=');
    if (kv.size() != 2) {
      logger().Warning(fmt::format("Unable to parse {}", entry));
      continue;
    }
    out[kv[0]] = kv[1];
  }
  return out;
}

std::vector<Json> FieldpackManager::getTaintToleration() {
  // Strips the member itself, so later readers see the setting without spaces. This comes before
  // the empty check, so a setting made only of spaces counts as unset.
  std::erase_if(TaintToleration, [](char c) { return c == ' '; });
  std::vector<Json> out;
  if (TaintToleration.empty()) return out;
  for (const auto& entry : support::Split(TaintToleration, ',')) {
    auto t = parseToleration(entry);
    if (!t.ok()) {
      logger().WithError(t.error()).Warning(fmt::format("Invalid toleration: {}", entry));
      continue;
    }
    out.push_back(*t);
  }
  return out;
}

// Runs the node phase in a fixed order: set up the completion signal, create the DaemonSet, record
// which nodes to expect, wait, clean up. The signal comes first so that it is in place before an
// agent can report.
support::Error FieldpackManager::collectNodeBundles() {
  {
    std::lock_guard lock(nodesLock);
    auto c = support::Context::WithCancel(support::Context::Background());
    ch = c.ctx;
    closeCh = c.cancel;
  }
  std::string url = ManagerURL(ManagerPodIP);
  AgentDaemonSet agents(this);
  auto ds = agents.Create(ImageName, url);
  if (!ds.ok()) return ds.error();
  // When the agent pods fail, the DaemonSet stays: its owner, the manager pod, takes it along.
  if (auto err = refreshNodes(*ds)) return err;
  // Running out of time is not an error here. The wait logs the nodes still missing, and the
  // cleanup follows either way.
  waitNodesCompleted();
  if (auto err = agents.Cleanup()) return Error::Wrap("fail to cleanup agent daemonset", err);
  return {};
}

// Holds nodesLock through the whole lookup, including the polling for pods, so other users of the
// lock wait until expectedNodes is filled. The helpers called from here rely on the caller and do
// not take the lock themselves.
support::Error FieldpackManager::refreshNodes(const Json& daemonSet) {
  std::lock_guard lock(nodesLock);
  auto pods = getAgentPodsCreatedBy(daemonSet);
  if (!pods.ok()) return pods.error();
  auto nodes = getAgentNodesIn(*pods);
  if (!nodes.ok()) return nodes.error();
  if (nodes->empty()) return Error::New("no nodes are found");
  // Starts again from an empty map, so a repeated call keeps no names from an earlier one.
  expectedNodes.emplace();
  for (const Json& node : *nodes) {
    // A node is awaited unless a condition speaks against it: Ready with anything but True, which
    // includes Unknown, or NetworkUnavailable with True. A node that reports no conditions counts
    // as usable.
    bool usable = true;
    auto st = node.find("status");
    if (st != node.end() && st->is_object()) {
      auto conds = st->find("conditions");
      if (conds != st->end() && conds->is_array()) {
        for (const Json& c : *conds) {
          std::string type = text(c, {"type"}), status = text(c, {"status"});
          if ((type == "Ready" && status != "True") || (type == "NetworkUnavailable" && status == "True")) {
            usable = false;
          }
        }
      }
    }
    if (usable) (*expectedNodes)[text(node, {"metadata", "name"})] = "";
  }
  // Builds text such as "map[n1: n2:". The prefix is four characters long, so a space is added
  // only from the second name on, and the format string below supplies the closing bracket.
  std::string shown = "map[";
  for (const auto& [name, v] : *expectedNodes) shown += (shown.size() > 4 ? " " : "") + name + ":" + v;
  logger().Debug(fmt::format("Expecting bundles from nodes: {}]", shown));
  return {};
}

// Polls about once a second until the number of this DaemonSet's pods bound to a node equals the
// number the DaemonSet wants scheduled. Pods need not be running yet, since only their node names
// are used.
Result<std::vector<Json>> FieldpackManager::getAgentPodsCreatedBy(const Json& daemonSet) {
  auto start = std::chrono::steady_clock::now();
  std::string ns = PodNamespace;
  std::string name = text(daemonSet, {"metadata", "name"});
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    logger().Debug("Waiting for the creation of agent DaemonSet Pods for scheduled node names collection");
    // The label query also returns agents of other bundles in the namespace; the owner name sorts
    // them out below.
    auto pods = k8s->GetPodsListByLabels(ns, fmt::format("app={}", kAgentApp));
    if (!pods.ok()) return pods.error();
    std::vector<Json> kept;
    for (const Json& pod : items(*pods)) {
      auto meta = pod.find("metadata");
      Json refs = Json::array();
      if (meta != pod.end() && meta->is_object()) {
        auto r = meta->find("ownerReferences");
        if (r != meta->end() && r->is_array()) refs = *r;
      }
      // This check comes before the name filter, so any listed pod without exactly one owner ends
      // the wait with an error, even one of another bundle. It also makes refs[0] below valid.
      if (refs.size() != 1) {
        return Error::New(fmt::format("unexpected OwnerReferences in {}: {}", text(pod, {"metadata", "name"}),
                                      ownerReferencesText(refs)));
      }
      if (text(refs[0], {"name"}) == name && !text(pod, {"spec", "nodeName"}).empty()) kept.push_back(pod);
    }
    auto ds = k8s->GetDaemonSetBy(ns, name);
    if (!ds.ok()) return ds.error();
    // No pod count can equal -1, so a DaemonSet without a status yet keeps the loop going.
    int64_t desired = -1;
    if (auto st = ds->find("status"); st != ds->end() && st->is_object()) {
      if (auto d = st->find("desiredNumberScheduled"); d != st->end() && d->is_number_integer()) {
        desired = d->get<int64_t>();
      }
    }
    // Requiring at least one pod matters early on, when the status may still say 0 and an empty
    // list would match it.
    if (!kept.empty() && static_cast<int64_t>(kept.size()) == desired) return kept;
    // Tested only after a complete attempt, so at least one poll takes place and the total can run
    // somewhat past the limit.
    if (std::chrono::steady_clock::now() - start > agentScheduleTimeout) {
      return Error::New(fmt::format("timed out ({}) waiting for the agent DaemonSet Pods to be scheduled",
                                    agentScheduleTimeout.count()));
    }
  }
}

// Returns one node per pod in the same order. A single failed lookup fails the whole call, leaving
// no partial list.
Result<std::vector<Json>> FieldpackManager::getAgentNodesIn(const std::vector<Json>& pods) {
  std::vector<Json> nodes;
  for (const Json& pod : pods) {
    auto node = k8s->GetNodeBy(text(pod, {"spec", "nodeName"}));
    if (!node.ok()) return node.error();
    nodes.push_back(std::move(*node));
  }
  return nodes;
}

// Zero stands for "not set" and becomes 30 minutes. A negative value passes through and is raised
// to zero by waitNodesCompleted, which ends the wait at once.
support::Duration FieldpackManager::timeout() const {
  return NodeTimeout != support::Duration::zero() ? NodeTimeout : support::Duration(std::chrono::minutes(30));
}

void FieldpackManager::waitNodesCompleted() {
  // The context is copied under the lock but waited on without it. Holding nodesLock during the
  // wait would block every other user of expectedNodes until the time-out.
  support::Context signal;
  {
    std::lock_guard lock(nodesLock);
    signal = ch;
  }
  if (signal.WaitFor(std::max(timeout(), support::Duration::zero()))) {
    logger().Info("All node bundles are received.");
    return;
  }
  logger().Info("Some nodes are timeout, not all node bundles are received.");
  printTimeoutNodes();
}

void FieldpackManager::printTimeoutNodes() {
  std::lock_guard lock(nodesLock);
  // The map is unset until refreshNodes fills it. Names still in it at this point are the ones
  // reported.
  if (!expectedNodes) return;
  for (const auto& [node, v] : *expectedNodes) logger().Warning(fmt::format("Collection timed out for node: {}", node));
}

}  // namespace quillmere::manager
