// Counters, gauges and histograms, and the families that hold them under label values.
//
// A family is made once, at start, and registered in a registry (registry.h):
//
//   static auto& handled = *metrics::DefaultRegistry().MustRegister(metrics::NewCounter(
//       {.name = "grpc_server_handled_total", .help = "..."},
//       {"grpc_type", "grpc_service", "grpc_method", "grpc_code"}));
//   metrics::Counter& ok = handled.WithLabelValues({"unary", "pluginv2.Data", "QueryData", "OK"});
//   ok.Inc();   // one atomic add
//
// `WithLabelValues` finds the series for the values (making it on first use) and gives a reference
// that stays valid as long as the family lives: resolve it once and keep it where a call repeats.
// A family without labels has exactly one series, made with the family, reached through
// `WithLabelValues({})`. Series are never removed, so label values must come from a small set.
//
// Thread-safety: every operation of the families and their series may run on any number of
// threads at once. Updates are lock-free atomic operations; finding an existing series takes a
// shared lock; only making a new one takes the family's lock exclusively.
//
// Programming errors (an invalid name, unsorted buckets, a wrong number of label values given to
// `WithLabelValues`, a counter decreased) throw base::UsageFault.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "metrics/collector.h"

namespace orvane::metrics {

// --- Options ----------------------------------------------------------------------------------

// Naming of a family. The exposed name is BuildFQName(metric_namespace, subsystem, name).
// Members have default initializers so that designated initializers may name only some of them.
struct Opts {
  std::string metric_namespace{};
  std::string subsystem{};
  std::string name{};
  std::string help{};
  // Labels with a fixed value on every series of the family.
  std::map<std::string, std::string> const_labels{};
};

struct HistogramOpts {
  std::string metric_namespace{};
  std::string subsystem{};
  std::string name{};
  std::string help{};
  std::map<std::string, std::string> const_labels{};
  // Upper bounds of the classic buckets, strictly increasing; a final +Inf may be given or left
  // out (the +Inf bucket always exists). Empty means DefBuckets().
  std::vector<double> buckets{};
  // Sparse (native) histogram settings. They are accepted so that families can be declared as
  // the host expects them, but the text format has no sparse buckets: only the classic buckets
  // above are kept and exposed.
  double native_histogram_bucket_factor = 0;
  uint32_t native_histogram_max_bucket_number = 0;
  base::Duration native_histogram_min_reset_duration{0};
};

// .005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10: latencies of network calls in seconds.
std::vector<double> DefBuckets();
// `count` bounds: start, start+width, ... Usage fault when count < 1 or width <= 0.
std::vector<double> LinearBuckets(double start, double width, int count);
// `count` bounds: start, start*factor, ... Usage fault when count < 1, start <= 0 or factor <= 1.
std::vector<double> ExponentialBuckets(double start, double factor, int count);

// --- Series -----------------------------------------------------------------------------------

// A value that only goes up. Whole increments are one integer atomic add; other increments add
// to a separate floating-point part with a compare-and-swap loop.
class Counter {
 public:
  Counter() = default;
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void Inc() { whole_.fetch_add(1, std::memory_order_relaxed); }
  // Usage fault when `delta` is negative or NaN ("counter cannot decrease in value").
  void Add(double delta);
  double Value() const;

 private:
  std::atomic<uint64_t> whole_{0};
  std::atomic<uint64_t> fraction_bits_{0};  // bits of a double; 0 is +0.0
};

// A value that goes up and down.
class Gauge {
 public:
  Gauge() = default;
  Gauge(const Gauge&) = delete;
  Gauge& operator=(const Gauge&) = delete;

