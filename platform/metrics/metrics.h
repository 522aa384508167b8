#pragma once
// A Prometheus registry: counters, gauges and histograms, plain or labelled, and
// the text exposition format (version 0.0.4).
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/core/core.h"
#include "platform/core/mutex.h"
#include "platform/http/request.h"

namespace metrics {

// Buckets in seconds used for request and job durations.
std::vector<double> DefBuckets();

struct Opts {
  std::string name;
  std::string help;
};

struct HistogramOpts {
  std::string name;
  std::string help;
  std::vector<double> buckets;  // empty: DefBuckets()
};

// One series of a family as the exposition writes it.
struct Sample {
  std::vector<std::pair<std::string, std::string>> labels;
  std::string suffix;  // "", "_bucket", "_sum", "_count"
  double value = 0;
};

struct Family {
  std::string name, help, type;
  std::vector<Sample> samples;
};

class Collector {
 public:
  virtual ~Collector() = default;
  // Names of the families this collector exposes (for duplicate checks).
  virtual std::vector<std::string> Names() const = 0;
  virtual void Collect(std::vector<Family>& out) const = 0;
};

class AtomicDouble {
 public:
  void Add(double d);
  void Set(double d) { bits_.store(Bits(d), std::memory_order_relaxed); }
  double Load() const;

 private:
  static uint64_t Bits(double d);
  std::atomic<uint64_t> bits_{0};
};

class Counter {
 public:
  void Inc() { v_.Add(1); }
  // Counters only go up: a negative delta is a programming error.
  void Add(double d);
  double Value() const { return v_.Load(); }

 private:
  AtomicDouble v_;
};

class Gauge {
 public:
  void Set(double d) { v_.Set(d); }
  void Inc() { v_.Add(1); }
  void Dec() { v_.Add(-1); }
  void Add(double d) { v_.Add(d); }
  void Sub(double d) { v_.Add(-d); }
  double Value() const { return v_.Load(); }

 private:
  AtomicDouble v_;
};

class Histogram {
 public:
  explicit Histogram(std::vector<double> upper_bounds);
  void Observe(double v);
  void ObserveDuration(core::Duration d) { Observe(d.Seconds()); }
  uint64_t Count() const { return count_.load(); }
  double Sum() const { return sum_.Load(); }
  const std::vector<double>& Bounds() const { return bounds_; }
  // Cumulative counts per bound.
  std::vector<uint64_t> Cumulative() const;

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;
  std::atomic<uint64_t> count_{0};
  AtomicDouble sum_;
};

namespace detail {
template <class M>
class Vec {
 public:
  Vec(std::vector<std::string> label_names, std::function<std::shared_ptr<M>()> make)
      : names_(std::move(label_names)), make_(std::move(make)) {}
  M& WithLabelValues(const std::vector<std::string>& values) {
    if (values.size() != names_.size())
      core::Panic(core::Sprintf("inconsistent label cardinality: expected %d label values but got %d",
                                static_cast<int>(names_.size()), static_cast<int>(values.size())));
    {
      core::ReaderLock lk(mu_);
      auto it = children_.find(values);
      if (it != children_.end()) return *it->second;
    }
    core::WriterLock lk(mu_);
    auto& slot = children_[values];
    if (!slot) slot = make_();
    return *slot;
  }
  const std::vector<std::string>& LabelNames() const { return names_; }
  std::vector<std::pair<std::vector<std::string>, std::shared_ptr<M>>> Children() const {
    core::ReaderLock lk(mu_);
    return {children_.begin(), children_.end()};
  }

 private:
  std::vector<std::string> names_;
  std::function<std::shared_ptr<M>()> make_;
  mutable core::SharedMutex mu_;
  std::map<std::vector<std::string>, std::shared_ptr<M>> children_ TC_GUARDED_BY(mu_);
};
}  // namespace detail

using CounterVec = detail::Vec<Counter>;
using GaugeVec = detail::Vec<Gauge>;
using HistogramVec = detail::Vec<Histogram>;

extern const core::Error ErrDuplicate;  // "duplicate metrics collector registration attempted"

class Registry {
 public:
  // Fails with ErrDuplicate when a name is taken already.
  core::Error Register(std::shared_ptr<Collector> c);

  // Makes and registers a metric (Go's promauto with a registry).
  core::Result<std::shared_ptr<Counter>> NewCounter(const Opts& o);
  core::Result<std::shared_ptr<CounterVec>> NewCounterVec(const Opts& o, std::vector<std::string> labels);
  core::Result<std::shared_ptr<Gauge>> NewGauge(const Opts& o);
  core::Result<std::shared_ptr<GaugeVec>> NewGaugeVec(const Opts& o, std::vector<std::string> labels);
  core::Result<std::shared_ptr<Histogram>> NewHistogram(const HistogramOpts& o);
  core::Result<std::shared_ptr<HistogramVec>> NewHistogramVec(const HistogramOpts& o, std::vector<std::string> labels);

  std::vector<Family> Gather() const;
  // The text exposition of every family with at least one series, sorted by name.
  std::string Expose() const;

 private:
  mutable core::Mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_ TC_GUARDED_BY(mu_);
  std::vector<std::string> names_ TC_GUARDED_BY(mu_);
};

// A collector of the process's run-time figures: threads and resident memory.
std::shared_ptr<Collector> NewRuntimeCollector();
// The process's own figures, named process_... (or <ns>_process_...): CPU seconds, resident
// and virtual memory, open and maximum file descriptors, start time.
std::shared_ptr<Collector> NewProcessCollector(const std::string& ns = "");

// Serves the registry in the text format (gzip when the client accepts it).
std::shared_ptr<http::Handler> Handler(std::shared_ptr<const Registry> registry);

// Go's strconv.FormatFloat(v, 'g', -1, 64), as the exposition writes numbers.
std::string FormatFloat(double v);

}  // namespace metrics
