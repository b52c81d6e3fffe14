/*
 * Connects handlers written against Request and Response to the HTTP engine in support::http. For
 * a request the engine calls serve, which reduces the target to an escaped path and a raw query,
 * wraps the engine's response in engineResponse, awaits the handler and then flushes what was held
 * back. Router::Serve does the work of such a handler: it checks the path's form and then tries
 * the routes in the order Handle added them. Handle takes no lock, so routes have to be in place
 * before requests arrive.
 */
#include "quillmere/pkg/manager/httpd.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "support/http/server.h"
#include "support/log.h"
#include "support/url.h"

namespace quillmere::manager::httpd {

namespace shttp = support::http;

namespace {

// The API has a few clients at a time (the deployer, one agent per node): two loop threads.
constexpr size_t kLoopThreads = 2;

// The ResponseWriter side of an answer is held back and sent when the handler ends (or before
// the first streamed bytes); the manager's answers that go this way are small.
class engineResponse : public Response {
 public:
  explicit engineResponse(shttp::Response& r) : r_(r) {}
  void SetHeader(std::string_view name, std::string_view value) override {
    if (!r_.HeaderSent()) r_.Header().Set(std::string(name), std::string(value));
  }
  void WriteHeader(int status) override { r_.WriteHeader(status); }
  support::Error Write(std::string_view data) override {
    // Status 0 means that none was set yet, so a first write without WriteHeader implies 200.
    if (r_.Status() == 0) r_.WriteHeader(200);
    held_.append(data);
    return {};
  }
  asio::awaitable<support::Error> Stream(std::string_view data) override {
    // Held bytes go out first, so a handler that mixes Write and Stream keeps its order.
    if (auto err = co_await flush()) co_return err;
    co_return co_await r_.Write(data);
  }
  asio::awaitable<support::Error> flush() {
    if (held_.empty()) co_return support::Error();
    std::string pending;
    // Swapping empties held_ before the coroutine suspends, so a later flush cannot send the same
    // bytes again.
    pending.swap(held_);
    co_return co_await r_.Write(pending);
  }

