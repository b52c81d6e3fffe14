/*
 * Asks a Kubernetes API server which resources it offers, then fetches them for the cluster or for
 * one namespace. Each fetch begins with ServerPreferredResources, which settles on one version per
 * resource. It then requests every resource that passes the scope and the caller's filter, and
 * hands the reply to the caller's parser. Requests wait on the client's shared limiter_ first. A
 * discovery error ends the whole call, except for a root list that is missing or forbidden, while
 * a failure on one resource is logged and the rest go on.
 */
#include "quillmere/pkg/manager/client/discovery.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "support/log.h"

namespace quillmere::manager::client {

using support::Error;
using support::Result;
using support::json::Json;

namespace {

constexpr std::chrono::seconds kDiscoveryTimeout{32};

// A missing key or a value that is not an array gives an empty list, and elements that are not
// strings are dropped, so a malformed reply cannot throw here.
std::vector<std::string> stringList(const Json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

std::string str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The core group has an empty name and is written without a slash: "v1" as opposed to "apps/v1".
std::string GroupVersion::String() const { return Group.empty() ? Version : Group + "/" + Version; }

// "apps/v1" splits into group apps and version v1, while "v1" alone belongs to the core group.
// Empty text and a lone slash give an empty value and no error; two or more slashes are refused.
Result<GroupVersion> ParseGroupVersion(std::string_view text) {
  if (text.empty() || text == "/") return GroupVersion{};
  size_t n = std::count(text.begin(), text.end(), '/');
  if (n == 0) return GroupVersion{"", std::string(text)};
  if (n == 1) {
    size_t i = text.find('/');
    return GroupVersion{std::string(text.substr(0, i)), std::string(text.substr(i + 1))};
  }
  return Error::New(fmt::format("unexpected GroupVersion string: {}", text));
}

std::string APIResource::Text() const {
  std::string verbs;
  for (const auto& v : Verbs) verbs += (verbs.empty() ? "" : " ") + v;
  return fmt::format("{{Name:{} SingularName:{} Namespaced:{} Group:{} Version:{} Kind:{} Verbs:[{}]}}", Name,
                     SingularName, Namespaced, Group, Version, Kind, verbs);
}

Result<std::unique_ptr<DiscoveryClient>> NewDiscoveryClient(support::Context ctx, const RestConfig& cfg) {
  if (cfg.Host.empty()) return Error::New("host must be a URL or a host:port pair");
  // Limits and time-out are changed on a copy, so the caller's configuration stays as it was.
  RestConfig copy = cfg;
  copy.QPS = 10000;
  copy.Burst = 10000;
  // A time-out set by the caller is kept; only zero is replaced by the default.
  if (copy.Timeout.count() == 0) copy.Timeout = kDiscoveryTimeout;
  auto c = std::unique_ptr<DiscoveryClient>(new DiscoveryClient());
  c->Context = std::move(ctx);
  c->rest_ = std::make_shared<RestClient>(copy);
  c->limiter_ = std::make_shared<TokenBucket>(copy.QPS, copy.Burst);
  return c;
}

Result<Json> DiscoveryClient::getJSON(const std::string& path) const {
  // When the wait fails, no request is sent and the wait's error is returned.
  if (Error e = limiter_->Wait(Context); e) return e;
  return rest_->DoJSON(Context, {.path = path});
}

// Collects the groups and their versions, then lists every version and keeps one entry per group
// and resource name. If a group lists a resource in v1beta1 and then in v1, with v1 preferred, the
// v1 entry replaces the first. A resource found only in v1beta1 keeps that entry.
Result<std::vector<APIResourceList>> DiscoveryClient::ServerPreferredResources() const {
  struct Group {
    std::string name;
    std::vector<std::string> versions;
    std::string preferred;
  };
  std::vector<Group> groups;
  // The core group from /api, the others from /apis; either may be missing (not found, forbidden).
  auto core = getJSON("/api");
  if (!core.ok() && !IsNotFound(core.error()) && !IsForbidden(core.error())) return core.error();
  if (core.ok()) {
    auto versions = stringList(*core, "versions");
    // The /api reply is read only for its version list, so the first version listed is taken as
    // the preferred one.
    if (!versions.empty()) groups.push_back({"", versions, versions.front()});
  }
  auto apis = getJSON("/apis");
  if (!apis.ok() && !IsNotFound(apis.error()) && !IsForbidden(apis.error())) return apis.error();
  if (apis.ok()) {
    auto gl = apis->find("groups");
    if (gl != apis->end() && gl->is_array()) {
      for (const auto& g : *gl) {
        if (!g.is_object()) continue;
        Group grp{str(g, "name"), {}, ""};
        if (auto vs = g.find("versions"); vs != g.end() && vs->is_array()) {
          for (const auto& v : *vs) {
            if (v.is_object()) grp.versions.push_back(str(v, "version"));
          }
        }
        // Without this member, preferred stays empty, and the first version that lists a resource
        // normally keeps it.
        if (auto pv = g.find("preferredVersion"); pv != g.end() && pv->is_object()) grp.preferred = str(*pv, "version");
        groups.push_back(std::move(grp));
      }
    }
  }

  std::map<std::string, std::string> failed;  // group-version -> error text, sorted
  std::vector<APIResourceList> result;
  std::map<std::string, size_t> listIndex;                    // group-version -> index in result
  std::map<std::pair<std::string, std::string>, std::pair<std::string, APIResource>> chosen;  // (group, resource)
  std::vector<std::pair<std::string, std::string>> chosenOrder;
  for (const auto& g : groups) {
    for (const auto& version : g.versions) {
      GroupVersion gv{g.name, version};
      std::string gvText = gv.String();
      std::string path = g.name.empty() ? "/api/" + version : "/apis/" + gvText;
      auto list = getJSON(path);
      if (!list.ok()) {
        // The loop goes on after a failure, so the final error can name every group-version that
        // failed.
        failed[gvText] = list.error().Text();
        continue;
      }
      // The size before the push is the index of the entry about to be added. That entry stays in
      // the result even if no resource ends up in it.
      listIndex[gvText] = result.size();
      result.push_back({gvText, {}});
      auto rs = list->find("resources");
      if (rs == list->end() || !rs->is_array()) continue;
      for (const auto& r : *rs) {
        if (!r.is_object()) continue;
        APIResource res;
        res.Name = str(r, "name");
        // A slash marks a subresource such as pods/log, which belongs to a single object and
        // cannot be listed by itself.
        if (res.Name.find('/') != std::string::npos) continue;
        res.SingularName = str(r, "singularName");
        res.Namespaced = r.value("namespaced", false);
        res.Group = str(r, "group");
        res.Version = str(r, "version");
        res.Kind = str(r, "kind");
        res.Verbs = stringList(r, "verbs");
        // The group comes from the outer list and not from res.Group, which is empty when the
        // reply leaves it out.
        auto key = std::make_pair(g.name, res.Name);
        auto it = chosen.find(key);
        if (it != chosen.end() && version != g.preferred) continue;  // only the preferred version overrides
        // Records the first sighting only, so a later override changes the entry but not its place
        // in the order.
        if (it == chosen.end()) chosenOrder.push_back(key);
        chosen[key] = {gvText, std::move(res)};
      }
    }
  }
  // Resources are added only now that all overrides are settled, each to the list of the version
  // that won it.
  for (const auto& key : chosenOrder) {
    const auto& [gvText, res] = chosen[key];
    result[listIndex[gvText]].Resources.push_back(res);
  }
  // One failed version fails the whole call even if the others were read, so callers do not
  // mistake a partial list for a complete one.
  if (!failed.empty()) {
    std::string text;
    for (const auto& [gv, err] : failed) text += (text.empty() ? "" : ", ") + gv + ": " + err;
    return Error::New("unable to retrieve the complete list of server APIs: " + text);
  }
  return result;
}

// Returns parsed values keyed by group-version and resource name, such as "apps/v1/deployments".
// Resources that fail to load or parse are missing from the result and appear in errorLog instead.
Result<FetchResult> DiscoveryClient::fetch(const ParseResult& parse, Scope scope, const std::string& ns,
                                           const std::function<bool(const GroupVersion&, const APIResource&)>& take,
                                           bool passName, std::ostream& errorLog) const {
  auto lists = ServerPreferredResources();
  if (!lists.ok()) return lists.error();
  auto& log = support::log::Std();
  FetchResult out;
  for (const auto& list : *lists) {
    if (list.Resources.empty()) continue;
    auto gv = ParseGroupVersion(list.GroupVersion);
    if (!gv.ok()) continue;
    for (const auto& res : list.Resources) {
      if (res.Namespaced != (scope == Scope::Namespaced)) continue;
      if (!take(*gv, res)) continue;
      // The core group lives under /api and named groups under /apis: pods in default become
      // /api/v1/namespaces/default/pods, deployments /apis/apps/v1/namespaces/default/deployments.
      std::string prefix = list.GroupVersion == "v1" ? "api" : "apis";
      std::string path = scope == Scope::Namespaced
                             ? fmt::format("/{}/{}/namespaces/{}/{}", prefix, list.GroupVersion, ns, res.Name)
                             : fmt::format("/{}/{}/{}", prefix, list.GroupVersion, res.Name);
      // A placeholder, since the result needs an initial value; both branches below replace it.
      Result<Response> resp = Error::New("");
      // A failed wait is treated like a failed request: logged and passed over, not returned.
      if (Error e = limiter_->Wait(Context); e) {
        resp = e;
      } else {
        resp = rest_->Do(Context, {.path = path});
      }
      if (!resp.ok()) {
        log.Trace(fmt::format("Failed to get {}: {}", path, resp.error().Text()));
        errorLog << fmt::format("Failed to get {}: {}\n", path, resp.error().Text());
        continue;
      }
      std::vector<std::string> extra;
      // The resource name reaches the parser only for calls that ask for specific resources; the
      // others pass an empty list.
      if (passName) extra.push_back(res.Name);
      auto value = parse(resp->body, list.GroupVersion, res.Kind, extra);
      if (!value.ok()) {
        log.WithError(value.error()).Error(fmt::format("Failed to parse objects received from {}: {}", path, value.error().Text()));
        errorLog << fmt::format("Failed to parse objects received from {}: {}\n", path, value.error().Text());
        continue;
      }
      // The parser can succeed without a value. Such a resource gets no key in the result and does
      // not count as a failure.
      if (value->has_value()) {
        out[list.GroupVersion + "/" + res.Name] = std::move(**value);
      } else if (scope == Scope::Namespaced) {
        log.Debug(fmt::format("No {}/{} resource {} in namespace {}, skip", list.GroupVersion, res.Kind, res.Name, ns));
      }
    }
  }
  errorLog.flush();
  return out;
}

Result<FetchResult> DiscoveryClient::ResourcesForCluster(const ParseResult& parse, const ExcludeFilter& exclude,
                                                         std::ostream& errorLog) const {
  // The namespace is empty because cluster paths do not contain one. The caller's filter says what
  // to leave out, so it is negated to say what to take.
  return fetch(parse, Scope::Cluster, "", [&](const GroupVersion& gv, const APIResource& r) { return !exclude(gv, r); },
               false, errorLog);
}

Result<FetchResult> DiscoveryClient::ResourcesForNamespace(const ParseResult& parse, const std::string& ns,
                                                           const ExcludeFilter& exclude, std::ostream& errorLog) const {
  return fetch(parse, Scope::Namespaced, ns,
               [&](const GroupVersion& gv, const APIResource& r) { return !exclude(gv, r); }, false, errorLog);
}

// The unnamed string parameter is ignored. Names must match exactly and are compared without their
// group, so a name offered by two groups is fetched from both, and one that matches nothing simply
// has no entry.
Result<FetchResult> DiscoveryClient::SpecificResourcesForNamespace(const ParseResult& parse, const std::string&,
                                                                   const std::string& ns,
                                                                   const std::vector<std::string>& resources,
                                                                   std::ostream& errorLog) const {
  return fetch(
      parse, Scope::Namespaced, ns,
      [&](const GroupVersion&, const APIResource& r) {
        return std::find(resources.begin(), resources.end(), r.Name) != resources.end();
      },
      true, errorLog);
}

}  // namespace quillmere::manager::client
