/*
 * Tests registries from registration to the written text: which collectors are refused, how
 * gathered families are sorted, merged and checked, and whether all this holds while threads
 * register and gather at once. Real counters, gauges and histograms cover ordinary use, and
 * FixedCollector supplies records that break the rules. The free function GatherText goes through
 * Gather and WriteText and is the reference for the registry's own GatherText method, which can
 * write series directly. An error converts to true, so ASSERT_FALSE around Register asserts
 * success.
 */
#include "metrics/registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "base/usage_fault.h"
#include "metrics/metrics.h"
#include "metrics/process_collector.h"
#include "metrics/text_format.h"

namespace orvane::metrics {
namespace {

// A collector that describes and gives exactly what it is told, to reach the registry's checks.
class FixedCollector final : public Collector {
 public:
  // The two lists are not checked against each other, so a test can give families that were never
  // described or whose type differs from the described one.
  FixedCollector(std::vector<Desc> descs, std::vector<MetricFamily> families)
      : descs_(std::move(descs)), families_(std::move(families)) {}
  void Describe(std::vector<Desc>& out) const override { out.insert(out.end(), descs_.begin(), descs_.end()); }
  void Collect(std::vector<MetricFamily>& out) const override {
    out.insert(out.end(), families_.begin(), families_.end());
  }