 private:
  shttp::Response& r_;
  std::string held_;
};

void writeBadRequest(shttp::Response& resp) {
  resp.Header().Set("Content-Type", "text/plain; charset=utf-8");
  resp.Header().Set("Connection", "close");
  resp.WriteHeader(400);
}

asio::awaitable<void> serve(const Handler& handler, shttp::Request& er, shttp::Response& resp) {
  Request req;
  req.method = std::string(er.Method());
  req.target = std::string(er.Target());
  std::string_view target = req.target;
  if (target.starts_with("http://") || target.starts_with("https://")) {
    auto slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  std::string_view rawPath = target;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    rawPath = target.substr(0, q);
    req.rawQuery = std::string(target.substr(q + 1));
  }
  auto escaped = EscapedPath(rawPath);
  if (!escaped.ok()) {
    writeBadRequest(resp);
    (void)co_await resp.Write("400 Bad Request");
    co_return;
  }
  req.path = *escaped;
  // This closure and the next refer to er, so a handler must not keep them beyond the request.
  req.header = [&er](std::string_view name) { return std::string(er.Header().Get(name)); };
  req.readBody = [&er](char* buf, size_t n) -> asio::awaitable<support::Result<size_t>> {
    auto got = co_await er.Read(buf, n);
    if (got.ok()) co_return got;
    // Only these two client faults get a BodyError here; other read errors pass through unchanged,
    // so a handler can tell them apart.
    if (er.BodyTooLarge()) co_return support::Error::WithPayload(got.error().Text(), BodyError{413});
    if (er.BodyMalformed()) co_return support::Error::WithPayload(got.error().Text(), BodyError{400});
    co_return got;
  };
  engineResponse w(resp);
  co_await handler(w, req);
  (void)co_await w.flush();
}

}  // namespace

support::Error ListenAndServe(unsigned short port, Handler handler, ServerOptions opts) {
  return Serve("tcp", fmt::format(":{}", port), std::move(handler), opts);
}

support::Error Serve(std::string_view network, std::string_view address, Handler handler, ServerOptions opts) {
  shttp::ServerOptions so;
  so.maxHeaderBytes = opts.maxHeaderBytes;
  so.maxBodyBytes = opts.maxBodyBytes;
  so.readTimeout = opts.readTimeout;
  so.writeTimeout = opts.writeTimeout;
  so.errorLog = [](std::string_view line) { support::log::Std().Error(line); };
  // serve takes the handler by reference and may stay suspended for long, so the handler needs an
  // owner that outlives the requests: the copy of h in the server's callback.
  auto h = std::make_shared<Handler>(std::move(handler));
  // The API serves until the process ends: the server is never destroyed.
  auto* server = new shttp::Server([h](shttp::Request& req, shttp::Response& resp) { return serve(*h, req, resp); }, so,
                                   std::make_shared<shttp::Loop>(kLoopThreads));
  auto l = server->Listen(network, address);
  if (!l.ok()) {
    delete server;
    return l.error();
  }
  server->Start(*l);
  // Kept reachable from here, so leak checkers see a server that lives for the process, not a leak.
  static std::mutex liveMu;
  static auto* live = new std::vector<shttp::Server*>();
  std::lock_guard lock(liveMu);
  live->push_back(server);
  return {};
}

support::Result<std::string> EscapedPath(std::string_view raw) {
  auto decoded = support::Unescape(raw, support::Escaping::Path);
  if (!decoded.ok()) return decoded.error();
  // The raw form is preferred because decoding loses information: a decoded %2F looks like a
  // separator slash and could change how the path splits into segments.
  if (support::ValidEncoded(raw, support::Escaping::Path)) return std::string(raw);
  return support::Escape(*decoded, support::Escaping::Path);
}

void Router::Handle(std::string method, std::string pattern, Handler h) {
  Route r{std::move(method), {}, std::move(h)};
  std::string_view rest = pattern;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  for (;;) {
    auto slash = rest.find('/');
    // "/nodes/{nodeName}" is stored as "nodes" and "{nodeName}"; "/" gives one empty segment.
    r.segments.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  routes_.push_back(std::move(r));
}

// Walks path and template side by side and writes *vars only on a full match. "/nodes/n1" against
// "/nodes/{nodeName}" gives nodeName = "n1".
bool Router::match(const Route& route, std::string_view path, std::map<std::string, std::string>* vars) {
  if (!path.starts_with('/')) return false;
  path.remove_prefix(1);
  std::map<std::string, std::string> found;
  for (size_t i = 0; i < route.segments.size(); i++) {
    auto slash = path.find('/');
    bool last = i + 1 == route.segments.size();
    // Path and template must run out of segments together: against "/nodes/{nodeName}", "/nodes"
    // is too short and "/nodes/n1/x" too long.
    if (last != (slash == std::string_view::npos)) return false;
    std::string_view seg = path.substr(0, slash);
    const std::string& want = route.segments[i];
    if (want.size() > 2 && want.front() == '{' && want.back() == '}') {
      if (seg.empty()) return false;
      found[want.substr(1, want.size() - 2)] = std::string(seg);
    } else if (seg != want) {
      return false;
    }
    if (!last) path.remove_prefix(slash + 1);
  }
  *vars = std::move(found);
  return true;
}

asio::awaitable<void> Router::Serve(Response& w, Request& r) const {
  std::string clean = support::CleanRequestPath(r.path);
  // Routes are tried only for clean paths. The query is carried into the redirect so that the
  // repeated request keeps its parameters.
  if (clean != r.path) {
    w.SetHeader("Location", r.rawQuery.empty() ? clean : clean + "?" + r.rawQuery);
    w.WriteHeader(301);
    co_return;
  }
  bool pathMatched = false;
  for (const auto& route : routes_) {
    std::map<std::string, std::string> vars;
    if (!match(route, r.path, &vars)) continue;
    if (route.method != r.method) {
      // The search goes on, since a later route may have the same path with the right method; 405
      // is answered only after all routes were tried.
      pathMatched = true;
      continue;
    }
    r.vars = std::move(vars);
    co_await route.handler(w, r);
    co_return;
  }
  if (pathMatched) {
    w.WriteHeader(405);
    co_return;
  }
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  (void)w.Write("404 page not found\n");
}


}  // namespace quillmere::manager::httpd