  void Set(double value) { bits_.store(std::bit_cast<uint64_t>(value), std::memory_order_relaxed); }
  void Add(double delta) {
    uint64_t old = bits_.load(std::memory_order_relaxed);
    while (!bits_.compare_exchange_weak(old, std::bit_cast<uint64_t>(std::bit_cast<double>(old) + delta),
                                        std::memory_order_relaxed)) {
    }
  }
  void Sub(double delta) { Add(-delta); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  // Sets the gauge to the current Unix time in seconds.
  void SetToCurrentTime();
  double Value() const { return std::bit_cast<double>(bits_.load(std::memory_order_relaxed)); }

 private:
  std::atomic<uint64_t> bits_{0};  // bits of a double; 0 is +0.0
};

// Observations counted in buckets. An observation is a search for its bucket, one atomic add to
// the bucket and a compare-and-swap add to the sum; the count is the sum of the buckets, so that
// the +Inf bucket and _count always agree. A read running alongside observations may see a sum
// that already holds an observation its buckets do not count yet.
class Histogram {
 public:
  // `upper_bounds`: strictly increasing, without +Inf; must outlive the histogram (a family keeps
  // them for its series).
  explicit Histogram(std::span<const double> upper_bounds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  // NaN and values above the last bound count in the +Inf bucket only.
  void Observe(double value);
  // Observes the seconds of `duration`.
  void ObserveDuration(base::Duration duration) { Observe(static_cast<double>(duration.count()) * 1e-9); }

  uint64_t SampleCount() const;
  double SampleSum() const;
  // Writes count, sum and cumulative buckets (without +Inf) into `out`.
  void Snapshot(Metric& out) const;

 private:
  template <class Cell>
  friend class Family;

  std::span<const double> upper_bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // one per bound, then the +Inf bucket
  std::atomic<uint64_t> sum_bits_{0};
};

// --- Families ---------------------------------------------------------------------------------

namespace internal {
template <class Cell>
class FamilyState;
}  // namespace internal

// The series of one metric, keyed by the values of its variable labels. Made by NewCounter,
// NewGauge and NewHistogram; the constructor checks the descriptor (usage fault when invalid).
template <class Cell>
class Family final : public Collector, public internal::TextCollector {
 public:
  // `upper_bounds` only for histograms: checked, strictly increasing bounds without +Inf.
  Family(Desc desc, std::vector<double> upper_bounds);
  ~Family() override;

  // The series for `values` (one per variable label, in declaration order), made on first use.
  // Usage fault on a wrong number of values or a value that is not UTF-8.
  Cell& WithLabelValues(std::initializer_list<std::string_view> values) {
    return WithLabelValues(std::span<const std::string_view>(values.begin(), values.size()));
  }
  Cell& WithLabelValues(std::span<const std::string_view> values);
  // As WithLabelValues, with an error instead of a usage fault: "inconsistent label cardinality
  // for \"<name>\": expected 3 label values but got 2", "value of label \"<label>\" of
  // \"<name>\" is not valid UTF-8".
  base::Result<Cell*> GetMetricWithLabelValues(std::span<const std::string_view> values);

  const Desc& desc() const { return desc_; }
  // Bucket bounds of a histogram family (empty for the others).
  std::span<const double> upper_bounds() const { return upper_bounds_; }

  // Collector
  void Describe(std::vector<Desc>& out) const override;
  void Collect(std::vector<MetricFamily>& out) const override;
  void AppendTextFamilies(std::vector<const internal::TextCollector*>& out) const override { out.push_back(this); }

  // internal::TextCollector
  const std::string& text_name() const override { return desc_.fq_name; }
  void AppendText(internal::TextCursor& out) const override;

 private:
  Desc desc_;
  std::vector<double> upper_bounds_;
  // The "# HELP" and "# TYPE" lines.
  std::string header_text_;
  // Histograms: each bound as the "le" label holds it, followed by "\"} ", one after the other;
  // bound_ends_[i] is the end of bound i.
  std::string bound_text_;
  std::vector<size_t> bound_ends_;
  std::unique_ptr<internal::FamilyState<Cell>> state_;
};

extern template class Family<Counter>;
extern template class Family<Gauge>;
extern template class Family<Histogram>;

using CounterFamily = Family<Counter>;
using GaugeFamily = Family<Gauge>;
using HistogramFamily = Family<Histogram>;

// Make a family; `label_names` are its variable labels, in the order WithLabelValues takes their
// values. Usage faults: a name that is not a metric name, a label name that is not one (or "le" in
// a histogram), a label name given twice, buckets not strictly increasing.
std::shared_ptr<CounterFamily> NewCounter(const Opts& opts, std::vector<std::string> label_names = {});
std::shared_ptr<GaugeFamily> NewGauge(const Opts& opts, std::vector<std::string> label_names = {});
std::shared_ptr<HistogramFamily> NewHistogram(const HistogramOpts& opts, std::vector<std::string> label_names = {});

// --- Implementation ---------------------------------------------------------------------------

inline void Counter::Add(double delta) {
  // Whole deltas below 2^53 are exact as integers; they take the single-instruction path.
  if (delta >= 0 && delta < 9007199254740992.0 && delta == static_cast<double>(static_cast<uint64_t>(delta))) {
    whole_.fetch_add(static_cast<uint64_t>(delta), std::memory_order_relaxed);
    return;
  }
  if (!(delta >= 0)) base::ThrowUsageFault("counter cannot decrease in value");
  uint64_t old = fraction_bits_.load(std::memory_order_relaxed);
  while (!fraction_bits_.compare_exchange_weak(old, std::bit_cast<uint64_t>(std::bit_cast<double>(old) + delta),
                                               std::memory_order_relaxed)) {
  }
}

inline double Counter::Value() const {
  return static_cast<double>(whole_.load(std::memory_order_relaxed)) +
         std::bit_cast<double>(fraction_bits_.load(std::memory_order_relaxed));
}

}  // namespace orvane::metrics
