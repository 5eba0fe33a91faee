// Collectors: anything that can describe and produce metric families for a registry. The families
// of metrics.h are collectors, and so are the process and runtime collectors
// (process_collector.h); a plugin may write its own.
//
// A collector is registered in a `Registry` (registry.h), which calls `Describe` once at
// registration, to check that no two collectors claim the same series, and `Collect` on every
// gather. Implementations must allow `Collect` to run on several threads at once and alongside
// updates of their metrics.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "metrics/metric_family.h"

namespace orvane::metrics {

namespace internal {
class TextCollector;
}  // namespace internal

// What a collector promises to produce: one family, or the share of a family that carries the
// given const label values.
struct Desc {
  std::string fq_name;
  std::string help;
  MetricType type = MetricType::kGauge;
  // Names of the labels whose values vary between the series, in declaration order.
  std::vector<std::string> variable_labels;
  // Labels with the same value on every series; sorted by name.
  std::vector<LabelPair> const_labels;
};

// Checks a descriptor: a valid metric name; valid, distinct label names (no "le" in a histogram);
// help text and const label values in UTF-8. Errors name the metric: "invalid metric name \"x\"",
// "invalid label name \"a-b\" for metric \"x\"", "duplicate label name \"a\" for metric \"x\"",
// "\"le\" is not allowed as a label name of histogram \"x\"".
base::Error CheckDesc(const Desc& desc);

class Collector {
 public:
  Collector() = default;
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;
  virtual ~Collector() = default;

  // Appends the descriptor of every family this collector can produce; at least one. The result
  // must not change while the collector is registered.
  virtual void Describe(std::vector<Desc>& out) const = 0;

  // Appends the current state of its families. A family without series should be left out.
  virtual void Collect(std::vector<MetricFamily>& out) const = 0;

  // For a collector that is made of families of metrics.h and gives nothing but theirs: appends
  // those families, and the registry then writes them straight from their series instead of
  // calling Collect for the metrics call's text. Others append nothing (the default).
  virtual void AppendTextFamilies(std::vector<const internal::TextCollector*>& out) const {}
};

namespace internal {

class TextCursor;

// One family that can write itself in the text format from its live series, without making records
// first (the families of metrics.h). The registry writes it so when no other collector gives a
// family of its name; what it writes is what gathering and writing its records would give.
class TextCollector {
 public:
  virtual const std::string& text_name() const = 0;
  // Appends the family (nothing when it has no series).
  virtual void AppendText(TextCursor& out) const = 0;

 protected:
  ~TextCollector() = default;
};

}  // namespace internal

}  // namespace orvane::metrics
