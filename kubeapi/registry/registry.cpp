/*
 * Keeps the set of served resource types, answers lookups and produces the discovery documents.
 * The constructor loads the built-in table, AddCRD and RemoveCRD change the set at run time, and
 * all of them work on two structures that must agree: byGroupVersion_ holds the types under their
 * group/version, and groups_ holds the order of groups and versions for discovery. Both are
 * guarded by mu_, taken exclusively by writers and shared by readers. Types are handed out as
 * shared pointers to const, so a caller may go on using one after it has been replaced or removed.
 */
#include "kubeapi/registry/registry.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <cctype>
#include <sstream>

namespace kubeapi::registry {

extern const char* const kBuiltinTable;

namespace {

using nlohmann::json;
using support::Error;

// "status,log" gives two items; "-" and an empty string give none.
std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  if (s == "-") return out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ',')) out.push_back(item);
  return out;
}

const std::vector<std::string> kAllVerbs = {"create", "delete", "deletecollection", "get", "list", "patch", "update", "watch"};

std::string lower(std::string s) {
  // The unsigned char parameter matters: passing a negative char to tolower is undefined
  // behaviour.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The defaults describe a version such as "v1", for which only major is filled in.
struct VersionKey {
  int major = 0;
  int level = 3;  // 3 GA, 2 beta, 1 alpha, 0 anything else
  int minor = 0;
};

// Examples: "v2beta1" gives major 2, level 2, minor 1; "v1" gives major 1, level 3. Anything that
// does not match the pattern to its very end, such as "v1beta" or "v1beta1x", gets level 0, and
// its numbers are then not used for ordering.
VersionKey versionKey(const std::string& v) {
  // v<major>[(alpha|beta)<minor>]
  VersionKey k;
  // Reads digits from i onwards, advances i past them and reports whether there were any. The
  // limit of nine digits keeps the value at 999999999 or less, which fits a 32-bit int; a tenth
  // digit is left unread, and the checks for the end of the string then turn the version into
  // level 0.
  auto digits = [&](size_t& i, int& out) {
    size_t start = i;
    while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i])) && i - start < 9) out = out * 10 + (v[i++] - '0');
    return i > start;
  };
  size_t i = 1;
  if (v.empty() || v[0] != 'v' || !digits(i, k.major)) {
    k.level = 0;
    return k;
  }
  if (i == v.size()) return k;
  for (auto [word, level] : {std::pair{"alpha", 1}, std::pair{"beta", 2}}) {
    std::string w(word);
    if (v.compare(i, w.size(), w) == 0) {
      size_t j = i + w.size();
      if (digits(j, k.minor) && j == v.size()) {
        k.level = level;
        return k;
      }
    }
  }
  k.level = 0;
  return k;
}

}  // namespace

// Orders by preference, best first: v2, v1, v2beta2, v2beta1, v1alpha1, and then names outside the
// pattern in alphabetical order. Stability outranks the major number, which is why v1 comes before
// v2beta2. Equal versions compare false both ways, as std::stable_sort requires.
bool VersionBefore(const std::string& a, const std::string& b) {
  VersionKey x = versionKey(a), y = versionKey(b);
  if (x.level == 0 || y.level == 0) {
    if (x.level != y.level) return x.level != 0;
    return a < b;
  }
  if (x.level != y.level) return x.level > y.level;
  if (x.major != y.major) return x.major > y.major;
  return x.minor > y.minor;
}

// Create-only types such as tokenreviews or bindings have no get verb, so they count as not stored
// and Storages leaves them out.
bool ResourceType::Stored() const {
  return std::find(verbs.begin(), verbs.end(), "get") != verbs.end();
}

