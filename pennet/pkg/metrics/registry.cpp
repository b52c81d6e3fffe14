/*
 * Keeps labelled counters, gauges and histograms and renders them as text. A caller asks a family
 * for a child by its label values, then updates that child under the child's own lock. Gather goes
 * the other way: it holds the registry lock while a family's Write holds the family lock and reads
 * one child at a time. Code that needs more than one of these locks must take them in that order
 * (registry, family, child), or it can deadlock.
 */
#include "pennet/pkg/metrics/registry.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "support/log.h"

namespace pennet::metrics {

// An empty Subsystem adds no underscore: "http" and "requests" give "http_requests", "" and
// "requests" give "requests".
std::string Opts::FullName() const { return Subsystem.empty() ? Name : Subsystem + "_" + Name; }

void Scalar::Add(double v) {
  std::lock_guard<std::mutex> g(mu_);
  v_ += v;
}
double Scalar::Value() const {
  std::lock_guard<std::mutex> g(mu_);
  return v_;
}
void Gauge::Set(double v) {
  std::lock_guard<std::mutex> g(mu_);
  v_ = v;
}

// Counts v in the first bucket whose bound is at or above it, so bounds_ must ascend. With bounds
// 1 and 2, the values 1.5 and 5 leave counts_ at 0 and 1 and count_ at 2: a value above the last
// bound shows only in sum_ and count_.
void Histogram::Observe(double v) {
  std::lock_guard<std::mutex> g(mu_);
  for (std::size_t i = 0; i < bounds_.size(); i++) {
    if (v <= bounds_[i]) {
      counts_[i]++;
      break;
    }
  }
  sum_ += v;
  count_++;
}

// One lock covers the whole copy, so buckets, sum and count belong to the same moment. Counts of
// 2, 0, 3 come out as 2, 2, 5.
void Histogram::Snapshot(std::vector<uint64_t>* cumulative, double* sum, uint64_t* count) const {
  std::lock_guard<std::mutex> g(mu_);
  cumulative->clear();
  uint64_t acc = 0;
  for (auto c : counts_) cumulative->push_back(acc += c);
  *sum = sum_;
  *count = count_;
}

std::vector<double> DefBuckets() { return {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}; }

// Start 1, factor 2 and count 4 give 1, 2, 4, 8; a count of zero or less gives no buckets.
std::vector<double> ExponentialBuckets(double start, double factor, int count) {
  std::vector<double> b;
  for (int i = 0; i < count; i++, start *= factor) b.push_back(start);
  return b;
}

std::string FormatValue(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (std::isnan(v)) return "NaN";
  return fmt::format("{}", v);
}

template <class Child>
Child& Vec<Child>::WithLabelValues(const std::vector<std::string>& values) {
  if (values.size() != labels_.size()) {
    support::log::Std().Fatal(fmt::format("inconsistent label cardinality: expected {} label values but got {} for {}",
                                          labels_.size(), values.size(), opts_.FullName()));
  }
  std::lock_guard<std::mutex> g(mu_);
  // A new label list gets a null entry here, which make() fills. The map holds children by
  // unique_ptr, so the returned reference survives later insertions.
  auto& child = children_[values];
  if (!child) child = make();
  return *child;
}

template <class Child>
std::size_t Vec<Child>::Children() const {
  std::lock_guard<std::mutex> g(mu_);
  return children_.size();
}

// The template bodies live in this .cpp, so a family over another child type needs its own line
// here to link.
template class Vec<Counter>;
template class Vec<Gauge>;
template class Vec<Histogram>;

namespace {

std::string escape(std::string_view s, bool quotes) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quotes && c == '"') {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Pairs names and values by index, relying on the count check in WithLabelValues. Name code, value
// 200 and the extra le of 0.5 give {code="200",le="0.5"}; with nothing to show, the braces are
// left out too.
std::string labelText(const std::vector<std::string>& names, const std::vector<std::string>& values,
                      const std::string& extraName = "", const std::string& extraValue = "") {
  std::string out;
  for (std::size_t i = 0; i < names.size(); i++) {
    out += (out.empty() ? "" : ",") + names[i] + "=\"" + escape(values[i], true) + "\"";
  }
  if (!extraName.empty()) out += (out.empty() ? "" : ",") + extraName + "=\"" + extraValue + "\"";
  return out.empty() ? "" : "{" + out + "}";
}

void header(std::string& out, const Opts& o, const char* type) {
  out += "# HELP " + o.FullName() + " " + escape(o.Help, false) + "\n";
  out += "# TYPE " + o.FullName() + " " + type + "\n";
}

}  // namespace

void CounterVec::Write(std::string& out) const {
  std::lock_guard<std::mutex> g(mu_);
  if (children_.empty()) return;
  header(out, opts_, "counter");
  for (const auto& [values, c] : children_) out += opts_.FullName() + labelText(labels_, values) + " " + FormatValue(c->Value()) + "\n";
}

void GaugeVec::Write(std::string& out) const {
  std::lock_guard<std::mutex> g(mu_);
  if (children_.empty()) return;
  header(out, opts_, "gauge");
  for (const auto& [values, c] : children_) out += opts_.FullName() + labelText(labels_, values) + " " + FormatValue(c->Value()) + "\n";
}

void HistogramVec::Write(std::string& out) const {
  std::lock_guard<std::mutex> g(mu_);
  if (children_.empty()) return;
  header(out, opts_, "histogram");
  std::string name = opts_.FullName();
  for (const auto& [values, h] : children_) {
    std::vector<uint64_t> cumulative;
    double sum = 0;
    uint64_t count = 0;
    h->Snapshot(&cumulative, &sum, &count);
    for (std::size_t i = 0; i < buckets_.size(); i++) {
      out += name + "_bucket" + labelText(labels_, values, "le", FormatValue(buckets_[i])) + " " + std::to_string(cumulative[i]) + "\n";
    }
    // Values above the last bound are in no entry of cumulative, so the +Inf bucket takes the
    // total count.
    out += name + "_bucket" + labelText(labels_, values, "le", "+Inf") + " " + std::to_string(count) + "\n";
    out += name + "_sum" + labelText(labels_, values) + " " + FormatValue(sum) + "\n";
    out += name + "_count" + labelText(labels_, values) + " " + std::to_string(count) + "\n";
  }
}

// Only the pointer is stored, so the collector must stay alive for as long as Gather can run.
void Registry::MustRegister(Collector* c) {
  std::lock_guard<std::mutex> g(mu_);
  std::string name = c->Options().FullName();
  if (collectors_.count(name)) {
    support::log::Std().Fatal("duplicate metrics collector registration attempted: " + name);
  }
  collectors_[name] = c;
}

bool Registry::Registered(const std::string& fullName) const {
  std::lock_guard<std::mutex> g(mu_);
  return collectors_.count(fullName) > 0;
}

std::string Registry::Gather() const {
  std::lock_guard<std::mutex> g(mu_);
  std::string out;
  for (const auto& [name, c] : collectors_) c->Write(out);  // ordered by name
  return out;
}

Registry& DefaultRegistry() {
  static Registry r;
  return r;
}

}  // namespace pennet::metrics
