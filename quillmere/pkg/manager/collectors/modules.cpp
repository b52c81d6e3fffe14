/*
 * Fetches Kubernetes resources through the discovery client and writes them as YAML files, with
 * one module for each selection of resources. InitModuleCollector picks a module by name and gives
 * it the settings in common; GetAllFieldpackYAMLs then runs the modules in turn. A module hands
 * discovery a parse hook that rewrites, and in one case filters, a response body, and passes the
 * results to writeAll, which calls the encodeFunc supplied by the caller. Failed fetches are
 * reported in both the process log and the bundle's error log, and the remaining modules still
 * run.
 */
#include "quillmere/pkg/manager/collectors/modules.h"

#include <algorithm>

#include <fmt/format.h>

#include "quillmere/pkg/bundle/bundle.h"
#include "quillmere/pkg/types/types.h"
#include "quillmere/pkg/utils/products.h"
#include "support/log.h"

namespace quillmere::manager::collectors {
namespace {

using support::Error;
using support::Result;
namespace log = support::log;

constexpr const char* kMarrowbyNamespace = "skein-local";
constexpr const char* kSettingKind = "Setting";
constexpr const char* kSettingVersion = "v1beta1";
// Settings that toClusterObj leaves out of the bundle. Names are compared exactly, including case.
constexpr std::string_view kRemovedSettings[] = {"cluster-registration-url", "containerd-registry", "additional-ca",
                                                 "ssl-certificates"};

std::string lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return s;
}

// Gives an empty string when the name is missing or is not a string. That cannot be told apart
// from a name that is really empty, so filters ask hasStringName instead.
std::string itemName(const Json& item) {
  if (!item.is_object()) return "";
  auto md = item.find("metadata");
  if (md == item.end() || !md->is_object()) return "";
  auto n = md->find("name");
  return n != md->end() && n->is_string() ? n->get<std::string>() : "";
}

bool hasStringName(const Json& item) {
  if (!item.is_object()) return false;
  auto md = item.find("metadata");
  return md != item.end() && md->is_object() && md->contains("name") && (*md)["name"].is_string();
}

// Writes every result below dir, one file per group-version/resource key.
void writeAll(const common& c, const client::FetchResult& results, const std::string& dir, bool logEach) {
  for (const auto& [key, value] : results) {
    // A key such as v1/nodes becomes v1/nodes.yaml below dir, so encodeFunc has to create the
    // folders in between.
    std::string path = bundle::JoinPath(dir, key + ".yaml");
    if (logEach) log::Std().Debug(fmt::format("Prepare to encode to yaml file path: {}", path));
    c.encodeFunc(value, path, *c.errorLog);
  }
}

// The entry in the bundle's own error log tells its reader why the cluster manifests are absent;
// the flush writes it out at once.
void logClusterFetchFailure(const common& c, const Error& err) {
  log::Std().WithError(err).Error("Unable to fetch cluster resources");
  *c.errorLog << fmt::format("Unable to fetch cluster resources: {}\n", err.Text());
  c.errorLog->flush();
}

void logNamespacedFetchFailure(const common& c, const Error& err) {
  log::Std().WithError(err).Error("Unable to fetch namespaced resources");
  *c.errorLog << fmt::format("Unable to fetch namespaced resources: {}\n", err.Text());
  c.errorLog->flush();
}

}  // namespace

// ---- cluster ----

Result<std::optional<Json>> clusterModule::toObj(std::string_view body, const std::string& gv, const std::string& kind,
                                                 const std::vector<std::string>&) {
  // Applies just the common rewrite. The unnamed last parameter is required by the interface and
  // has no effect here.
  return c->toObjCommon(gv, body, kind);
}

void clusterModule::generateYAMLs() {
  log::Std().Info(fmt::format("[{}] generate YAMLs, yamlsDir: {}", name, c->yamlsDir));
  // The hook captures this module, so the module has to stay alive while discovery uses it. The
  // caller's exclusions are applied through c->exclude.
  auto results = c->discovery->ResourcesForCluster(parseHook(), c->exclude, *c->errorLog);
  if (!results.ok()) {
    logClusterFetchFailure(*c, results.error());
    return;
  }
  writeAll(*c, *results, bundle::JoinPath(c->yamlsDir, bundle::kClusterDir), false);
}