Registry::Registry() {
  std::stringstream table(kBuiltinTable);
  std::string line;
  // addLocked takes no lock itself, so the constructor holds it for the whole load.
  std::unique_lock lock(mu_);
  while (std::getline(table, line)) {
    std::stringstream ls(line);
    std::string gv, resource, kind, scope, shorts, cats, subs, verbs, storage;
    // Also skips the empty first line, which comes from the line break right after the opening of
    // the raw string.
    if (!(ls >> gv >> resource >> kind >> scope >> shorts >> cats >> subs >> verbs)) continue;
    // Read apart from the required columns, as most rows end before it; the failed read then
    // leaves storage empty.
    ls >> storage;
    auto rt = std::make_shared<ResourceType>();
    auto slash = gv.find('/');
    if (slash != std::string::npos) {
      rt->group = gv.substr(0, slash);
      rt->version = gv.substr(slash + 1);
    } else {
      // A row without a slash belongs to the core group, whose name is the empty string here and
      // in every lookup.
      rt->version = gv;
    }
    rt->resource = resource;
    rt->kind = kind;
    rt->singular = lower(kind);
    rt->namespaced = scope == "ns";
    rt->shortNames = splitList(shorts);
    rt->categories = splitList(cats);
    for (const auto& s : splitList(subs)) {
      if (s == "status") rt->hasStatus = true;
      if (s == "log") rt->hasLog = true;
      if (s == "token") rt->hasToken = true;
    }
    // Any other word leaves verbs empty, and the type would then be neither stored nor listed with
    // an operation.
    if (verbs == "crud") rt->verbs = kAllVerbs;
    if (verbs == "c") rt->verbs = {"create"};
    if (verbs == "r") rt->verbs = {"get", "list"};
    // An explicit storage wins. Otherwise deployments in group apps gives "deployments.apps", and
    // pods in the core group gives "pods".
    rt->storage = !storage.empty() ? storage : rt->group.empty() ? resource : resource + "." + rt->group;
    // Older versions that share a newer version's storage are served for bundles of older
    // clusters; they keep no short names or categories, so "deploy" or "all" stay unambiguous.
    if (!storage.empty() && rt->storage != (rt->group.empty() ? resource : resource + "." + rt->group)) {
      // The test compares with the default storage of the row's own group. So extensions/v1beta1
      // deployments, stored as deployments.apps rather than deployments.extensions, loses
      // "deploy", while apps/v1beta2 deployments names its own default and keeps it.
      rt->shortNames.clear();
      rt->categories.clear();
    }
    addLocked(std::move(rt));
  }
}

// The caller must hold mu_ exclusively. Registers one type in both structures; a type with the
// same group, version and resource is replaced, so the last registration wins.
void Registry::addLocked(std::shared_ptr<const ResourceType> rt) {
  std::string gv = rt->GroupVersion();
  auto g = std::find_if(groups_.begin(), groups_.end(), [&](const GroupEntry& e) { return e.name == rt->group; });
  if (g == groups_.end()) {
    groups_.push_back({rt->group, {}});
    // push_back may reallocate the vector and invalidate g, so it is pointed at the new last
    // element.
    g = groups_.end() - 1;
  }
  if (std::find(g->versions.begin(), g->versions.end(), rt->version) == g->versions.end()) {
    g->versions.push_back(rt->version);
    // Built-in versions keep the order of the table. A custom type re-sorts its group, so that a
    // CRD listing v1beta1 before v1 still gets v1 as the preferred version.
    if (rt->custom) std::stable_sort(g->versions.begin(), g->versions.end(), VersionBefore);
  }
  auto& list = byGroupVersion_[gv];
  list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& r) { return r->resource == rt->resource; }),
             list.end());
  // The move has to come last, since the lookups and the removal above still read rt.
  list.push_back(std::move(rt));
}

std::shared_ptr<const ResourceType> Registry::Find(const std::string& group, const std::string& version,
                                                   const std::string& resource) const {
  std::shared_lock lock(mu_);
  // Core types are keyed by version alone, as in "v1", and the others as "apps/v1". This must
  // match what GroupVersion() gives in addLocked.
  auto it = byGroupVersion_.find(group.empty() ? version : group + "/" + version);
  if (it == byGroupVersion_.end()) return nullptr;
  for (const auto& r : it->second) {
    if (r->resource == resource) return r;
  }
  return nullptr;
}