 private:
  std::vector<Desc> descs_;
  std::vector<MetricFamily> families_;
};

std::shared_ptr<FixedCollector> Fixed(std::vector<Desc> descs, std::vector<MetricFamily> families = {}) {
  return std::make_shared<FixedCollector>(std::move(descs), std::move(families));
}

// The remaining members stay zero and the bucket list empty, as a counter or gauge series has no
// use for them.
Metric Series(std::vector<LabelPair> labels, double value) { return {std::move(labels), value, 0, 0, {}}; }

// Not to be confused with the method: GatherText(r) is this function, r.GatherText(out) the
// registry's own path. Errors are returned as text, so a failed comparison shows the message.
std::string GatherText(const Gatherer& g) {
  auto families = g.Gather();
  if (!families.ok()) return "gather error: " + families.error().Message();
  std::string out;
  if (base::Error err = WriteText(out, *families)) return "write error: " + err.Message();
  return out;
}

TEST(Registry, GathersInStableOrder) {
  Registry r;
  // The labels are declared as method, code but written as code, method. Sorting therefore goes by
  // code first, and a="404" comes after b="200" in the expected text.
  auto zeta = NewCounter({.name = "zeta_total", .help = "Z."}, {"method", "code"});
  auto alpha = NewGauge({.name = "alpha", .help = "A."});
  auto hist = NewHistogram({.name = "mid_seconds", .help = "M.", .buckets = {0.1, 1}}, {"k"});
  ASSERT_FALSE(r.Register(zeta));
  ASSERT_FALSE(r.Register(alpha));
  ASSERT_FALSE(r.Register(hist));
  // Series made in an order unlike the sorted one; "a" sorts before "ab" and "b".
  zeta->WithLabelValues({"b", "200"}).Inc();
  zeta->WithLabelValues({"ab", "500"}).Add(2);
  zeta->WithLabelValues({"a", "200"}).Add(3);
  zeta->WithLabelValues({"a", "404"}).Inc();
  alpha->WithLabelValues({}).Set(-2.5);
  // Bucket counts are cumulative. 0.5 lies above 0.1 and below 1, so "y" counts 0, 1, 1; 2 exceeds
  // both bounds, so "x" counts only under +Inf.
  hist->WithLabelValues({"y"}).Observe(0.5);
  hist->WithLabelValues({"x"}).Observe(2);
  const std::string expected =
      "# HELP alpha A.\n"
      "# TYPE alpha gauge\n"
      "alpha -2.5\n"
      "# HELP mid_seconds M.\n"
      "# TYPE mid_seconds histogram\n"
      "mid_seconds_bucket{k=\"x\",le=\"0.1\"} 0\n"
      "mid_seconds_bucket{k=\"x\",le=\"1\"} 0\n"
      "mid_seconds_bucket{k=\"x\",le=\"+Inf\"} 1\n"
      "mid_seconds_sum{k=\"x\"} 2\n"
      "mid_seconds_count{k=\"x\"} 1\n"
      "mid_seconds_bucket{k=\"y\",le=\"0.1\"} 0\n"
      "mid_seconds_bucket{k=\"y\",le=\"1\"} 1\n"
      "mid_seconds_bucket{k=\"y\",le=\"+Inf\"} 1\n"
      "mid_seconds_sum{k=\"y\"} 0.5\n"
      "mid_seconds_count{k=\"y\"} 1\n"
      "# HELP zeta_total Z.\n"
      "# TYPE zeta_total counter\n"
      "zeta_total{code=\"200\",method=\"a\"} 3\n"
      "zeta_total{code=\"200\",method=\"b\"} 1\n"
      "zeta_total{code=\"404\",method=\"a\"} 1\n"
      "zeta_total{code=\"500\",method=\"ab\"} 2\n";
  EXPECT_EQ(GatherText(r), expected);
  EXPECT_EQ(GatherText(r), expected);  // and again: no order of the hash tables shows through
}

TEST(Registry, DuplicateRegistrationIsAnError) {
  Registry r;
  auto first = NewGauge({.metric_namespace = "plugins", .name = "active_instances", .help = "h"});
  ASSERT_FALSE(r.Register(first));

  // The very same object is refused too, and the error then points back at the collector that was
  // passed in.
  base::Error again = r.Register(first);
  EXPECT_EQ(again.Message(),
            "duplicate metrics collector registration attempted: \"plugins_active_instances\" is "
            "already registered");
  ASSERT_NE(base::As<AlreadyRegisteredError>(again), nullptr);
  EXPECT_EQ(base::As<AlreadyRegisteredError>(again)->existing(), first);

  // Another collector for the same series: the error hands out the one registered.
  auto second = NewGauge({.metric_namespace = "plugins", .name = "active_instances", .help = "h"});
  base::Error dup = r.Register(second);
  // The message names the family and not the object, so both refusals read the same.
  EXPECT_EQ(dup.Message(), again.Message());
  ASSERT_NE(base::As<AlreadyRegisteredError>(dup), nullptr);
  EXPECT_EQ(base::As<AlreadyRegisteredError>(dup)->existing(), first);

  try {
    r.MustRegister(second);
    ADD_FAILURE() << "no usage fault";
  } catch (const base::UsageFault& e) {
    EXPECT_EQ(std::string(e.what()), again.Message());
  }
  // Nothing of the refused collector is gathered.
  second->WithLabelValues({}).Set(7);
  // `first` was never set and shows its initial 0; a 7 or a second line would mean that `second`
  // had got in.
  EXPECT_EQ(GatherText(r),
            "# HELP plugins_active_instances h\n# TYPE plugins_active_instances gauge\n"
            "plugins_active_instances 0\n");
}

TEST(Registry, RefusesInconsistentAndInvalidDescriptors) {
  Registry r;
  // The first four cases below use shard "2" instead of "1". Their ids are therefore new, and they
  // reach the comparison of help text, type and label names instead of being refused as
  // duplicates.
  ASSERT_FALSE(r.Register(NewCounter({.name = "x_total", .help = "h", .const_labels = {{"shard", "1"}}}, {"a"})));
  const std::string inconsistent =
      "descriptor of \"x_total\" is inconsistent with the one already registered: the help text, "
      "type or label "
      "names differ";
  struct Case {
    std::shared_ptr<Collector> collector;
    std::string error;
  } cases[] = {
      {NewCounter({.name = "x_total", .help = "other", .const_labels = {{"shard", "2"}}}, {"a"}), inconsistent},
      {NewGauge({.name = "x_total", .help = "h", .const_labels = {{"shard", "2"}}}, {"a"}), inconsistent},
      {NewCounter({.name = "x_total", .help = "h", .const_labels = {{"shard", "2"}}}, {"b"}), inconsistent},
      {NewCounter({.name = "x_total", .help = "h", .const_labels = {{"shard", "2"}}}), inconsistent},
      {nullptr, "cannot register a null collector"},
      {Fixed({}), "cannot register a collector that describes no metric family"},
      {Fixed({{"bad name", "h", MetricType::kGauge, {}, {}}}), "invalid descriptor: invalid metric name \"bad name\""},
      {Fixed({{"g", "h", MetricType::kGauge, {"a", "a"}, {}}}),
       "invalid descriptor: duplicate label name \"a\" for metric \"g\""},
      {Fixed({{"g", "h", MetricType::kGauge, {}, {}}, {"g", "h", MetricType::kGauge, {}, {}}}),
       "descriptor of \"g\" is given twice by one collector"},
      {Fixed({{"g", "h", MetricType::kGauge, {}, {{"s", "1"}}}, {"g", "other", MetricType::kGauge, {}, {{"s", "2"}}}}),
       "descriptors of \"g\" given by one collector differ in help text, type or label names"},
  };
  // All cases run against the same registry in turn, so a refused collector that left something
  // behind could change the result of a later case or of the registration below.
  for (const Case& c : cases) EXPECT_EQ(r.Register(c.collector).Message(), c.error);

  // The same family with other const label values is another part of it: both are gathered.
  auto shard2 = NewCounter({.name = "x_total", .help = "h", .const_labels = {{"shard", "0"}}}, {"a"});
  ASSERT_FALSE(r.Register(shard2));
  shard2->WithLabelValues({"v"}).Inc();
  // Only one line appears, because no label values were ever asked of the shard "1" counter and it
  // has no series yet.
  EXPECT_EQ(GatherText(r), "# HELP x_total h\n# TYPE x_total counter\nx_total{a=\"v\",shard=\"0\"} 1\n");
}

TEST(Registry, UnregisterFreesTheName) {
  Registry r;
  auto a = NewCounter({.name = "n_total", .help = "h"});
  EXPECT_FALSE(r.Unregister(*a));
  ASSERT_FALSE(r.Register(a));
  EXPECT_TRUE(r.Unregister(*a));
  // The second removal finds no entry, so it reports false and lowers no count.
  EXPECT_FALSE(r.Unregister(*a));
  EXPECT_EQ(GatherText(r), "");
  // After the last descriptor of a name is gone, the name may come back with other dimensions.
  auto b = NewGauge({.name = "n_total", .help = "other"}, {"k"});
  // Type, help text and label names all differ from those of the counter, so this would be refused
  // if Unregister had left the old dimensions behind.
  EXPECT_FALSE(r.Register(b));
}

TEST(Registry, GatherChecksWhatCollectorsGive) {
  Desc d{"g", "h", MetricType::kGauge, {"a"}, {}};
  struct Case {
    std::vector<std::shared_ptr<Collector>> collectors;
    std::string error;
  } cases[] = {
      {{Fixed({d}, {{"g", "h", MetricType::kGauge, {Series({{"a", "1"}}, 1), Series({{"a", "1"}}, 2)}}})},
       "series g{a=\"1\"} was collected twice"},
      // Two collectors that describe different const labels but give the same series.
      {{Fixed({{"g", "h", MetricType::kGauge, {}, {{"s", "1"}}}}, {{"g", "h", MetricType::kGauge, {Series({}, 1)}}}),
        Fixed({{"g", "h", MetricType::kGauge, {}, {{"s", "2"}}}}, {{"g", "h", MetricType::kGauge, {Series({}, 2)}}})},
       "series g{} was collected twice"},
      {{Fixed({{"g", "h", MetricType::kGauge, {}, {{"s", "1"}}}}, {{"g", "h", MetricType::kGauge, {Series({}, 1)}}}),
        Fixed({{"g", "h", MetricType::kGauge, {}, {{"s", "2"}}}}, {{"g", "h", MetricType::kCounter, {Series({}, 2)}}})},
       "collected families named \"g\" differ in type or help text"},
      {{Fixed({d}, {{"g", "h", MetricType::kGauge, {Series({{"a", "1"}, {"a", "2"}}, 1)}}})},
       "series of \"g\" has the label \"a\" twice"},
      {{Fixed({{"hist", "h", MetricType::kHistogram, {}, {}}},
              {{"hist", "h", MetricType::kHistogram, {{{}, 0, 2, 1, {{1, 1}, {0.5, 2}}}}}})},
       "histogram hist{} has buckets out of order"},
  };
  for (const Case& c : cases) {
    Registry r;
    // Registration has to succeed in each case: the mistakes are in the collected records, which
    // Register does not look at.
    for (const auto& collector : c.collectors) ASSERT_FALSE(r.Register(collector));
    auto gathered = r.Gather();
    // The whole message is compared, so a case must raise its one error and no other. Where the
    // types differ, the second family stays out of the merge, and its equal label set is not
    // reported as a repeat on top.
    EXPECT_EQ(gathered.error().Message(), c.error);
  }
}

TEST(Registry, SortsWhatCollectorsGiveUnsorted) {
  Registry r;
  Desc d{"g", "h", MetricType::kGauge, {"b", "a"}, {}};
  // Labels, series and values all come in the wrong order here. Sorted by a and then b, the series
  // are (0, 0), (1, 1) and (1, 2), with the values 3, 2 and 1. The family "empty" has no series
  // and leaves no trace in the text.
  ASSERT_FALSE(r.Register(Fixed({d}, {{"g",
                                       "h",
                                       MetricType::kGauge,
                                       {Series({{"b", "2"}, {"a", "1"}}, 1), Series({{"b", "1"}, {"a", "1"}}, 2),
                                        Series({{"b", "0"}, {"a", "0"}}, 3)}},
                                      {"empty", "h", MetricType::kGauge, {}}})));
  EXPECT_EQ(GatherText(r),
            "# HELP g h\n# TYPE g gauge\ng{a=\"0\",b=\"0\"} 3\ng{a=\"1\",b=\"1\"} "
            "2\ng{a=\"1\",b=\"2\"} 1\n");
}

TEST(Registry, ConcurrentRegistrationUpdatesAndGathers) {
  Registry r;
  auto shared = r.MustRegister(NewCounter({.name = "shared_total", .help = "h"}, {"t"}));
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has a name of its own, so its registrations can not clash with those of the
      // others, while every one of them replaces the plan that the other threads gather from.
      auto own = NewGauge({.name = "own_" + std::to_string(t), .help = "h"});
      for (int i = 0; i < 200; ++i) {
        // A fatal assertion returns only from this lambda: it ends the one thread, and the others
        // run on to the join.
        ASSERT_FALSE(r.Register(own));
        // With i % 4 the threads compete to create the same four series and then to update them.
        shared->WithLabelValues({std::to_string(i % 4)}).Inc();
        ASSERT_TRUE(r.Gather().ok());
        ASSERT_TRUE(r.Unregister(*own));
      }
    });
  }
  for (auto& t : threads) t.join();
  auto families = r.Gather();
  ASSERT_TRUE(families.ok());
  // Every thread unregistered its gauge in its last round, so only shared_total is left.
  ASSERT_EQ(families->size(), 1u);
  double total = 0;
  for (const Metric& m : (*families)[0].metrics) total += m.value;
  // No increment may be lost: 6 threads with 200 rounds each make 1200, spread over four series of
  // 300.
  EXPECT_EQ(total, 6 * 200);
}

