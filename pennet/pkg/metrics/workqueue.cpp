/*
 * Hands keys to workers so that one key is not with two of them at once. dirty_ holds the keys
 * that need work, processing_ those handed out and queue_ those ready for Get. A worker must call
 * Done for each key it got, or later adds of that key stay in dirty_ and are not queued.
 */
#include "pennet/pkg/metrics/workqueue.h"

#include <atomic>

namespace pennet::metrics::workqueue {

namespace {
std::atomic<MetricsProvider*> provider{nullptr};
}

bool SetProvider(MetricsProvider* p) {
  MetricsProvider* none = nullptr;
  return provider.compare_exchange_strong(none, p);
}

MetricsProvider* Provider() { return provider.load(); }

// Metrics are looked up once, here: a provider set later does not reach this queue, and pointers
// left null are tested before each use.
Queue::Queue(std::string name) : name_(std::move(name)) {
  MetricsProvider* p = Provider();
  if (!p || name_.empty()) return;
  depth_ = &p->NewDepthMetric(name_);
  adds_ = &p->NewAddsMetric(name_);
  latency_ = &p->NewLatencyMetric(name_);
  workDuration_ = &p->NewWorkDurationMetric(name_);
  unfinished_ = &p->NewUnfinishedWorkSecondsMetric(name_);
  longest_ = &p->NewLongestRunningProcessorSecondsMetric(name_);
  retries_ = &p->NewRetriesMetric(name_);
}

void Queue::Add(const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  if (shutDown_ || dirty_.count(key)) return;
  if (adds_) adds_->Inc();
  dirty_.insert(key);
  // Also noted for a key still being processed, so its latency includes the wait for Done.
  addTimes_.emplace(key, Clock::now());
  if (processing_.count(key)) return;
  queue_.push_back(key);
  if (depth_) depth_->Inc();
  cv_.notify_one();
}

void Queue::AddRetry(const std::string& key) {
  if (retries_) retries_->Inc();
  Add(key);
}

std::optional<std::string> Queue::Get(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(mu_);
  // Keys queued before ShutDown are still handed out; after it, nullopt comes once queue_ is
  // empty.
  if (!cv_.wait_for(g, timeout, [&] { return !queue_.empty() || shutDown_; }) || queue_.empty()) return std::nullopt;
  std::string key = queue_.front();
  queue_.pop_front();
  if (depth_) depth_->Dec();
  auto now = Clock::now();
  if (auto it = addTimes_.find(key); it != addTimes_.end()) {
    if (latency_) latency_->Observe(std::chrono::duration<double>(now - it->second).count());
    addTimes_.erase(it);
  }
  startTimes_[key] = now;
  processing_.insert(key);
  // From here on an Add of this key counts as new work, which Done will queue.
  dirty_.erase(key);
  return key;
}

void Queue::Done(const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  if (auto it = startTimes_.find(key); it != startTimes_.end()) {
    if (workDuration_) workDuration_->Observe(std::chrono::duration<double>(Clock::now() - it->second).count());
    startTimes_.erase(it);
  }
  processing_.erase(key);
  if (dirty_.count(key)) {
    queue_.push_back(key);
    if (depth_) depth_->Inc();
    cv_.notify_one();
  }
}

std::size_t Queue::Len() const {
  std::lock_guard<std::mutex> g(mu_);
  return queue_.size();
}

void Queue::ShutDown() {
  std::lock_guard<std::mutex> g(mu_);
  shutDown_ = true;
  cv_.notify_all();
}

void Queue::UpdateUnfinishedWork() {
  std::lock_guard<std::mutex> g(mu_);
  auto now = Clock::now();
  double total = 0, longest = 0;
  // Keys running for 2 s and 5 s give a total of 7 and a longest of 5; with none running both
  // gauges go to 0.
  for (const auto& [key, start] : startTimes_) {
    double s = std::chrono::duration<double>(now - start).count();
    total += s;
    longest = std::max(longest, s);
  }
  if (unfinished_) unfinished_->Set(total);
  if (longest_) longest_->Set(longest);
}

}  // namespace pennet::metrics::workqueue
