/*
 * Compares the text writer's output byte for byte with literal expected strings, so a change in
 * spacing, line order or number form fails here. Small helpers run one call on an empty string and
 * return what it appended. The tests go from single numbers through escaping and histogram layout
 * to failing input. Failing calls are checked for both their message and the state of the caller's
 * buffer.
 */
#include "metrics/text_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvane::metrics {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

std::string SampleValue(double v) {
  std::string out;
  AppendSampleValue(out, v);
  return out;
}

std::string BoundValue(double v) {
  std::string out;
  AppendBoundValue(out, v);
  return out;
}

// A failed write is reported without stopping the test. The string is then empty, because
// WriteText cuts back to the starting length, so the caller's comparison fails as well.
std::string Text(const MetricFamily& family) {
  std::string out;
  base::Error err = WriteText(out, family);
  EXPECT_FALSE(err) << err.Message();
  return out;
}

// The rows around 1e15 hold the strict limit in FormatSample: 999999999999999 goes through int64
// and keeps its digits, while 1e15 falls to the shortest form, "1e+15". The 20-digit row is too
// big for int64, so it must take the second path too; plain digits win there because the exponent
// form would need 22 characters.
TEST(TextFormat, SampleValues) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-1, "-1"},
      {42, "42"},
      {1e6, "1000000"},  // whole values without exponent
      {18446744073.0, "18446744073"},
      {999999999999999.0, "999999999999999"},
      {1e15, "1e+15"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},  // shortest form that reads back exactly
      {2.5e-7, "2.5e-07"},
      {-3.75, "-3.75"},
      {1.8446744073709552e19, "18446744073709551616"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
      {std::nan(""), "NaN"},
  };
  // Comparing text rather than doubles lets the NaN row work, since NaN is not equal to itself.
  for (const Case& c : cases) EXPECT_EQ(SampleValue(c.value), c.text) << c.text;
}

// The rows sit on both sides of the exponent limits in FormatBound. 0.0001 has exponent -4 and is
// written fixed, 1e-05 has -5 and stays scientific; 999999 has exponent 5 and is fixed, 1e6 has 6
// and is not.
TEST(TextFormat, BoundValuesLikeOtherClients) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.005, "0.005"},
      {0.01, "0.01"},
      {0.25, "0.25"},
      {1, "1"},
      {2.5, "2.5"},
      {10, "10"},
      {100, "100"},
      {0.0001, "0.0001"},
      {1e-05, "1e-05"},
      {128, "128"},
      {131072, "131072"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1048576, "1.048576e+06"},
      {8589934592, "8.589934592e+09"},
      {-2, "-2"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(BoundValue(c.value), c.text) << c.text;
}

TEST(TextFormat, CounterAndGaugeWithEscaping) {
  // The same double quote stays bare in help text but gets a backslash in a label value, which is
  // the difference the quote argument of Escape makes.
  MetricFamily counter{"requests_total", "Requests \\ served.\nSecond line \"quoted\".", MetricType::kCounter, {}};
  counter.metrics.push_back({{{"code", "200"}, {"path", "C:\\dir \"x\"\nnext"}}, 3, 0, 0, {}});
  // An empty label value still gives a pair, path="", rather than being dropped.
  counter.metrics.push_back({{{"code", "500"}, {"path", ""}}, 0.5, 0, 0, {}});
  EXPECT_EQ(Text(counter),
            "# HELP requests_total Requests \\\\ served.\\nSecond line \"quoted\".\n"
            "# TYPE requests_total counter\n"
            "requests_total{code=\"200\",path=\"C:\\\\dir \\\"x\\\"\\nnext\"} 3\n"
            "requests_total{code=\"500\",path=\"\"} 0.5\n");

  MetricFamily gauge{"temperature", "", MetricType::kGauge, {}};
  gauge.metrics.push_back({{}, -kInf, 0, 0, {}});
  // No help text: no HELP line.
  EXPECT_EQ(Text(gauge), "# TYPE temperature gauge\ntemperature -Inf\n");
}

// The lengths matter. In "01234567\\" the first word is skipped and the backslash is found in the
// one-byte tail; in "0123456\"" the quote is the eighth byte, so the word test stops and the byte
// loop starts from 0. The Zürich row shows that quotes after non-ASCII bytes are still escaped.
TEST(TextFormat, EscapesAtEveryPosition) {
  // Plain runs are skipped 8 bytes at a time; what needs escaping must be found in any position.
  struct Case {
    std::string value;
    std::string escaped;
  } cases[] = {
      {"", ""},
      {"01234567", "01234567"},
      {"0123456789abcdefghij", "0123456789abcdefghij"},
      {"01234567\\", "01234567\\\\"},
      {"0123456\"", "0123456\\\""},
      {"012345678\n9", "012345678\\n9"},
      {"0123456789abcdef\\\"\n", "0123456789abcdef\\\\\\\"\\n"},
      {"\n\n\n\n\n\n\n\n\n", "\\n\\n\\n\\n\\n\\n\\n\\n\\n"},
      {"plain ascii 12345678 Zürich \"x\"", "plain ascii 12345678 Zürich \\\"x\\\""},
  };
  for (const Case& c : cases) {
    MetricFamily family{"m", "", MetricType::kGauge, {}};
    family.metrics.push_back({{{"v", c.value}}, 1, 0, 0, {}});
    EXPECT_EQ(Text(family), "# TYPE m gauge\nm{v=\"" + c.escaped + "\"} 1\n") << c.value;
  }
  // Not UTF-8 after a long plain run.
  MetricFamily family{"m", "", MetricType::kGauge, {}};
  // 0xc3 opens a two-byte sequence that never continues. It comes after 16 skipped bytes, so the
  // byte loop has to notice it in the tail.
  family.metrics.push_back({{{"v", "0123456789abcdef\xc3"}}, 1, 0, 0, {}});
  std::string out;
  EXPECT_EQ(WriteText(out, family).Message(), "a label value of metric \"m\" is not valid UTF-8");
}