Error Registry::AddCRD(const json& crd) {
  // CRDs are outside input (bundles, clients): a member of the wrong type is an error, not a throw.
  try {
    // addCRD reads with value(), which throws when a member has the wrong type, for example a
    // number as spec.group. Those reads come before the registry is touched, so a CRD refused for
    // that reason leaves the earlier types in place.
    return addCRD(crd);
  } catch (const std::exception& e) {
    return Error::New(std::string("invalid CustomResourceDefinition: ") + e.what());
  }
}

Error Registry::addCRD(const json& crd) {
  if (!crd.is_object() || !crd.value("spec", json::object()).is_object()) return Error::New("spec must be an object");
  // value() returns a copy, and binding it to a const reference keeps that copy alive to the end
  // of the function. The lambdas below rely on this, as they capture spec and names by reference.
  const json& spec = crd.value("spec", json::object());
  const json& names = spec.value("names", json::object());
  std::string group = spec.value("group", "");
  std::string plural = names.value("plural", "");
  std::string kind = names.value("kind", "");
  if (group.empty() || plural.empty() || kind.empty()) return Error::New("spec.group, spec.names.plural and spec.names.kind are required");
  // Ties each type to its CRD; a later AddCRD or RemoveCRD finds the types to take out by this
  // name.
  std::string crdName = crd.value("metadata", json::object()).value("name", "");
  std::vector<std::shared_ptr<const ResourceType>> types;
  // Builds the part that all versions of the CRD share; the caller adds the version, the status
  // flag and the columns.
  auto base = [&] {
    ResourceType rt;
    rt.group = group;
    rt.resource = plural;
    rt.kind = kind;
    rt.singular = names.value("singular", lower(kind));
    // Anything but exactly "Cluster" counts as namespaced, including a missing scope.
    rt.namespaced = spec.value("scope", "Namespaced") != "Cluster";
    if (names.contains("shortNames") && names["shortNames"].is_array())
      for (const auto& s : names["shortNames"]) rt.shortNames.push_back(s.is_string() ? s.get<std::string>() : "");
    if (names.contains("categories") && names["categories"].is_array())
      for (const auto& s : names["categories"]) rt.categories.push_back(s.is_string() ? s.get<std::string>() : "");
    rt.verbs = kAllVerbs;
    // The version is not part of the name, so all versions of a CRD share one set of stored
    // objects.
    rt.storage = plural + "." + group;
    rt.custom = true;
    rt.crdName = crdName;
    return rt;
  };
  // apiextensions.k8s.io/v1beta1 CRDs keep subresources and columns at the top of spec.
  auto columns = [](const json& cols, bool lowerPath) {
    json out = json::array();
    if (!cols.is_array()) return out;
    // Iterates by value because the column may be changed below while the CRD itself is const.
    for (json c : cols) {
      if (!c.is_object()) continue;
      // The older spelling of the key is converted only for columns at the top of spec;
      // per-version columns are taken as they are.
      if (lowerPath && c.contains("JSONPath")) {
        c["jsonPath"] = c["JSONPath"];
        c.erase("JSONPath");
      }
      out.push_back(c);
    }
    return out;
  };
  // These top-level settings apply to each version: the status flag is combined with the version's
  // own, while the columns are a fallback.
  bool topStatus = spec.value("subresources", json::object()).contains("status");
  json topColumns = columns(spec.value("additionalPrinterColumns", json::array()), true);
  if (spec.contains("versions") && spec["versions"].is_array() && !spec["versions"].empty()) {
    for (const auto& v : spec["versions"]) {
      // A version that does not say whether it is served counts as served.
      if (!v.is_object() || !v.value("served", true)) continue;
      ResourceType rt = base();
      rt.version = v.value("name", "");
      if (rt.version.empty()) continue;
      rt.hasStatus = topStatus || v.value("subresources", json::object()).contains("status");
      // The presence of the member decides, not its contents, so a version with an empty list gets
      // no columns even if the top of spec has some.
      rt.printerColumns = v.contains("additionalPrinterColumns") ? columns(v["additionalPrinterColumns"], false) : topColumns;
      types.push_back(std::make_shared<ResourceType>(std::move(rt)));
    }
  } else if (spec.contains("version") && spec["version"].is_string()) {
    // Reached only if versions is missing, empty or not an array. A list in which no version is
    // served does not fall back to spec.version but ends in the error below.
    ResourceType rt = base();
    rt.version = spec["version"].get<std::string>();
    rt.hasStatus = topStatus;
    rt.printerColumns = topColumns;
    types.push_back(std::make_shared<ResourceType>(std::move(rt)));
  }
  // Returning before the lock means that an update serving no version leaves the types registered
  // earlier untouched.
  if (types.empty()) return Error::New("spec.versions must serve at least one version");
  // Taken only now that all types are built. Removal and insertion happen under one lock, so no
  // reader sees the CRD half replaced.
  std::unique_lock lock(mu_);
  for (auto& [gv, list] : byGroupVersion_) {
    // Takes out the types from every group version, so a version that the new CRD no longer serves
    // can't be found afterwards. The custom test spares the built-in types.
    list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& r) { return r->custom && r->crdName == crdName; }),
               list.end());
  }
  for (auto& t : types) addLocked(std::move(t));
  return Error();
}

