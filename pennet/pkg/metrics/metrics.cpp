/*
 * Holds the process's collectors and connects them to the work-queue facility. Each collector is
 * created on the first call of its function. The provider picks a collector's child by queue name
 * and wraps it in an adapter that forwards to it. Init reads the environment once and, if enabled,
 * registers the collectors before it offers the provider.
 */
#include "pennet/pkg/metrics/metrics.h"

#include <cstdlib>
#include <mutex>

namespace pennet::metrics {

namespace {

// WithLabelValues takes bare values, so callers must pass them in this order and number.
const std::vector<std::string> kHandlerLabels{"controller_name", "handler_name", "has_error"};
const std::vector<std::string> kName{"name"};

// Adapters from the collectors' children to the metric kinds of the work-queue facility; one per
// child, made on first use and kept for the process.

struct GaugeAdapter : workqueue::GaugeMetric, workqueue::SettableGaugeMetric {
  // One adapter type serves both gauge interfaces: depth uses Inc and Dec, the two running-time
  // gauges use Set. It keeps only a reference, so the child must outlive it.
  explicit GaugeAdapter(Gauge& g) : g(g) {}
  void Inc() override { g.Inc(); }
  void Dec() override { g.Dec(); }
  void Set(double v) override { g.Set(v); }
  Gauge& g;
};
struct CounterAdapter : workqueue::CounterMetric {
  explicit CounterAdapter(Counter& c) : c(c) {}
  void Inc() override { c.Inc(); }
  Counter& c;
};
struct HistogramAdapter : workqueue::HistogramMetric {
  explicit HistogramAdapter(Histogram& h) : h(h) {}
  void Observe(double v) override { h.Observe(v); }
  Histogram& h;
};

// Each pair of adapter and child type has its own map, keyed by the child's address. As long as a
// label set leads to the same child, repeated calls return the same adapter. Entries are never
// removed, so the returned reference stays valid while the process runs.
template <class A, class Child>
A& adapterFor(Child& child) {
  static std::mutex mu;
  static std::map<Child*, std::unique_ptr<A>> adapters;
  // The lock covers lookup and creation together, so two threads asking for a new child cannot
  // both build an adapter.
  std::lock_guard<std::mutex> g(mu);
  // The lookup inserts an empty pointer for an unknown child, which the next line fills.
  auto& a = adapters[&child];
  if (!a) a = std::make_unique<A>(child);
  return *a;
}

}  // namespace

// A local static is built on first use and exactly once even with several threads, which avoids
// depending on initialization order between source files.
CounterVec& TotalControllerExecutions() {
  static CounterVec v({"pennet_controller", "total_handler_execution", "Total count of handler executions"}, kHandlerLabels);
  return v;
}
GaugeVec& TotalCachedObjects() {
  static GaugeVec v({"pennet_controller", "total_cached_object", "Total count of cached objects"}, {"group", "version", "kind"});
  return v;
}
HistogramVec& ReconcileTime() {
  static HistogramVec v({"pennet_controller", "reconcile_time_seconds", "Histogram of the durations per reconciliation per controller"},
                        kHandlerLabels, DefBuckets());
  return v;
}
GaugeVec& WorkqueueDepth() {
  static GaugeVec v({"workqueue", "depth", "Current depth of workqueue"}, kName);
  return v;
}
CounterVec& WorkqueueAdds() {
  static CounterVec v({"workqueue", "adds_total", "Total number of adds handled by workqueue"}, kName);
  return v;
}
// Ten bounds starting at 1e-8 and multiplied by 10 each time: 10 ns, 100 ns and so on up to 10 s.
// Longer waits count only in the +Inf bucket.
HistogramVec& WorkqueueLatency() {
  static HistogramVec v({"workqueue", "queue_duration_seconds", "How long in seconds an item stays in workqueue before being requested"},
                        kName, ExponentialBuckets(10e-9, 10, 10));
  return v;
}
HistogramVec& WorkqueueWorkDuration() {
  static HistogramVec v({"workqueue", "work_duration_seconds", "How long in seconds processing an item from workqueue takes."}, kName,
                        ExponentialBuckets(10e-9, 10, 10));
  return v;
}
GaugeVec& WorkqueueUnfinishedWork() {
  static GaugeVec v({"workqueue", "unfinished_work_seconds",
                     "How many seconds of work has been done that is in progress and hasn't been observed by work_duration. "
                     "Large values indicate stuck threads. One can deduce the number of stuck threads by observing the rate at "
                     "which this increases."},
                    kName);
  return v;
}
GaugeVec& WorkqueueLongestRunningProcessor() {
  static GaugeVec v({"workqueue", "longest_running_processor_seconds",
                     "How many seconds has the longest running processor for workqueue been running."},
                    kName);
  return v;
}
CounterVec& WorkqueueRetries() {
  static CounterVec v({"workqueue", "retries_total", "Total number of retries handled by workqueue"}, kName);
  return v;
}

// Creates all ten on the first call. The pointers refer to statics, so a registry may keep them
// without owning them.
std::vector<Collector*> Collectors() {
  return {&TotalControllerExecutions(), &TotalCachedObjects(), &ReconcileTime(), &WorkqueueDepth(), &WorkqueueAdds(),
          &WorkqueueLatency(), &WorkqueueWorkDuration(), &WorkqueueUnfinishedWork(), &WorkqueueLongestRunningProcessor(),
          &WorkqueueRetries()};
}

// For the queue "test" this finds the child name="test" of the depth gauge and returns its
// adapter; the other operations differ only in collector and adapter type.
workqueue::GaugeMetric& workqueueMetricsProvider::NewDepthMetric(const std::string& name) {
  return adapterFor<GaugeAdapter>(WorkqueueDepth().WithLabelValues({name}));
}
workqueue::CounterMetric& workqueueMetricsProvider::NewAddsMetric(const std::string& name) {
  return adapterFor<CounterAdapter>(WorkqueueAdds().WithLabelValues({name}));
}
workqueue::HistogramMetric& workqueueMetricsProvider::NewLatencyMetric(const std::string& name) {
  return adapterFor<HistogramAdapter>(WorkqueueLatency().WithLabelValues({name}));
}
workqueue::HistogramMetric& workqueueMetricsProvider::NewWorkDurationMetric(const std::string& name) {
  return adapterFor<HistogramAdapter>(WorkqueueWorkDuration().WithLabelValues({name}));
}
workqueue::SettableGaugeMetric& workqueueMetricsProvider::NewUnfinishedWorkSecondsMetric(const std::string& name) {
  return adapterFor<GaugeAdapter>(WorkqueueUnfinishedWork().WithLabelValues({name}));
}
workqueue::SettableGaugeMetric& workqueueMetricsProvider::NewLongestRunningProcessorSecondsMetric(const std::string& name) {
  return adapterFor<GaugeAdapter>(WorkqueueLongestRunningProcessor().WithLabelValues({name}));
}
workqueue::CounterMetric& workqueueMetricsProvider::NewRetriesMetric(const std::string& name) {
  return adapterFor<CounterAdapter>(WorkqueueRetries().WithLabelValues({name}));
}

// The null test must come first, since a string_view cannot be built from a null pointer. The
// comparison is exact: "True" or "true " registers nothing.
bool initWith(const char* value, Registry& registry) {
  if (!value || std::string_view(value) != "true") return false;
  // A name already present in the registry ends the process, so this must run at most once per
  // registry.
  for (auto* c : Collectors()) registry.MustRegister(c);
  // Static because the facility is handed its address and uses it after this function returns.
  static workqueueMetricsProvider provider;
  // The answer to the offer is ignored, so the returned true speaks of registration only.
  workqueue::SetProvider(&provider);
  return true;
}

void Init() {
  // Later calls do nothing, even if the variable has changed; a second registration in the default
  // registry would end the process.
  static std::once_flag once;
  std::call_once(once, [] { initWith(std::getenv("PELLOW_PROMETHEUS_METRICS"), DefaultRegistry()); });
}

}  // namespace pennet::metrics
