/*
 * Checks the cells directly and the families through their public interface, on one thread first
 * and then with eight threads at once. CollectAll and Cumulative turn live metrics into plain
 * values to compare, and UsageFaultText turns a thrown fault into its text so that messages can be
 * matched exactly.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/usage_fault.h"

namespace orvane::metrics {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The result is a copy: updates made afterwards do not show in it, so tests collect again after a
// change.
std::vector<MetricFamily> CollectAll(const Collector& c) {
  std::vector<MetricFamily> out;
  c.Collect(out);
  return out;
}

// A missing throw comes back as a text of its own and shows up as a readable mismatch. Exceptions
// of other types pass through and fail the test.
template <class F>
std::string UsageFaultText(F&& f) {
  try {
    f();
  } catch (const base::UsageFault& e) {
    return e.what();
  }
  return "no usage fault";
}

TEST(Counter, WholeAndFractionalIncrements) {
  Counter c;
  c.Inc();
  c.Add(2);
  // Goes to the floating-point part, while Inc and Add(2) went to the integer part; Value adds 3
  // and 0.25.
  c.Add(0.25);
  c.Add(0);
  EXPECT_EQ(c.Value(), 3.25);
  EXPECT_EQ(UsageFaultText([&] { c.Add(-1); }), "counter cannot decrease in value");
  // NaN fails every comparison, so it misses the integer path and is caught by the negated test
  // that also catches -1.
  EXPECT_EQ(UsageFaultText([&] { c.Add(std::nan("")); }), "counter cannot decrease in value");
  // The refused additions must have left no trace.
  EXPECT_EQ(c.Value(), 3.25);
  c.Add(1e300);  // beyond the integer path
  // The 3.25 held before vanishes in rounding, being far smaller than the spacing of doubles near
  // 1e300.
  EXPECT_EQ(c.Value(), 1e300);
}

TEST(Gauge, UpAndDown) {
  Gauge g;
  g.Set(5);
  g.Inc();
  g.Dec();
  g.Dec();
  g.Add(0.5);
  g.Sub(2);
  // 5 + 1 - 1 - 1 + 0.5 - 2; each step is exact in binary, so equality can be demanded.
  EXPECT_EQ(g.Value(), 2.5);
  g.Set(-kInf);
  EXPECT_EQ(g.Value(), -kInf);
  auto before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  g.SetToCurrentTime();
  // Holds as long as the system clock is not set back between the two readings; the 60 seconds
  // below leave room for a slow machine.
  EXPECT_GE(g.Value(), before);
  EXPECT_LT(g.Value(), before + 60);
}

// Cumulative counts of a histogram's buckets, the +Inf bucket last.
std::vector<uint64_t> Cumulative(const Histogram& h) {
  Metric m;
  h.Snapshot(m);
  std::vector<uint64_t> out;
  for (const Bucket& b : m.buckets) out.push_back(b.cumulative_count);
  // Snapshot leaves the +Inf bucket out, and the observation count stands in for it.
  out.push_back(m.sample_count);
  return out;
}

TEST(Histogram, BucketsHoldValuesUpToTheirBound) {
  const std::vector<double> bounds{0.5, 1, 2};
  Histogram h(bounds);
  // -3 and 0.5 go to the first bucket, 0.75 and 1 to the second, 2 to the third, and 2.0001,
  // infinity and NaN to the last. Own counts 2, 2, 1, 3 add up to 2, 4, 5, 8.
  for (double v : {-3.0, 0.5, 0.75, 1.0, 2.0, 2.0001, kInf, std::nan("")}) h.Observe(v);
  EXPECT_EQ(Cumulative(h), (std::vector<uint64_t>{2, 4, 5, 8}));
  EXPECT_EQ(h.SampleCount(), 8u);
  // One NaN observation is enough to make the sum NaN, while the counts stay usable.
  EXPECT_TRUE(std::isnan(h.SampleSum()));

  Histogram d(bounds);
  // Becomes 0.75 seconds and lands under bound 1; the 0.25 below lands under 0.5, hence 1, 2, 2,
  // 2.
  d.ObserveDuration(std::chrono::milliseconds(750));
  d.Observe(0.25);
  EXPECT_EQ(d.SampleSum(), 1.0);
  EXPECT_EQ(Cumulative(d), (std::vector<uint64_t>{1, 2, 2, 2}));
}

TEST(Histogram, LongBucketListsPlaceLikeShortOnes) {
  // Above 32 bounds the search is binary; it must agree with the forward scan on every edge.
  const std::vector<double> bounds = ExponentialBuckets(128, 2, 40);
  Histogram h(bounds);
  std::vector<uint64_t> expected(bounds.size() + 1, 0);
  // Counts each value a second time with a plain scan, as the reference for the binary search.
  auto observe = [&](double v) {
    h.Observe(v);
    size_t i = 0;
    while (i < bounds.size() && !(v <= bounds[i])) ++i;
    ++expected[i];
  };
  // The neighbour just below a bound belongs to the same bucket as the bound, the one just above
  // to the next. With -1 and NaN added, each of the 40 buckets gets three values and +Inf two, 122
  // in all.
  for (double b : bounds) {
    observe(b);
    observe(std::nextafter(b, 0));
    observe(std::nextafter(b, kInf));
  }
  observe(std::nan(""));
  observe(-1);
  Metric m;
  h.Snapshot(m);
  uint64_t cumulative = 0;
  for (size_t i = 0; i < bounds.size(); ++i) {
    cumulative += expected[i];
    EXPECT_EQ(m.buckets[i].cumulative_count, cumulative) << bounds[i];
  }
  EXPECT_EQ(m.sample_count, cumulative + expected.back());
}

TEST(Buckets, Helpers) {
  EXPECT_EQ(DefBuckets(), (std::vector<double>{.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10}));
  EXPECT_EQ(LinearBuckets(1, 0.5, 3), (std::vector<double>{1, 1.5, 2}));
  auto sizes = ExponentialBuckets(128, 2, 27);  // response sizes of outgoing requests
  ASSERT_EQ(sizes.size(), 27u);
  EXPECT_EQ(sizes.front(), 128);
  // 128 doubled 26 times, which doubles hold exactly.
  EXPECT_EQ(sizes.back(), 8589934592.0);
  // The width is valid here, so the fault comes from the count alone.
  EXPECT_EQ(UsageFaultText([] { LinearBuckets(0, 1, 0); }),
            "LinearBuckets needs a positive count and a positive width");
  // A factor of 1 would repeat the same bound, which a histogram refuses.
  EXPECT_EQ(UsageFaultText([] { ExponentialBuckets(1, 1, 3); }),
            "ExponentialBuckets needs a positive count, a positive start and a factor above 1");
}

TEST(Family, SeriesAreFoundOnceAndKeptByReference) {
  auto family =
      NewCounter({.metric_namespace = "grpc", .subsystem = "server", .name = "handled_total", .help = "Handled."},
                 {"grpc_method", "grpc_code"});
  EXPECT_EQ(family->desc().fq_name, "grpc_server_handled_total");
  EXPECT_TRUE(CollectAll(*family).empty());  // no series before the first use

  Counter& ok = family->WithLabelValues({"QueryData", "OK"});
  // Compares addresses: the second call must find the same cell, not an equal one.
  EXPECT_EQ(&ok, &family->WithLabelValues({"QueryData", "OK"}));
  EXPECT_NE(&ok, &family->WithLabelValues({"QueryData", "Unknown"}));
  // Values are joined with a separator: these two must not meet.
  EXPECT_NE(&family->WithLabelValues({"ab", "c"}), &family->WithLabelValues({"a", "bc"}));
  ok.Inc();
  ok.Inc();

  // The temporary vector may go at the end of the statement, since a successful result would point
  // to the cell and not to the values.
  auto cell = family->GetMetricWithLabelValues(std::vector<std::string_view>{"x"});
  EXPECT_EQ(cell.error().Message(),
            "inconsistent label cardinality for \"grpc_server_handled_total\": expected 2 label "
            "values but got 1");
  // 0xc3 begins a two-byte UTF-8 sequence that is never finished. It is the second value, so the
  // message names the second label.
  cell = family->GetMetricWithLabelValues(std::vector<std::string_view>{"x", "\xc3"});
  EXPECT_EQ(cell.error().Message(), "value of label \"grpc_code\" of \"grpc_server_handled_total\" is not valid UTF-8");
  EXPECT_EQ(UsageFaultText([&] { family->WithLabelValues({}); }),
            "inconsistent label cardinality for \"grpc_server_handled_total\": expected 2 label "
            "values but got 0");

  auto families = CollectAll(*family);
  ASSERT_EQ(families.size(), 1u);
  EXPECT_EQ(families[0].name, "grpc_server_handled_total");
  EXPECT_EQ(families[0].help, "Handled.");
  EXPECT_EQ(families[0].type, MetricType::kCounter);
  // QueryData with OK and with Unknown, ab with c, and a with bc; the failed lookups added no
  // series.
  EXPECT_EQ(families[0].metrics.size(), 4u);
  for (const Metric& m : families[0].metrics) {
    if (m.labels[1].value == "OK") {
      EXPECT_EQ(m.value, 2);
    }
  }
}

TEST(Family, UnlabelledFamilyShowsItsSeriesFromTheStart) {
  // The subsystem is left empty, and the name joins without a doubled underscore.
  auto gauge = NewGauge(
      {.metric_namespace = "plugins", .name = "active_instances", .help = "The number of active plugin instances"});
  auto families = CollectAll(*gauge);
  ASSERT_EQ(families.size(), 1u);
  EXPECT_EQ(families[0].name, "plugins_active_instances");
  ASSERT_EQ(families[0].metrics.size(), 1u);
  EXPECT_TRUE(families[0].metrics[0].labels.empty());
  // The constructor made this series, so it shows 0 before anyone asked for it.
  EXPECT_EQ(families[0].metrics[0].value, 0);
  gauge->WithLabelValues({}).Inc();
  EXPECT_EQ(CollectAll(*gauge)[0].metrics[0].value, 1);
}

TEST(Family, LabelsAreExposedSortedByNameWithConstLabels) {
  auto family = NewHistogram(
      {.name = "dial_seconds", .help = "h", .const_labels = {{"zone", "eu"}, {"app", "q"}}, .buckets = {0.1, 1, kInf}},
      {"datasource", "code"});
  // Values follow the declaration, datasource then code, although exposure puts code first.
  family->WithLabelValues({"ds1", "0"}).Observe(0.5);
  auto families = CollectAll(*family);
  ASSERT_EQ(families.size(), 1u);
  const Metric& m = families[0].metrics.at(0);
  EXPECT_EQ(m.labels, (std::vector<LabelPair>{{"app", "q"}, {"code", "0"}, {"datasource", "ds1"}, {"zone", "eu"}}));
  // 0.5 is above 0.1 and within 1, so only the second bucket counts it.
  EXPECT_EQ(m.buckets, (std::vector<Bucket>{{0.1, 0}, {1, 1}}));  // a final +Inf bound is implicit
  EXPECT_EQ(m.sample_count, 1u);
  EXPECT_EQ(m.sample_sum, 0.5);
}

TEST(Family, NativeHistogramSettingsKeepClassicBuckets) {
  auto family = NewHistogram({.metric_namespace = "plugins",
                              .name = "datasource_response_size_bytes",
                              .help = "h",
                              .buckets = ExponentialBuckets(128, 2, 27),
                              .native_histogram_bucket_factor = 1.1,
                              .native_histogram_max_bucket_number = 100,
                              .native_histogram_min_reset_duration = std::chrono::hours(1)},
                             {"datasource_type", "secure_socks_ds_proxy_enabled", "endpoint"});
  EXPECT_EQ(family->upper_bounds().size(), 27u);
  family->WithLabelValues({"t", "false", "queryData"}).Observe(1000);
  // The bounds start 128, 256, 512, 1024; 1000 is above 512, so index 3 is the first bucket to
  // count it.
  EXPECT_EQ(CollectAll(*family)[0].metrics[0].buckets[3].cumulative_count, 1u);  // le=1024
}

TEST(Family, InvalidDeclarationsAreUsageFaults) {
  // Each construction is wrapped in a function so that its fault is thrown inside UsageFaultText
  // and not while the table is built.
  struct Case {
    std::function<void()> make;
    const char* fault;
  } cases[] = {
      {[] { NewCounter({.name = "bad-name"}); }, "invalid metric name \"bad-name\""},
      {[] { NewCounter({.name = ""}); }, "invalid metric name \"\""},
      {[] {
         NewGauge({.name = "g"}, {"ok", "bad label"});
       },
       "invalid label name \"bad label\" for metric \"g\""},
      {[] { NewGauge({.name = "g"}, {"__x"}); }, "invalid label name \"__x\" for metric \"g\""},
      {[] {
         NewGauge({.name = "g"}, {"a", "a"});
       },
       "duplicate label name \"a\" for metric \"g\""},
      {[] {
         // Const and variable labels share one set of names, so a duplicate across the two is
         // refused like one within the variable labels.
         NewGauge({.name = "g", .const_labels = {{"a", "1"}}}, {"a"});
       },
       "duplicate label name \"a\" for metric \"g\""},
      {[] {
         NewGauge({.name = "g", .const_labels = {{"a", "\xff"}}});
       },
       "value of label \"a\" of \"g\" is not valid UTF-8"},
      {[] { NewHistogram({.name = "h"}, {"le"}); }, "\"le\" is not allowed as a label name of histogram \"h\""},
      {[] {
         NewHistogram({.name = "h", .buckets = {1, 0.5}});
       },
       "histogram buckets of \"h\" must be strictly increasing numbers: 0.5 follows 1"},
      {[] {
         // Equal bounds are refused as well as falling ones.
         NewHistogram({.name = "h", .buckets = {1, 1}});
       },
       "histogram buckets of \"h\" must be strictly increasing numbers: 1 follows 1"},
      {[] { NewHistogram({.name = "h", .buckets = {std::nan("")}}); },
       "histogram buckets of \"h\" must be strictly increasing numbers: nan follows nan"},
  };
  for (const Case& c : cases) EXPECT_EQ(UsageFaultText(c.make), c.fault);
  // "le" is only reserved in histograms.
  EXPECT_NO_THROW(NewCounter({.name = "c"}, {"le"}));
  // No buckets given means the eleven defaults.
  EXPECT_EQ(NewHistogram({.name = "h"})->upper_bounds().size(), DefBuckets().size());
}

TEST(Concurrency, UpdatesFromManyThreadsSumExactly) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  auto counters = NewCounter({.name = "c_total"}, {"worker"});
  auto plain = NewCounter({.name = "p_total"});
  auto gauge = NewGauge({.name = "g"});
  auto histograms = NewHistogram({.name = "h", .buckets = {1, 2}}, {"k"});
  // Resolved before the threads start, so they contend on updating this counter, not on finding
  // it.
  Counter& shared = plain->WithLabelValues({});
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      // Finding and making series races with other threads and with collection.
      Counter& mine = counters->WithLabelValues({std::to_string(t % 3)});
      Histogram& h = histograms->WithLabelValues({t % 2 ? "odd" : "even"});
      for (int i = 0; i < kPerThread; ++i) {
        shared.Inc();
        // Takes the compare-and-swap path while Inc uses the integer add, so both parts of the
        // counter are contended.
        shared.Add(0.5);
        mine.Inc();
        // Each thread adds -1 and 1 ten thousand times each. Small integers add exactly in any
        // order, so the total must be 0.
        gauge->WithLabelValues({}).Add(i % 2 ? 1 : -1);
        h.Observe(i % 3);
        // Happens four times per thread, at 0, 5000, 10000 and 15000, while other threads observe.
        if (i % 5000 == 0) CollectAll(*histograms);
      }
    });
  }
  // Joining orders all updates before the reads below, so relaxed atomics suffice for exact
  // totals.
  for (auto& t : threads) t.join();

  // 160000 times 1 plus 0.5 is 240000, with no rounding since halves are exact.
  EXPECT_EQ(shared.Value(), kThreads * kPerThread * 1.5);
  double per_label = 0;
  // Kept in a variable because looping directly over a member of the temporary could leave the
  // loop with destroyed records.
  const auto counted = CollectAll(*counters);
  for (const Metric& m : counted[0].metrics) per_label += m.value;
  // The eight threads share three label values, so each series is fed by two or three of them;
  // only the total is checked.
  EXPECT_EQ(per_label, kThreads * kPerThread);
  EXPECT_EQ(gauge->WithLabelValues({}).Value(), 0);
  uint64_t count = 0;
  double sum = 0;
  const auto observed = CollectAll(*histograms);
  for (const Metric& m : observed[0].metrics) {
    count += m.sample_count;
    sum += m.sample_sum;
    EXPECT_EQ(m.buckets[1].cumulative_count, m.sample_count);  // every value is at most 2
  }
  EXPECT_EQ(count, uint64_t{kThreads} * kPerThread);
  // i % 3 over 0..19999 sums to 19999 per thread.
  EXPECT_EQ(sum, kThreads * 19999.0);
}

}  // namespace
}  // namespace orvane::metrics