// ---- default ----

Result<std::optional<Json>> defaultModule::toObj(std::string_view body, const std::string& gv, const std::string& kind,
                                                 const std::vector<std::string>&) {
  return c->toObjCommon(gv, body, kind);
}

void defaultModule::generateYAMLs() {
  log::Std().Info(fmt::format("[{}] generate YAMLs, yamlsDir: {}", name, c->yamlsDir));
  std::vector<std::string> all(std::begin(kFixedNamespaces), std::end(kFixedNamespaces));
  all.insert(all.end(), nameSpaces.begin(), nameSpaces.end());
  std::vector<std::string> seen;
  for (const auto& ns : all) {
    // A chosen namespace may repeat a fixed one. Without this check it would be fetched twice and
    // its files written again. Choosing "default" and "app" gives default, kube-system,
    // pellow-system and app, in that order.
    if (std::find(seen.begin(), seen.end(), ns) != seen.end()) continue;
    seen.push_back(ns);
    generateDiscoveredNamespacedYAMLs(ns, bundle::JoinPath(bundle::JoinPath(c->yamlsDir, bundle::kNamespacedDir), ns));
  }
}

void defaultModule::generateDiscoveredNamespacedYAMLs(const std::string& ns, const std::string& dir) {
  auto results = c->discovery->ResourcesForNamespace(parseHook(), ns, c->exclude, *c->errorLog);
  // Returns from this namespace only; the loop in generateYAMLs goes on with the next one.
  if (!results.ok()) {
    logNamespacedFetchFailure(*c, results.error());
    return;
  }
  writeAll(*c, *results, dir, false);
}

// ---- marrowby ----

Result<std::optional<Json>> marrowbyModule::toObj(std::string_view body, const std::string& gv, const std::string& kind,
                                                  const std::vector<std::string>& extra) {
  auto doc = c->toObjCommon(gv, body, kind);
  // An error and an answer without items both go back unchanged, so the code below can rely on a
  // document being there.
  if (!doc.ok() || !doc->has_value()) return doc;
  Json& list = **doc;
  // Filtering depends on extra: with an empty list the items stay as they are, and an unknown name
  // is warned about and ignored.
  for (const auto& resource : extra) {
    if (resource != "secrets") {
      log::Std().Warning(fmt::format("Could not handle unknown resource {}", resource));
      continue;
    }
    // Secrets are named and counted in debug lines, never printed.
    log::Std().Debug(fmt::format("Whole items: {}", ItemNames(list["items"])));
    Json kept = Json::array();
    for (auto& item : list["items"]) {
      // Calling find is valid because toObjCommon fails on items that are not objects. A missing
      // type, or one that is not a string, counts as no match.
      auto type = item.find("type");
      if (type == item.end() || !type->is_string() || *type != utils::kMachinePlanSecretType) continue;
      log::Std().Debug(fmt::format("Prepare to append item: {}", itemName(item)));
      kept.push_back(std::move(item));
    }
    // The items kept were moved out of the old array, so it must be replaced as a whole. When
    // nothing matches, the document is still returned, with an empty list.
    list["items"] = std::move(kept);
  }
  return doc;
}

Result<std::optional<Json>> marrowbyModule::toClusterObj(std::string_view body, const std::string& gv,
                                                         const std::string& kind, const std::vector<std::string>&) {
  auto doc = c->toObjCommon(gv, body, kind);
  if (!doc.ok() || !doc->has_value()) return doc;
  Json& list = **doc;
  // Another kind is returned unfiltered with a warning. In generateYAMLs the skip filter lets only
  // this kind through.
  if (kind != kSettingKind) {
    log::Std().Warning(fmt::format("Could not handle kind {}", kind));
    return doc;
  }
  log::Std().Debug(fmt::format("Whole items in cluster: {}", ItemNames(list["items"])));
  Json kept = Json::array();
  for (auto& item : list["items"]) {
    std::string n = itemName(item);
    log::Std().Debug(fmt::format("processing setting {}", n));
    // Tests the item itself, not n, since n is empty for a missing name too. Nameless settings are
    // dropped.
    if (!hasStringName(item)) continue;
    if (std::find(std::begin(kRemovedSettings), std::end(kRemovedSettings), n) != std::end(kRemovedSettings)) continue;
    log::Std().Debug(fmt::format("Prepare to append item: {}", n));
    kept.push_back(std::move(item));
  }
  list["items"] = std::move(kept);
  return doc;
}

