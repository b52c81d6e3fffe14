/*
 * Keeps one ConfigMap in memory on a background thread started by Run. Each round of loop lists
 * the map to get a fresh copy and a resource version, then watches from that version until the
 * resync period ends or a watch fails, and then lists again. Get serves readers from the copy
 * under the mutex, while the stop flag, the condition variable and the watch context let Stop end
 * a sleep or a running watch.
 */
#include "portreeve/kube/informer.h"

#include <algorithm>

#include <fmt/format.h>

#include "portreeve/util/log.h"
#include "portreeve/util/url.h"

namespace portreeve::kube {
namespace {

// Reads leniently: a missing or non-string metadata field becomes an empty string, and data
// entries that aren't strings are dropped. Nothing is returned only when the object or its
// metadata isn't a JSON object.
std::optional<ConfigMap> fromJson(const Json& obj) {
  if (!obj.is_object()) return std::nullopt;
  ConfigMap m;
  const Json meta = obj.value("metadata", Json::object());
  if (!meta.is_object()) return std::nullopt;
  auto str = [](const Json& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  m.Namespace = str(meta, "namespace");
  m.Name = str(meta, "name");
  m.ResourceVersion = str(meta, "resourceVersion");
  if (auto it = obj.find("data"); it != obj.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      if (v.is_string()) m.Data[k] = v.get<std::string>();
    }
  }
  return m;
}

}  // namespace

ConfigMapInformer::ConfigMapInformer(std::shared_ptr<Client> client, std::string ns, std::string name,
                                     std::chrono::seconds resync)
    : client_(std::move(client)), ns_(std::move(ns)), name_(std::move(name)), resync_(resync) {}

// Joins the task before the members it uses are destroyed.
ConfigMapInformer::~ConfigMapInformer() { Stop(); }

void ConfigMapInformer::Run() {
  // A second call while the task exists does nothing. After Stop, a new task would return at once,
  // because stop_ is not reset.
  if (task_.joinable()) return;
  task_ = std::thread([this] { loop(); });
}

void ConfigMapInformer::Stop() {
  {
    // Setting the flag under the mutex keeps sleepUnlessStopped from missing the notification
    // between testing the flag and going to sleep.
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  watchCtx_.cancel();
  cv_.notify_all();
  // A list request is not tied to watchCtx_, so the join can wait for one in progress to finish.
  if (task_.joinable()) task_.join();
}

std::optional<ConfigMap> ConfigMapInformer::Get(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (copy_ && copy_->Name == name) return copy_;
  return std::nullopt;
}

void ConfigMapInformer::store(std::optional<ConfigMap> m) {
  std::lock_guard<std::mutex> lock(mu_);
  copy_ = std::move(m);
}

bool ConfigMapInformer::sleepUnlessStopped(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  // wait_for returns the predicate's value, so the result is true after the full delay and false
  // as soon as a stop is requested.
  return !cv_.wait_for(lock, d, [this] { return stop_.load(); });
}

support::Error ConfigMapInformer::listOnce(std::string& rv) {
  auto list = client_->Get(fmt::format("/api/v1/namespaces/{}/configmaps?fieldSelector={}", util::PathEscape(ns_),
                                       util::QueryEscape("metadata.name=" + name_)));
  if (!list.ok()) return list.error();
  std::optional<ConfigMap> found;
  if (auto it = list->find("items"); it != list->end() && it->is_array()) {
    for (const auto& item : *it) {
      auto m = fromJson(item);
      if (m && m->Name == name_) found = m;
    }
  }
  // Stores even when nothing was found: an empty list clears the copy, which is how a deletion
  // missed between watches is noticed.
  store(found);
  rv = list->value("metadata", Json::object()).value("resourceVersion", std::string());
  // Set after the store, so a caller that sees HasSynced return true also finds the listed state
  // in Get.
  synced_ = true;
  return {};
}

support::Error ConfigMapInformer::watchFrom(std::string& rv, std::chrono::steady_clock::time_point until) {
  // Whole seconds, cut down and raised to at least 1 in the request: with 179.3 s left the server
  // is asked to end the watch after 179 s.
  auto left = std::chrono::duration_cast<std::chrono::seconds>(until - std::chrono::steady_clock::now()).count();
  std::string path = fmt::format("/api/v1/namespaces/{}/configmaps?allowWatchBookmarks=true&fieldSelector={}"
                                 "&resourceVersion={}&timeoutSeconds={}&watch=true",
                                 util::PathEscape(ns_), util::QueryEscape("metadata.name=" + name_),
                                 util::QueryEscape(rv), std::max<long long>(1, left));
  support::Error evErr;
  auto err = client_->Watch(
      path,
      [&](const Json& ev) {
        std::string type = ev.value("type", std::string());
        const Json obj = ev.value("object", Json::object());
        if (type == "ERROR") {
          // Carries the server's message out of the callback, so that loop sees a failure and
          // lists again, for example when the resource version has expired.
          evErr = support::Error::New(fmt::format("watch error: {}", obj.value("message", std::string("unknown"))));
          return false;
        }
        auto m = fromJson(obj);
        if (!m) return true;
        if (type == "ADDED" || type == "MODIFIED") store(m);
        else if (type == "DELETED") store(std::nullopt);
        // Bookmark events reach this line without touching the copy; they only move rv forward, so
        // the next watch resumes from a recent version.
        if (!m->ResourceVersion.empty()) rv = m->ResourceVersion;
        return true;
      },
      watchCtx_.ctx);
  return err ? err : evErr;
}

void ConfigMapInformer::loop() {
  auto backoff = std::chrono::milliseconds(1000);
  while (!stop_) {
    std::string rv;
    if (auto err = listOnce(rv)) {
      PR_LOG("failed to list configmap {}/{}: {}", ns_, name_, err.Text());
      if (!sleepUnlessStopped(backoff)) return;
      // Successive failures wait 1, 2, 4, 8, 16 and then 30 seconds; one successful list resets
      // the delay.
      backoff = std::min(backoff * 2, std::chrono::milliseconds(30000));
      continue;
    }
    backoff = std::chrono::milliseconds(1000);
    auto until = std::chrono::steady_clock::now() + resync_;
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      auto began = std::chrono::steady_clock::now();
      // A watch that ends without an error is reopened from the updated rv, without a new list.
      auto err = watchFrom(rv, until);
      if (!err && std::chrono::steady_clock::now() - began < std::chrono::seconds(1)) {
        // a server that ends watches at once must not make this a busy loop
        if (!sleepUnlessStopped(std::chrono::milliseconds(1000))) return;
      }
      if (err) {
        if (!stop_) PR_LOG("watch of configmap {}/{} ended: {}", ns_, name_, err.Text());
        if (!sleepUnlessStopped(std::chrono::milliseconds(1000))) return;
        break;  // list again
      }
    }
  }
}

}  // namespace portreeve::kube
