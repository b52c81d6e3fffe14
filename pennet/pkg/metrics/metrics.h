// The metric collectors of controllers and their work queues. The ten collectors exist in every
// process; Init registers them in the default registry and makes them the work-queue facility's
// provider only when PELLOW_PROMETHEUS_METRICS is exactly "true".
#pragma once

#include <string>

#include "pennet/pkg/metrics/registry.h"
#include "pennet/pkg/metrics/workqueue.h"

namespace pennet::metrics {

CounterVec& TotalControllerExecutions();  // pennet_controller_total_handler_execution
GaugeVec& TotalCachedObjects();           // pennet_controller_total_cached_object
HistogramVec& ReconcileTime();            // pennet_controller_reconcile_time_seconds
GaugeVec& WorkqueueDepth();
CounterVec& WorkqueueAdds();
HistogramVec& WorkqueueLatency();
HistogramVec& WorkqueueWorkDuration();
GaugeVec& WorkqueueUnfinishedWork();
GaugeVec& WorkqueueLongestRunningProcessor();
CounterVec& WorkqueueRetries();

// The ten collectors in registration order.
std::vector<Collector*> Collectors();

// Feeds the work-queue collectors: each operation returns the child for the queue name.
class workqueueMetricsProvider : public workqueue::MetricsProvider {
 public:
  workqueue::GaugeMetric& NewDepthMetric(const std::string& name) override;
  workqueue::CounterMetric& NewAddsMetric(const std::string& name) override;
  workqueue::HistogramMetric& NewLatencyMetric(const std::string& name) override;
  workqueue::HistogramMetric& NewWorkDurationMetric(const std::string& name) override;
  workqueue::SettableGaugeMetric& NewUnfinishedWorkSecondsMetric(const std::string& name) override;
  workqueue::SettableGaugeMetric& NewLongestRunningProcessorSecondsMetric(const std::string& name) override;
  workqueue::CounterMetric& NewRetriesMetric(const std::string& name) override;
};

// Reads PELLOW_PROMETHEUS_METRICS once per process and acts on it.
void Init();
// What Init does for a given value: with exactly "true", registers the collectors in the registry
// and offers the provider. Returns whether it registered.
bool initWith(const char* value, Registry& registry);

}  // namespace pennet::metrics
