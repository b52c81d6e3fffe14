// The work-queue facility: named FIFO queues of keys that report their depth, adds, queue and
// work durations, unfinished work, longest running processor and retries to the process-wide
// metrics provider. The facility keeps the first provider offered in a process; queues made before
// any provider, or without a name, report nowhere.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace pennet::metrics::workqueue {

struct GaugeMetric {
  virtual ~GaugeMetric() = default;
  virtual void Inc() = 0;
  virtual void Dec() = 0;
};
struct SettableGaugeMetric {
  virtual ~SettableGaugeMetric() = default;
  virtual void Set(double v) = 0;
};
struct CounterMetric {
  virtual ~CounterMetric() = default;
  virtual void Inc() = 0;
};
struct HistogramMetric {
  virtual ~HistogramMetric() = default;
  virtual void Observe(double v) = 0;
};

// Each operation returns the metric of one queue; the provider owns what it returns.
class MetricsProvider {
 public:
  virtual ~MetricsProvider() = default;
  virtual GaugeMetric& NewDepthMetric(const std::string& name) = 0;
  virtual CounterMetric& NewAddsMetric(const std::string& name) = 0;
  virtual HistogramMetric& NewLatencyMetric(const std::string& name) = 0;
  virtual HistogramMetric& NewWorkDurationMetric(const std::string& name) = 0;
  virtual SettableGaugeMetric& NewUnfinishedWorkSecondsMetric(const std::string& name) = 0;
  virtual SettableGaugeMetric& NewLongestRunningProcessorSecondsMetric(const std::string& name) = 0;
  virtual CounterMetric& NewRetriesMetric(const std::string& name) = 0;
};

// Offers a process-wide provider; only the first offer is kept. Returns whether this one was.
bool SetProvider(MetricsProvider* p);
MetricsProvider* Provider();

// A queue of keys: a key added while queued is not queued twice, and one added while being
// processed is queued again when Done is called for it.
class Queue {
 public:
  explicit Queue(std::string name);
  void Add(const std::string& key);
  // Counts a retry, then adds the key.
  void AddRetry(const std::string& key);
  // The next key, waiting at most timeout; nullopt on time-out or after ShutDown.
  std::optional<std::string> Get(std::chrono::milliseconds timeout);
  void Done(const std::string& key);
  std::size_t Len() const;
  void ShutDown();
  // Publishes the unfinished-work and longest-running gauges (the facility does this periodically).
  void UpdateUnfinishedWork();

 private:
  using Clock = std::chrono::steady_clock;
  std::string name_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::set<std::string> dirty_, processing_;
  std::map<std::string, Clock::time_point> addTimes_, startTimes_;
  bool shutDown_ = false;
  GaugeMetric* depth_ = nullptr;
  CounterMetric* adds_ = nullptr;
  HistogramMetric* latency_ = nullptr;
  HistogramMetric* workDuration_ = nullptr;
  SettableGaugeMetric* unfinished_ = nullptr;
  SettableGaugeMetric* longest_ = nullptr;
  CounterMetric* retries_ = nullptr;
};

}  // namespace pennet::metrics::workqueue
