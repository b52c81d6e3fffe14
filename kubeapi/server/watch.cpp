#include <algorithm>
#include <chrono>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kubeapi/server/api.h"
#include "kubeapi/server/input.h"
#include "kubeapi/server/status.h"
#include "kubeapi/storage/broadcaster.h"
#include "kubeapi/tables/tables.h"

// GCC 12 takes the sized delete of Asio's coroutine frames for a mismatch with their allocation
// when a coroutine's frame allocation is inlined; it is not one.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kubeapi::server {

namespace net = boost::asio;
using nlohmann::json;
using registry::ResourceType;
using storage::Subscription;

namespace {

constexpr int kDefaultWatchSeconds = 1800;
// How often a quiet watch checks that its client is still there.
constexpr auto kAliveCheck = std::chrono::seconds(1);

struct WatchParams {
  ResourceType rt;
  std::string ns;
  Selection sel;
  int64_t start = 0;
  bool initial = false;
  int timeout = kDefaultWatchSeconds;
  bool table = false;
  tables::IncludeObject include = tables::IncludeObject::Metadata;
};

// What wakes a waiting watch: a timer the feed's news cancels. Shared with the news so that news
// arriving after the watch has ended finds nothing to touch.
struct Waker {
  explicit Waker(net::any_io_executor ex) : timer(ex) {}
  net::steady_timer timer;
  bool active = true;
  Stream* stream = nullptr;
  Subscription* sub = nullptr;
};

// One line of the watch answer.
std::string eventLine(const ResourceType& rt, const WatchParams& p, const char* type, const json& obj) {
  json event = {{"type", type}};
  if (p.table) {
    event["object"] = tables::ToTable(rt, {obj}, p.include, obj["metadata"].value("resourceVersion", ""));
  } else {
    event["object"] = obj;
  }
  return event.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string expiredLine() {
  json status = {{"kind", "Status"}, {"apiVersion", "v1"}, {"metadata", json::object()}, {"status", "Failure"},
                 {"message", "too old resource version"}, {"reason", "Expired"}, {"code", 410}};
  return json{{"type", "ERROR"}, {"object", status}}.dump() + "\n";
}

// Owns the line while it is written.
net::awaitable<bool> sendLine(Stream& s, std::string line) { co_return co_await s.Write(line); }

net::awaitable<void> watchStream(Stream& s, API& api, WatchParams p) {
  const ResourceType& rt = p.rt;
  // Objects are converted to the watched version, for each client, before the selection sees them.
  auto send = [&](const char* type, const json& obj) {
    std::string line = eventLine(rt, p, type, obj);
    return sendLine(s, std::move(line));
  };
  if (!co_await s.Begin()) co_return;
  std::string prefix = API::StoragePrefix(rt, p.ns);
  int64_t start = p.start;
  if (p.initial) {
    std::optional<support::Result<storage::ListResult>> listed;
    co_await s.Pool().Run([&] { listed.emplace(api.store().List(prefix)); });
    auto& items = *listed;
    if (!items.ok()) co_return;
    for (auto& obj : items->items) {
      API::Present(rt, obj);
      if (p.sel.Matches(obj) && !co_await send("ADDED", obj)) co_return;
    }
    start = items->revision + 1;
  }

  auto ex = co_await net::this_coro::executor;
  auto waker = std::make_shared<Waker>(ex);
  // Every watch of the resource shares one stream, whatever its namespace or version.
  waker->stream = &s;
  auto sub = api.watches().Subscribe(API::StoragePrefix(rt, ""), start, [waker, ex] {
    net::post(ex, [waker] {
      if (!waker->active) return;
      waker->timer.cancel();
      // A client too slow to keep up may be stuck in a write: it is closed at once.
      if (waker->sub && waker->sub->Ending() == Subscription::End::TooSlow) waker->stream->Abort();
    });
  });
  waker->sub = sub.get();
  struct Leave {
    std::shared_ptr<Waker>& w;
    ~Leave() { w->active = false; }
  } leave{waker};

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(p.timeout);
  for (;;) {
    Subscription::Batch batch = sub->Take();
    for (const auto& c : batch.changes) {
      if (c->key.compare(0, prefix.size(), prefix) != 0) continue;
      std::optional<json> before = c->before, after = c->after;
      if (before) API::Present(rt, *before);
      if (after) API::Present(rt, *after);
      bool was = before && p.sel.Matches(*before);
      bool is = after && p.sel.Matches(*after);
      bool ok = true;
      if (c->deleted) {
        if (was) {
          (*before)["metadata"]["resourceVersion"] = std::to_string(c->revision);
          ok = co_await send("DELETED", *before);
        }
      } else if (is && !was) {
        ok = co_await send("ADDED", *after);
      } else if (is && was) {
        ok = co_await send("MODIFIED", *after);
      } else if (was && !is) {
        ok = co_await send("DELETED", *after);
      }
      if (!ok) co_return;
    }
    if (batch.end == Subscription::End::Expired) {
      std::string line = expiredLine();
      co_await s.Write(line);
      co_return;
    }
    if (batch.end == Subscription::End::TooSlow) {
      // The client could not keep up: it is closed, and lists again.
      s.Abort();
      co_return;
    }
    if (batch.end != Subscription::End::None) co_return;
    if (!batch.changes.empty()) continue;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline || !s.Alive()) co_return;
    waker->timer.expires_at(std::min(deadline, now + kAliveCheck));
    boost::system::error_code ec;
    co_await waker->timer.async_wait(net::redirect_error(net::use_awaitable, ec));
  }
}

}  // namespace

Response Watch(API& api, const Request& r, const ResourceType& rt, const std::string& ns, const Selection& sel) {
  WatchParams p{rt, ns, sel};
  auto rv = QueryResourceVersion(r);
  if (!rv.ok()) return BadRequest(rv.error().Text());
  // A resource version names the last change seen: the watch starts after it. Versions stop
  // one short of the largest revision, so the next one is still a revision.
  p.initial = *rv == 0;
  p.start = p.initial ? 0 : *rv + 1;
  auto seconds = QueryCount(r, "timeoutSeconds", kDefaultWatchSeconds);
  if (!seconds.ok()) return BadRequest(seconds.error().Text());
  p.timeout = static_cast<int>(std::min<int64_t>(*seconds, kDefaultWatchSeconds));
  p.table = WantsTable(r);
  std::string inc = r.Query("includeObject", "Metadata");
  p.include = inc == "Object" ? tables::IncludeObject::Object : inc == "None" ? tables::IncludeObject::None : tables::IncludeObject::Metadata;

  Response resp;
  resp.contentType = "application/json";
  resp.stream = [&api, p = std::move(p)](Stream& s) { return watchStream(s, api, p); };
  return resp;
}

}  // namespace kubeapi::server
