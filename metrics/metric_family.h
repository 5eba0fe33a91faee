// Gathered metrics: the plain records that collectors produce, the registry gathers and the text
// writer (text_format.h) writes. A `MetricFamily` is a snapshot: it owns copies of every name,
// label and value and refers to no live metric, so it can be kept, moved across threads and written
// after the collector that made it is gone.
//
// Records are plain values with no locking; the one who holds a record may change it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvane::metrics {

enum class MetricType { kCounter, kGauge, kHistogram };

// "counter", "gauge", "histogram": the word of the # TYPE line.
const char* MetricTypeName(MetricType type);

struct LabelPair {
  std::string name;
  std::string value;

  friend bool operator==(const LabelPair&, const LabelPair&) = default;
};

// One classic histogram bucket: the number of observations less than or equal to `upper_bound`.
struct Bucket {
  double upper_bound = 0;
  uint64_t cumulative_count = 0;

  friend bool operator==(const Bucket&, const Bucket&) = default;
};

// One series of a family.
struct Metric {
  // Sorted by name after gathering; collectors may give them in any order.
  std::vector<LabelPair> labels;
  // Counters and gauges.
  double value = 0;
  // Histograms: observation count and sum, and the buckets by ascending upper bound. The +Inf
  // bucket may be left out; its count is `sample_count`.
  uint64_t sample_count = 0;
  double sample_sum = 0;
  std::vector<Bucket> buckets;
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kGauge;
  // Sorted by label values after gathering.
  std::vector<Metric> metrics;
};

}  // namespace orvane::metrics