// Serves as an exclusion filter, so true means leave out. Group, version and kind must all match
// for an object to be kept: a Setting at v1 is skipped, one at v1beta1 is not.
bool marrowbyModule::skipClusterObjects(const client::GroupVersion& gv, const client::APIResource& res) {
  std::string gvText = gv.Group + "/" + gv.Version;
  if (gv.Group == types::kMarrowbyAPIGroup && gv.Version == kSettingVersion && res.Kind == kSettingKind) {
    log::Std().Debug(fmt::format("processing object {} with gv {}\n", res.Text(), gvText));
    return false;
  }
  log::Std().Debug(fmt::format("skipping object {} with gv {}\n", res.Text(), gvText));
  return true;
}

void marrowbyModule::generateYAMLs() {
  log::Std().Info(fmt::format("[{}] generate YAMLs, yamlsDir: {}", name, c->yamlsDir));
  // The hook leads to toObj, which reduces the secrets to the machine-plan type before anything is
  // written.
  auto secrets = c->discovery->SpecificResourcesForNamespace(parseHook(), name, kMarrowbyNamespace, {"secrets"},
                                                             *c->errorLog);
  if (!secrets.ok()) {
    logNamespacedFetchFailure(*c, secrets.error());
    // Ends the module, so the settings below are not fetched either.
    return;
  }
  writeAll(*c, *secrets,
           bundle::JoinPath(bundle::JoinPath(c->yamlsDir, bundle::kNamespacedDir), kMarrowbyNamespace), true);

  // parseHook is bound to toObj, which filters secrets. Settings need their own filter, so this
  // hook has the same shape but calls toClusterObj.
  client::ParseResult clusterHook = [this](std::string_view b, const std::string& gv, const std::string& k,
                                           const std::vector<std::string>& e) { return toClusterObj(b, gv, k, e); };
  // skipClusterObjects takes the place of c->exclude here, so the caller's exclusions do not
  // affect this fetch.
  auto settings = c->discovery->ResourcesForCluster(clusterHook, &marrowbyModule::skipClusterObjects, *c->errorLog);
  if (!settings.ok()) {
    logClusterFetchFailure(*c, settings.error());
    return;
  }
  writeAll(*c, *settings, bundle::JoinPath(c->yamlsDir, bundle::kClusterDir), true);
}

// ---- selection ----

std::unique_ptr<moduleCollector> InitModuleCollector(const std::string& name, const std::string& yamlsDir,
                                                     const std::vector<std::string>& namespaces,
                                                     const client::DiscoveryClient* discovery,
                                                     client::ExcludeFilter exclude, encodeToYAMLFileFunc encode,
                                                     std::ostream& errorLog) {
  auto c = std::make_shared<common>();
  c->discovery = discovery;
  c->encodeFunc = std::move(encode);
  c->exclude = std::move(exclude);
  c->yamlsDir = yamlsDir;
  // Only the address is kept, so the caller's stream must outlive the module. The same holds for
  // the discovery pointer.
  c->errorLog = &errorLog;
  std::string n = lower(name);
  if (n == "cluster") return std::make_unique<clusterModule>(c);
  if (n == "default") return std::make_unique<defaultModule>(c, namespaces);
  if (n == "marrowby") return std::make_unique<marrowbyModule>(c);
  // An unknown or empty name is not an error; the caller gets a null pointer.
  return nullptr;
}

void GetAllFieldpackYAMLs(const std::vector<std::unique_ptr<moduleCollector>>& modules) {
  log::Std().Info("Prepare to get all fieldpack yamls!");
  for (const auto& m : modules) {
    // InitModuleCollector returns null for an unknown name, and callers may store that entry
    // unchecked.
    if (m) m->generateYAMLs();
  }
}

}  // namespace quillmere::manager::collectors
