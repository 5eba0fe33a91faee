#include "tools/plugin_host/bench.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

namespace orvane::tools {
namespace {

TEST(BenchMix, EachKindRunsAsOftenAsItsWeightAndFailuresAreCounted) {
  std::mutex mu;
  std::map<std::string, int> seen;
  auto counter = [&](std::string name, bool fail) {
    return [&, name, fail]() -> base::Error {
      std::lock_guard<std::mutex> lock(mu);
      ++seen[name];
      return fail && seen[name] > 1 ? base::New("no " + name) : base::Error();
    };
  };
  // 6:2:1 over 900 calls (plus one warm-up each); the failing kind fails after its warm-up.
  std::vector<BenchCall> mix = {{"a", 6, counter("a", false)},
                                {"b", 2, counter("b", false)},
                                {"c", 1, counter("c", true)},
                                {"off", 0, counter("off", false)}};
  base::Result<BenchResult> r = RunBenchMix(mix, 3, 900);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(seen["a"], 601);
  EXPECT_EQ(seen["b"], 201);
  EXPECT_EQ(seen["c"], 101);
  EXPECT_EQ(seen.count("off"), 0u);
  EXPECT_EQ(r->errors, 100);
  EXPECT_EQ(r->first_error.Message(), "no c");
  EXPECT_EQ(r->latencies_us.size(), 800u);
  ASSERT_EQ(r->kinds.size(), 3u);
  EXPECT_EQ(r->kinds[0].calls, 600);
  EXPECT_EQ(r->kinds[2].calls, 0);
  EXPECT_NE(FormatBench(*r).find("  a: 600 calls, p50 "), std::string::npos) << FormatBench(*r);

  EXPECT_EQ(RunBenchMix({{"x", 0, counter("x", false)}}, 1, 10).error().Message(), "empty mix");
  // A warm-up call that fails ends the bench before it starts.
  EXPECT_EQ(RunBenchMix({{"d", 1, [] { return base::New("down"); }}}, 1, 10).error().Message(), "down");
}

TEST(BenchCompare, MediansOfAlternatingRunsAndTheirRatios) {
  auto run = [](double seconds, std::vector<double> latencies) {
    BenchResult r;
    r.concurrency = 16;
    r.calls = 100;
    r.seconds = seconds;
    r.latencies_us = std::move(latencies);
    return r;
  };
  // calls/s: plugin 100, 200, 50 (median 100); bare 50, 400, 40 (median 50).
  const std::vector<BenchResult> plugin = {run(1, {100, 300}), run(0.5, {200, 400}), run(2, {900, 900})};
  const std::vector<BenchResult> bare = {run(2, {50, 50}), run(0.25, {100, 100}), run(2.5, {400, 800})};
  BenchResult floor = run(1, {10, 20, 30});
  const std::string out = FormatComparison(plugin, bare, &floor);
  EXPECT_NE(out.find("COMPARE concurrency=16 rounds=3 plugin_cps=100.0 bare_cps=50.0 cps_ratio=2.000 "
                     "plugin_p50_us=200.0 bare_p50_us=100.0 p50_ratio=2.000 plugin_p99_us=400.0 "
                     "bare_p99_us=100.0 p99_ratio=4.000 floor_p50_us=20.0 floor_p99_us=30.0\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("floor: raw Unix-socket round trip between two processes: p50 20.0 us"), std::string::npos);
}

TEST(BenchFloor, RawRoundTripsBetweenTwoProcesses) {
  base::Result<BenchResult> r = RunUnixRoundTrips(200);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->latencies_us.size(), 200u);
  EXPECT_GT(r->latencies_us.front(), 0);
  EXPECT_LE(r->latencies_us.front(), r->latencies_us.back());
}

}  // namespace
}  // namespace orvane::tools