TEST(TextFormat, HistogramLayout) {
  MetricFamily family{"latency_seconds", "Latency.", MetricType::kHistogram, {}};
  Metric m;
  m.labels = {{"method", "Get"}};
  // Counts are cumulative. The last bound holds 4 of 5 samples, so the added +Inf line must take
  // its 5 from sample_count.
  m.buckets = {{0.005, 1}, {0.5, 3}, {1, 3}, {1e6, 4}};
  m.sample_count = 5;
  m.sample_sum = 12.75;
  family.metrics.push_back(m);
  // Following a labelled series with four bounds, this one fails if labels or formatted bounds are
  // carried over in the shared scratch space.
  Metric unlabelled;
  unlabelled.buckets = {{1, 0}, {kInf, 2}};  // +Inf given by the collector is not written twice
  unlabelled.sample_count = 2;
  unlabelled.sample_sum = 7;
  family.metrics.push_back(unlabelled);
  EXPECT_EQ(Text(family),
            "# HELP latency_seconds Latency.\n"
            "# TYPE latency_seconds histogram\n"
            "latency_seconds_bucket{method=\"Get\",le=\"0.005\"} 1\n"
            "latency_seconds_bucket{method=\"Get\",le=\"0.5\"} 3\n"
            "latency_seconds_bucket{method=\"Get\",le=\"1\"} 3\n"
            "latency_seconds_bucket{method=\"Get\",le=\"1e+06\"} 4\n"
            "latency_seconds_bucket{method=\"Get\",le=\"+Inf\"} 5\n"
            "latency_seconds_sum{method=\"Get\"} 12.75\n"
            "latency_seconds_count{method=\"Get\"} 5\n"
            "latency_seconds_bucket{le=\"1\"} 0\n"
            "latency_seconds_bucket{le=\"+Inf\"} 2\n"
            "latency_seconds_sum 7\n"
            "latency_seconds_count 2\n");
}

// In the label cases the HELP and TYPE lines are already written when FormatLabels fails, so the
// rollback has real output to remove.
TEST(TextFormat, BadNamesAreErrorsAndLeaveTheBufferAsItWas) {
  auto family_with_label = [](MetricType type, std::string label, std::string value) {
    MetricFamily f{"ok_name", "h", type, {}};
    f.metrics.push_back({{{std::move(label), std::move(value)}}, 1, 0, 0, {}});
    return f;
  };
  struct Case {
    MetricFamily family;
    const char* error;
  } cases[] = {
      {{"bad name", "h", MetricType::kGauge, {{}}}, "invalid metric name \"bad name\""},
      {{"", "h", MetricType::kGauge, {{}}}, "invalid metric name \"\""},
      {family_with_label(MetricType::kGauge, "bad-label", "v"),
       "invalid label name \"bad-label\" in metric \"ok_name\""},
      {family_with_label(MetricType::kGauge, "__reserved", "v"),
       "invalid label name \"__reserved\" in metric \"ok_name\""},
      {family_with_label(MetricType::kHistogram, "le", "1"), "invalid label name \"le\" in metric \"ok_name\""},
      {family_with_label(MetricType::kGauge, "a", "\xff\xfe"),
       "a label value of metric \"ok_name\" is not valid UTF-8"},
      {{"ok_name", "bad \xc3", MetricType::kGauge, {{}}}, "help text of metric \"ok_name\" is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    // Text already in the buffer shows that an error cuts back to the length at the call, not to
    // zero.
    std::string out = "kept\n";
    base::Error err = WriteText(out, c.family);
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(out, "kept\n");
  }

  // A later bad family takes the earlier good ones of the same call back out.
  MetricFamily good{"good", "h", MetricType::kGauge, {{}}};
  // Uses the first row of the table, so reordering the cases changes the message expected below.
  std::vector<MetricFamily> families{good, cases[0].family};
  std::string out = "kept\n";
  EXPECT_EQ(WriteText(out, families).Message(), "invalid metric name \"bad name\"");
  EXPECT_EQ(out, "kept\n");
}

// Sequences of two, three and four bytes must come out unchanged in both help text and label
// values.
TEST(TextFormat, ValidUtf8PassesThrough) {
  MetricFamily family{"names", "Grüße → ok", MetricType::kGauge, {}};
  family.metrics.push_back({{{"city", "Zürich 東京 🙂"}}, 1, 0, 0, {}});
  EXPECT_EQ(Text(family), "# HELP names Grüße → ok\n# TYPE names gauge\nnames{city=\"Zürich 東京 🙂\"} 1\n");
}

}  // namespace
}  // namespace orvane::metrics
