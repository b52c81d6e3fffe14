#include <algorithm>
#include <chrono>

#include "kubeapi/server/api.h"
#include "kubeapi/server/input.h"
#include "kubeapi/server/status.h"
#include "kubeapi/tables/tables.h"

namespace kubeapi::server {

using nlohmann::json;
using registry::ResourceType;

namespace {
constexpr int kDefaultWatchSeconds = 1800;
}

Response Watch(API& api, const Request& r, const ResourceType& rt, const std::string& ns, const Selection& sel) {
  auto rv = QueryResourceVersion(r);
  if (!rv.ok()) return BadRequest(rv.error().Text());
  // A resource version names the last change seen: the watch starts after it. Versions stop
  // one short of the largest revision, so the next one is still a revision.
  bool initial = *rv == 0;
  int64_t start = initial ? 0 : *rv + 1;
  auto seconds = QueryCount(r, "timeoutSeconds", kDefaultWatchSeconds);
  if (!seconds.ok()) return BadRequest(seconds.error().Text());
  int timeout = static_cast<int>(std::min<int64_t>(*seconds, kDefaultWatchSeconds));
  bool table = WantsTable(r);
  std::string inc = r.Query("includeObject", "Metadata");
  auto include = inc == "Object" ? tables::IncludeObject::Object : inc == "None" ? tables::IncludeObject::None : tables::IncludeObject::Metadata;

  Response resp;
  resp.contentType = "application/json";
  resp.stream = [&api, rt, ns, sel, start, initial, timeout, table, include](StreamWriter& w) mutable {
    // Objects are converted to the watched version before the selection sees them.
    auto send = [&](const char* type, json obj) {
      json event = {{"type", type}};
      if (table) {
        event["object"] = tables::ToTable(rt, {obj}, include, obj["metadata"].value("resourceVersion", ""));
      } else {
        event["object"] = std::move(obj);
      }
      return w.Write(event.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
    };
    std::string prefix = API::StoragePrefix(rt, ns);
    if (initial) {
      auto items = api.store().List(prefix);
      if (!items.ok()) return;
      for (auto& obj : items->items) {
        API::Present(rt, obj);
        if (sel.Matches(obj) && !send("ADDED", obj)) return;
      }
      start = items->revision + 1;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    support::Error err = api.store().gateway().Watch(
        prefix, storage::PrefixEnd(prefix), start,
        [&](const std::vector<storage::WatchEvent>& events, int64_t) {
          for (const auto& ev : events) {
            std::optional<json> before, after;
            if (ev.prev) {
              auto o = storage::Store::Decode(*ev.prev);
              if (o.ok()) {
                before = *o;
                API::Present(rt, *before);
              }
            }
            if (!ev.deleted) {
              auto o = storage::Store::Decode(ev.kv);
              if (!o.ok()) continue;
              after = *o;
              API::Present(rt, *after);
            }
            bool was = before && sel.Matches(*before);
            bool is = after && sel.Matches(*after);
            bool ok = true;
            if (ev.deleted) {
              if (was) {
                (*before)["metadata"]["resourceVersion"] = std::to_string(ev.kv.modRevision);
                ok = send("DELETED", *before);
              }
            } else if (is && !was) {
              ok = send("ADDED", *after);
            } else if (is && was) {
              ok = send("MODIFIED", *after);
            } else if (was && !is) {
              ok = send("DELETED", *after);
            }
            if (!ok) return false;
          }
          return true;
        },
        [&] { return !w.Alive() || std::chrono::steady_clock::now() >= deadline; });
    if (err && err.Text().find("compacted") != std::string::npos) {
      json status = {{"kind", "Status"}, {"apiVersion", "v1"}, {"metadata", json::object()}, {"status", "Failure"},
                     {"message", "too old resource version"}, {"reason", "Expired"}, {"code", 410}};
      w.Write(json{{"type", "ERROR"}, {"object", status}}.dump() + "\n");
    }
  };
  return resp;
}

}  // namespace kubeapi::server