// Works from the inside out: first the types, then group versions left without types, then groups
// left without versions. The order matters, since the second step looks up what remains in
// byGroupVersion_ and the third looks at the versions left by the second. A group shared with
// another CRD stays as long as one of its versions has a type.
void Registry::RemoveCRD(const std::string& name) {
  std::unique_lock lock(mu_);
  for (auto it = byGroupVersion_.begin(); it != byGroupVersion_.end();) {
    auto& list = it->second;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& r) { return r->custom && r->crdName == name; }),
               list.end());
    // erase returns the iterator after the removed entry; advancing the old one would be invalid.
    it = list.empty() ? byGroupVersion_.erase(it) : std::next(it);
  }
  for (auto& g : groups_) {
    g.versions.erase(std::remove_if(g.versions.begin(), g.versions.end(),
                                    [&](const std::string& v) {
                                      return !byGroupVersion_.count(g.name.empty() ? v : g.name + "/" + v);
                                    }),
                     g.versions.end());
  }
  groups_.erase(std::remove_if(groups_.begin(), groups_.end(), [](const GroupEntry& g) { return g.versions.empty(); }),
                groups_.end());
}

std::vector<std::shared_ptr<const ResourceType>> Registry::NamespacedStorages() const {
  // Storages takes the lock itself, so none is held here: locking a shared mutex again on the same
  // thread is undefined behaviour. The filtering works on a private copy of the list.
  auto out = Storages();
  out.erase(std::remove_if(out.begin(), out.end(), [](const auto& r) { return !r->namespaced; }), out.end());
  return out;
}

// Gives one type for each storage name, so deployments served by apps/v1, apps/v1beta1 and
// extensions/v1beta1 appear once. Which of those versions stands for the storage follows from the
// iteration order of byGroupVersion_, so callers should rely on the storage name and not on the
// version.
std::vector<std::shared_ptr<const ResourceType>> Registry::Storages() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<const ResourceType>> out;
  std::set<std::string> seen;
  for (const auto& [gv, list] : byGroupVersion_) {
    for (const auto& r : list) {
      // The Stored test comes first, so a type without get does not claim a storage name.
      if (r->Stored() && seen.insert(r->storage).second) out.push_back(r);
    }
  }
  return out;
}