TEST(DefaultRegistry, IsOneAndHoldsTheProcessAndRuntimeCollectors) {
  EXPECT_EQ(&DefaultRegistry(), &DefaultRegistry());
  auto families = DefaultRegistry().Gather();
  ASSERT_TRUE(families.ok()) << families.error().Message();
  std::vector<std::string> names;
  for (const MetricFamily& f : *families) names.push_back(f.name);
  // Looks only for the presence of these names, because the registry belongs to the whole test
  // program and may hold other families too.
  for (const char* name :
       {"process_cpu_seconds_total", "process_open_fds", "process_max_fds", "process_virtual_memory_bytes",
        "process_virtual_memory_max_bytes", "process_resident_memory_bytes", "process_start_time_seconds",
        "runtime_info", "runtime_threads", "runtime_malloc_in_use_bytes"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // The process and runtime collectors are in place: registering another is refused.
  EXPECT_TRUE(base::As<AlreadyRegisteredError>(DefaultRegistry().Register(NewProcessCollector())));
}

// The registry's own text path against the records path, byte for byte, on families that need
// every part of the writer: escaping, const labels, series sorting, special values, histogram
// bounds of both forms, a family without series and records from another collector in between.
TEST(Registry, GatherTextWritesWhatGatherAndWriteTextWrite) {
  Registry r;
  auto calls = r.MustRegister(NewCounter(
      {.name = "calls_total", .help = "Help with a \\ backslash\nand \"quotes\".", .const_labels = {{"build", "v\"1"}}},
      {"path", "code"}));
  auto level = r.MustRegister(NewGauge({.name = "level"}));
  auto fraction = r.MustRegister(NewGauge({.name = "fraction", .help = "F.", .const_labels = {{"a", "b"}}}));
  auto sizes = r.MustRegister(NewHistogram(
      {.name = "sizes_bytes", .help = "S.", .buckets = ExponentialBuckets(128, 2, 27)}, {"endpoint", "proxy"}));
  auto latency = r.MustRegister(NewHistogram({.name = "latency_seconds", .help = "L."}));
  // Gets no label values and so has no series; neither path may write even its HELP and TYPE
  // lines.
  r.MustRegister(NewCounter({.name = "unused_total", .help = "U."}, {"k"}));
  // The name sorts between "level" and "sizes_bytes", so the records have to be slotted in between
  // families written directly. Its two series are also given in reverse order.
  Desc generic{"m_generic", "G.", MetricType::kGauge, {"z"}, {}};
  r.MustRegister(
      Fixed({generic}, {{"m_generic", "G.", MetricType::kGauge, {Series({{"z", "2"}}, 2), Series({{"z", "1"}}, 1)}}}));

  // Puts a backslash, quotes and a line break into one label value, which is everything a label
  // value has to escape in the text format.
  calls->WithLabelValues({"C:\\dir \"quoted\"\nnext line", "200"}).Inc();
  calls->WithLabelValues({"Zürich", "500"}).Add(2.5);
  // An empty label value is still a series of its own, and 1e20 is beyond the range of a 64-bit
  // integer.
  calls->WithLabelValues({"", "200"}).Add(1e20);
  calls->WithLabelValues({"b", "200"}).Inc();
  calls->WithLabelValues({"ab", "200"}).Inc();
  // NaN does not equal itself, so a comparison of values would fail here; a comparison of the
  // written texts works.
  level->WithLabelValues({}).Set(NAN);
  fraction->WithLabelValues({}).Set(-0.1);
  sizes->WithLabelValues({"queryData", "false"}).Observe(1500000);
  sizes->WithLabelValues({"queryData", "false"}).Observe(100);
  // No finite bound holds infinity, so it counts only under +Inf and makes the sum infinite. The
  // NaN observed below likewise turns the sum of `latency` into NaN.
  sizes->WithLabelValues({"callResource", "true"}).Observe(INFINITY);
  latency->WithLabelValues({}).Observe(0.042);
  latency->WithLabelValues({}).Observe(NAN);

  // The reference comes from the records path. The three checks after it make sure that it is a
  // real text, with the generic records sorted in and the unused family absent, before anything is
  // compared with it.
  const std::string expected = GatherText(r);
  ASSERT_EQ(expected.find("error"), std::string::npos) << expected;
  ASSERT_NE(expected.find("m_generic{z=\"1\"} 1\n"), std::string::npos);
  ASSERT_EQ(expected.find("unused_total"), std::string::npos);
  // Text already in the string has to survive, as the method appends to it.
  std::string out = "kept|";
  ASSERT_FALSE(r.GatherText(out));
  EXPECT_EQ(out, "kept|" + expected);

  // A second family of one name (other const labels) makes both go through the records, merged.
  auto other = r.MustRegister(NewGauge({.name = "fraction", .help = "F.", .const_labels = {{"a", "c"}}}));
  other->WithLabelValues({}).Set(3);
  out.clear();
  ASSERT_FALSE(r.GatherText(out));
  EXPECT_EQ(out, GatherText(r));
  EXPECT_NE(out.find("fraction{a=\"b\"} -0.1\nfraction{a=\"c\"} 3\n"), std::string::npos) << out;
  // This leaves "fraction" with a single descriptor again, so it returns to the direct path.
  // Removing `level` as well covers a directly written family that goes away.
  ASSERT_TRUE(r.Unregister(*other));
  ASSERT_TRUE(r.Unregister(*level));
  out.clear();
  ASSERT_FALSE(r.GatherText(out));
  EXPECT_EQ(out, GatherText(r));
  EXPECT_EQ(out.find("level"), std::string::npos);
}

// A collector made of families, as the server's call metrics are, writes them itself as well.
TEST(Registry, GatherTextWritesTheFamiliesOfACompositeCollector) {
  // Passes all three calls on to both families, so what is described, collected and written
  // directly stays the same set. AppendTextFamilies adds z_started_total before a_seconds, so the
  // text is in order only if the registry sorts the parts of one collector too.
  class Pair final : public Collector {
   public:
    void Describe(std::vector<Desc>& out) const override {
      started->Describe(out);
      seconds->Describe(out);
    }
    void Collect(std::vector<MetricFamily>& out) const override {
      started->Collect(out);
      seconds->Collect(out);
    }
    void AppendTextFamilies(std::vector<const internal::TextCollector*>& out) const override {
      started->AppendTextFamilies(out);
      seconds->AppendTextFamilies(out);
    }
    std::shared_ptr<CounterFamily> started = NewCounter({.name = "z_started_total", .help = "S."}, {"method"});
    std::shared_ptr<HistogramFamily> seconds =
        NewHistogram({.name = "a_seconds", .help = "A.", .buckets = {0.5, 1e6}}, {"method"});
  };
  Registry r;
  auto pair = r.MustRegister(std::make_shared<Pair>());
  // "m" sorts between the two families of the pair, so the registry must be able to write another
  // collector's family between them.
  r.MustRegister(NewGauge({.name = "m", .help = "M."}));
  pair->started->WithLabelValues({"QueryData"}).Inc();
  pair->started->WithLabelValues({"CheckHealth"}).Inc();
  pair->seconds->WithLabelValues({"QueryData"}).Observe(0.25);
  std::string out;
  ASSERT_FALSE(r.GatherText(out));
  EXPECT_EQ(out, GatherText(r));
  EXPECT_EQ(out.find("# HELP a_seconds"), 0u) << out;
  EXPECT_NE(out.find("a_seconds_count{method=\"QueryData\"} 1\n# HELP m M.\n"), std::string::npos) << out;
}

// Another collector may give a family of a name that a registered family writes itself, or give
// records that gathering or writing refuses: GatherText then says what Gather and WriteText say.
TEST(Registry, GatherTextMergesSharedNamesAndReportsErrors) {
  // One counter serves all the cases. Each registers it in a new registry and only reads it, so
  // its series k="b" stays at 1.
  auto family = NewCounter({.name = "c_total", .help = "h"}, {"k"});
  family->WithLabelValues({"b"}).Inc();
  // Describes "x", while the first three cases give "c_total" instead. Registration sees no shared
  // name, so the counter stays on the direct path and the clash only turns up during the gather.
  Desc described{"x", "h", MetricType::kCounter, {"k"}, {}};
  struct Case {
    std::shared_ptr<Collector> other;
    std::string text_or_error;
  } cases[] = {
      {Fixed({described}, {{"c_total", "h", MetricType::kCounter, {Series({{"k", "a"}}, 4)}}}),
       "# HELP c_total h\n# TYPE c_total counter\nc_total{k=\"a\"} 4\nc_total{k=\"b\"} 1\n"},
      {Fixed({described}, {{"c_total", "h", MetricType::kCounter, {Series({{"k", "b"}}, 4)}}}),
       "series c_total{k=\"b\"} was collected twice"},
      {Fixed({described}, {{"c_total", "other", MetricType::kCounter, {Series({{"k", "a"}}, 4)}}}),
       "collected families named \"c_total\" differ in type or help text"},
      {Fixed({described}, {{"x", "h", MetricType::kCounter, {Series({{"bad-name", "a"}}, 4)}}}),
       "invalid label name \"bad-name\" in metric \"x\""},
  };
  for (const Case& c : cases) {
    Registry r;
    ASSERT_FALSE(r.Register(family));
    ASSERT_FALSE(r.Register(c.other));
    std::string out = "kept|";
    // In the last case gathering succeeds and the writer refuses the label name. "c_total" sorts
    // before "x" and has been written by then, so it has to be taken back out of `out`.
    base::Error err = r.GatherText(out);
    // The 5 is the length of "kept|", the text that was there before the call.
    EXPECT_EQ(err ? err.Message() : out.substr(5), c.text_or_error);
    EXPECT_EQ(err ? out : out.substr(0, 5), "kept|");  // on error nothing is written
  }
}

TEST(Registry, ConcurrentRegistrationUpdatesAndTextGathers) {
  Registry r;
  auto shared = r.MustRegister(NewHistogram({.name = "shared_seconds", .help = "h"}, {"t"}));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      auto own = NewGauge({.name = "own_" + std::to_string(t), .help = "h"});
      std::string out;
      for (int i = 0; i < 200; ++i) {
        ASSERT_FALSE(r.Register(own));
        shared->WithLabelValues({std::to_string(i % 4)}).Observe(0.01 * i);
        // Without this, the search below could find the gauge in the text of an earlier round.
        out.clear();
        ASSERT_FALSE(r.GatherText(out));
        // The gauge was registered by this same thread before the gather, so the plan taken must
        // contain it, whatever the other threads change meanwhile. It was never set, yet it has a
        // series and so gets its TYPE line.
        ASSERT_NE(out.find("# TYPE own_" + std::to_string(t) + " gauge\n"), std::string::npos);
        ASSERT_TRUE(r.Unregister(*own));
      }
    });
  }
  for (auto& t : threads) t.join();
  std::string out;
  ASSERT_FALSE(r.GatherText(out));
  // The two paths can be compared only now: while the threads ran, values could change between one
  // gather and the next.
  EXPECT_EQ(out, GatherText(r));
  // i % 4 is 0 in 50 of the 200 rounds, and four threads make that 200 observations.
  EXPECT_NE(out.find("shared_seconds_count{t=\"0\"} 200\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace orvane::metrics
