// A small metrics library (Debian ships no Prometheus client for C++): counter, gauge and
// histogram vectors with labels, a registry with must-register, and the text exposition format
// (families sorted by name, children by label values, families without children left out).
// Everything is safe for concurrent use.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pennet::metrics {

struct Opts {
  std::string Subsystem;
  std::string Name;
  std::string Help;
  // The exposed name: the subsystem, an underscore and the name.
  std::string FullName() const;
};

// One float value behind a lock: the state of a counter or a gauge.
class Scalar {
 public:
  void Inc() { Add(1); }
  void Add(double v);
  double Value() const;

 protected:
  mutable std::mutex mu_;
  double v_ = 0;
};

class Counter : public Scalar {};

class Gauge : public Scalar {
 public:
  void Set(double v);
  void Dec() { Add(-1); }
};

class Histogram {
 public:
  explicit Histogram(const std::vector<double>& buckets) : bounds_(buckets), counts_(buckets.size(), 0) {}
  void Observe(double v);
  // Cumulative counts per bucket, the sum and the count.
  void Snapshot(std::vector<uint64_t>* cumulative, double* sum, uint64_t* count) const;

 private:
  mutable std::mutex mu_;
  std::vector<double> bounds_;
  std::vector<uint64_t> counts_;
  double sum_ = 0;
  uint64_t count_ = 0;
};

// The metrics library's default buckets: 0.005 s to 10 s.
std::vector<double> DefBuckets();
// count buckets starting at start, each factor times the one before.
std::vector<double> ExponentialBuckets(double start, double factor, int count);

class Collector {
 public:
  virtual ~Collector() = default;
  virtual const Opts& Options() const = 0;
  // Appends the family in text exposition; nothing when it has no children.
  virtual void Write(std::string& out) const = 0;
};

// A family of children, one per list of label values. A wrong number of label values is a
// programming error and ends the process.
template <class Child>
class Vec : public Collector {
 public:
  Vec(Opts opts, std::vector<std::string> labels) : opts_(std::move(opts)), labels_(std::move(labels)) {}
  Child& WithLabelValues(const std::vector<std::string>& values);
  const Opts& Options() const override { return opts_; }
  const std::vector<std::string>& Labels() const { return labels_; }
  std::size_t Children() const;

 protected:
  virtual std::unique_ptr<Child> make() const = 0;
  Opts opts_;
  std::vector<std::string> labels_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<Child>> children_;
};

class CounterVec : public Vec<Counter> {
 public:
  using Vec::Vec;
  void Write(std::string& out) const override;

 private:
  std::unique_ptr<Counter> make() const override { return std::make_unique<Counter>(); }
};

class GaugeVec : public Vec<Gauge> {
 public:
  using Vec::Vec;
  void Write(std::string& out) const override;

 private:
  std::unique_ptr<Gauge> make() const override { return std::make_unique<Gauge>(); }
};

class HistogramVec : public Vec<Histogram> {
 public:
  HistogramVec(Opts opts, std::vector<std::string> labels, std::vector<double> buckets)
      : Vec(std::move(opts), std::move(labels)), buckets_(std::move(buckets)) {}
  void Write(std::string& out) const override;
  const std::vector<double>& Buckets() const { return buckets_; }

 private:
  std::unique_ptr<Histogram> make() const override { return std::make_unique<Histogram>(buckets_); }
  std::vector<double> buckets_;
};

class Registry {
 public:
  // A second collector under a name already registered ends the process.
  void MustRegister(Collector* c);
  bool Registered(const std::string& fullName) const;
  // Text exposition (format 0.0.4) of every registered family.
  std::string Gather() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Collector*> collectors_;
};

// The process-wide default registry.
Registry& DefaultRegistry();

// The float text of the exposition format ("1e-08", "0.005", "+Inf").
std::string FormatValue(double v);

}  // namespace pennet::metrics