bool Registry::HasGroupVersion(const std::string& group, const std::string& version) const {
  std::shared_lock lock(mu_);
  return byGroupVersion_.count(group.empty() ? version : group + "/" + version) > 0;
}

// Covers the core group alone; named groups are reported by GroupList. The content is fixed, so no
// lock is needed.
json Registry::APIVersions() const {
  return {{"kind", "APIVersions"},
          {"versions", json::array({"v1"})},
          {"serverAddressByClientCIDRs", json::array({{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", "127.0.0.1:6443"}}})}};
}

// The caller must hold mu_, since g refers into groups_. The first version is the preferred one,
// so the order kept by addLocked decides it. Meant for named groups: an empty name would give
// "/v1".
json Registry::groupJSON(const GroupEntry& g) const {
  json versions = json::array();
  for (const auto& v : g.versions) versions.push_back({{"groupVersion", g.name + "/" + v}, {"version", v}});
  return {{"name", g.name}, {"versions", versions}, {"preferredVersion", versions.empty() ? json::object() : versions[0]}};
}

json Registry::GroupList() const {
  std::shared_lock lock(mu_);
  json groups = json::array();
  for (const auto& g : groups_) {
    // The core group has no name and is left out, as it is announced through APIVersions.
    if (!g.name.empty() && !g.versions.empty()) groups.push_back(groupJSON(g));
  }
  return {{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", groups}};
}

std::optional<json> Registry::Group(const std::string& group) const {
  std::shared_lock lock(mu_);
  for (const auto& g : groups_) {
    // Asking for the empty group name gives nullopt, for the same reason that GroupList leaves the
    // core group out.
    if (g.name == group && !group.empty() && !g.versions.empty()) {
      json out = groupJSON(g);
      out["kind"] = "APIGroup";
      out["apiVersion"] = "v1";
      return out;
    }
  }
  return std::nullopt;
}

// Subresources follow their parent as entries of their own: pods gives "pods", "pods/status" and
// "pods/log". An unknown group version gives nullopt rather than an empty list.
std::optional<json> Registry::ResourceList(const std::string& group, const std::string& version) const {
  std::shared_lock lock(mu_);
  std::string gv = group.empty() ? version : group + "/" + version;
  auto it = byGroupVersion_.find(gv);
  if (it == byGroupVersion_.end()) return std::nullopt;
  json resources = json::array();
  for (const auto& r : it->second) {
    json entry = {{"name", r->resource},     {"singularName", r->singular}, {"namespaced", r->namespaced},
                  {"kind", r->kind},         {"verbs", r->verbs}};
    // Empty lists are left out of the entry instead of being written as [].
    if (!r->shortNames.empty()) entry["shortNames"] = r->shortNames;
    if (!r->categories.empty()) entry["categories"] = r->categories;
    resources.push_back(entry);
    if (r->hasStatus)
      resources.push_back({{"name", r->resource + "/status"}, {"singularName", ""}, {"namespaced", r->namespaced},
                           {"kind", r->kind}, {"verbs", {"get", "patch", "update"}}});
    if (r->hasLog)
      resources.push_back({{"name", r->resource + "/log"}, {"singularName", ""}, {"namespaced", r->namespaced},
                           {"kind", r->kind}, {"verbs", {"get"}}});
    // This entry names its own group and version because TokenRequest belongs to a different group
    // than the service account it is created under.
    if (r->hasToken)
      resources.push_back({{"name", r->resource + "/token"}, {"singularName", ""}, {"namespaced", r->namespaced},
                           {"group", "authentication.k8s.io"}, {"version", "v1"}, {"kind", "TokenRequest"},
                           {"verbs", {"create"}}});
  }
  return json{{"kind", "APIResourceList"}, {"apiVersion", "v1"}, {"groupVersion", gv}, {"resources", resources}};
}

}  // namespace kubeapi::registry
