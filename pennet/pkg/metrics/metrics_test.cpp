/*
 * Checks when the collectors get registered, what a work queue reports through them and the exact
 * exposition text. The collectors and the provider are shared by the whole process, while most
 * tests use a registry of their own. The first test expects no provider yet, so it has to run
 * before the one that installs it. Cases that end the process or call Init run in child processes.
 */
#include "pennet/pkg/metrics/metrics.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace pennet::metrics {
namespace {

TEST(MetricsTest, OnlyExactlyTrueRegisters) {
  // The cast gives the list one element type; a bare nullptr among string literals would not
  // compile.
  for (const char* v : {static_cast<const char*>(nullptr), "", "TRUE", "True", " true", "true ", "1", "yes"}) {
    Registry r;
    EXPECT_FALSE(initWith(v, r)) << (v ? v : "unset");
    EXPECT_EQ(r.Gather(), "");
    EXPECT_FALSE(r.Registered("workqueue_depth"));
  }
  // Holds only while no earlier test in this process has offered a provider.
  EXPECT_EQ(workqueue::Provider(), nullptr);
}

TEST(MetricsTest, TrueRegistersAndFeedsWorkQueues) {
  Registry r;
  ASSERT_TRUE(initWith("true", r));
  for (const char* name : {"pennet_controller_total_handler_execution", "pennet_controller_total_cached_object",
                           "pennet_controller_reconcile_time_seconds", "workqueue_depth", "workqueue_adds_total",
                           "workqueue_queue_duration_seconds", "workqueue_work_duration_seconds",
                           "workqueue_unfinished_work_seconds", "workqueue_longest_running_processor_seconds",
                           "workqueue_retries_total"}) {
    EXPECT_TRUE(r.Registered(name)) << name;
  }
  ASSERT_NE(workqueue::Provider(), nullptr);

  // The queue is made after initWith, when the provider is in place.
  workqueue::Queue q("test");
  q.Add("a");
  q.Add("a");  // already queued: counted as an add, not queued twice
  q.Add("b");
  // Takes a and leaves b queued; the timeout keeps a broken queue from blocking the test.
  auto key = q.Get(std::chrono::milliseconds(100));
  ASSERT_EQ(key, "a");
  q.AddRetry("a");  // while processing: queued again at Done
  // Called while a is still being processed, so there is running work to measure.
  q.UpdateUnfinishedWork();
  q.Done("a");
  // b never left the queue and a came back at Done, so the depth is 2. The adds total is 3, from
  // a, a and b; the retry is counted in its own metric.
  EXPECT_EQ(q.Len(), 2u);

  std::string text = r.Gather();
  EXPECT_NE(text.find("# HELP workqueue_depth Current depth of workqueue\n# TYPE workqueue_depth gauge\n"
                      "workqueue_depth{name=\"test\"} 2\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("workqueue_adds_total{name=\"test\"} 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("workqueue_retries_total{name=\"test\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("# HELP workqueue_unfinished_work_seconds How many seconds of work has been done that is in progress "
                      "and hasn't been observed by work_duration. Large values indicate stuck threads. One can deduce the "
                      "number of stuck threads by observing the rate at which this increases.\n"),
            std::string::npos);
  EXPECT_NE(text.find("# TYPE workqueue_queue_duration_seconds histogram\n"
                      "workqueue_queue_duration_seconds_bucket{name=\"test\",le=\"1e-08\"} "),
            std::string::npos)
      << text;
  // Bounds are multiplied up from 1e-08 as the metrics library does, so two of them carry the
  // float's rounding.
  for (const char* le : {"1e-08", "1e-07", "1e-06", "9.999999999999999e-06", "9.999999999999999e-05", "0.001", "0.01",
                         "0.1", "1", "10", "+Inf"}) {
    // The closing quote and brace belong to the search text, so the bound 1 cannot match 10.
    EXPECT_NE(text.find(std::string("workqueue_work_duration_seconds_bucket{name=\"test\",le=\"") + le + "\"}"),
              std::string::npos)
        << le;
  }
  // Only a was finished, so one duration was observed.
  EXPECT_NE(text.find("workqueue_work_duration_seconds_count{name=\"test\"} 1\n"), std::string::npos);
  EXPECT_EQ(text.find("pennet_controller"), std::string::npos);  // controller families have no children

  // A registry refuses a second collector under the same name, and that ends the process.
  EXPECT_EXIT(initWith("true", r), testing::ExitedWithCode(1), "duplicate metrics collector registration");
}

TEST(MetricsTest, ProviderChildrenPerQueueName) {
  workqueueMetricsProvider p;
  // Addresses are compared: the same queue name must give the same adapter, and another name a
  // different one.
  EXPECT_EQ(&p.NewDepthMetric("x"), &p.NewDepthMetric("x"));
  EXPECT_NE(&p.NewDepthMetric("x"), &p.NewDepthMetric("y"));
  EXPECT_EQ(&p.NewRetriesMetric("x"), &p.NewRetriesMetric("x"));
  EXPECT_EQ(ReconcileTime().Buckets(), DefBuckets());
  workqueue::MetricsProvider* other = &p;
  // Passes whether or not a provider was set before: a refused offer is fine, but an accepted one
  // must then be the current provider.
  EXPECT_FALSE(workqueue::SetProvider(other) && workqueue::Provider() != other);  // only the first offer is kept
  EXPECT_EXIT(WorkqueueDepth().WithLabelValues({"a", "b"}), testing::ExitedWithCode(1), "inconsistent label cardinality");
}

// Init reads the process environment once; each case runs in a child process of its own.
TEST(MetricsTest, InitReadsTheEnvironment) {
  // Never returns. Exit code 0 means registered and provided, 3 means not; 3 differs from the 1
  // used for registry failures, so a crash there is not taken for "disabled".
  auto run = [](const char* value) {
    if (value) {
      ::setenv("PELLOW_PROMETHEUS_METRICS", value, 1);
    } else {
      ::unsetenv("PELLOW_PROMETHEUS_METRICS");
    }
    Init();
    Init();  // a second call changes nothing
    std::exit(DefaultRegistry().Registered("workqueue_retries_total") && workqueue::Provider() ? 0 : 3);
  };
  // No test calls Init in the parent process, so each child starts with the once flag unused.
  EXPECT_EXIT(run("true"), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(run("TRUE"), testing::ExitedWithCode(3), "");
  EXPECT_EXIT(run(nullptr), testing::ExitedWithCode(3), "");
}

// Pins the escaping: help text escapes backslash and line break, a label value its quote.
TEST(RegistryTest, Exposition) {
  Registry r;
  HistogramVec h({"s", "h", "help \\ with\nnewline"}, {"l"}, {0.5, 1});
  // An empty first part adds no leading underscore to the name, and without labels no braces are
  // printed.
  CounterVec c({"", "plain", "p"}, {});
  // Registered first but printed second, because the output is ordered by name.
  r.MustRegister(&h);
  r.MustRegister(&c);
  // Buckets are cumulative and include their bound: 0.5 counts in every bucket, 3 only in +Inf,
  // giving 1, 1 and 2 with sum 3.5.
  h.WithLabelValues({"a\"b"}).Observe(0.5);
  h.WithLabelValues({"a\"b"}).Observe(3);
  c.WithLabelValues({}).Add(2.5);
  EXPECT_EQ(r.Gather(),
            "# HELP plain p\n# TYPE plain counter\nplain 2.5\n"
            "# HELP s_h help \\\\ with\\nnewline\n# TYPE s_h histogram\n"
            "s_h_bucket{l=\"a\\\"b\",le=\"0.5\"} 1\ns_h_bucket{l=\"a\\\"b\",le=\"1\"} 1\ns_h_bucket{l=\"a\\\"b\",le=\"+Inf\"} 2\n"
            "s_h_sum{l=\"a\\\"b\"} 3.5\ns_h_count{l=\"a\\\"b\"} 2\n");
}

}  // namespace
}  // namespace pennet::metrics
