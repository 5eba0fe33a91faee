#include "tools/plugin_host/bench.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "tools/plugin_host/bench_paths.h"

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

TEST(BenchCompare, ServerCpuPerCallIsShownOnlyWhenEveryRunMeasuredIt) {
  auto run = [](int64_t calls, int64_t errors, double cpu) {
    BenchResult r;
    r.concurrency = 1;
    r.calls = calls;
    r.errors = errors;
    r.seconds = 1;
    r.latencies_us = {10};
    r.server_cpu_seconds = cpu;
    return r;
  };
  // Per successful call: plugin 100, 50 and 20 us (median 50); bare 100 us each.
  const std::vector<BenchResult> plugin = {run(1000, 0, 0.1), run(1000, 0, 0.05), run(1100, 100, 0.02)};
  const std::vector<BenchResult> bare = {run(100, 0, 0.01), run(100, 0, 0.01), run(100, 0, 0.01)};
  std::string out = FormatComparison(plugin, bare, nullptr);
  EXPECT_NE(out.find("server CPU per call: plugin 50.00 us | bare 100.00 us | plugin/bare 0.500x\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find(" plugin_cpu_us_per_call=50.00 bare_cpu_us_per_call=100.00 cpu_ratio=0.500\n"), std::string::npos)
      << out;
  EXPECT_NE(FormatBench(plugin[2]).find(" server_cpu_us_per_call=20.00\n"), std::string::npos);

  std::vector<BenchResult> unmeasured = bare;
  unmeasured[1].server_cpu_seconds = -1;
  out = FormatComparison(plugin, unmeasured, nullptr);
  EXPECT_EQ(out.find("cpu"), std::string::npos) << out;
  EXPECT_EQ(FormatBench(unmeasured[1]).find("CPU"), std::string::npos);
}

TEST(BenchBulk, MediansRatiosAndBothFloors) {
  auto run = [](int64_t items, int64_t bytes, double seconds, double cpu) {
    TransferResult r;
    r.calls = 2;
    r.items = items;
    r.bytes = bytes;
    r.seconds = seconds;
    r.server_cpu_seconds = cpu;
    return r;
  };
  // Plugin: 1000 items/s and 1 MB/s in each run, CPU 2, 1 and 3 us per item (median 2); bare: 500
  // items/s, 4 us per item. Floor: 4 MB/s; with a floor time of 0.5 ms per call.
  const std::vector<TransferResult> plugin = {run(1000, 1'000'000, 1, 0.002), run(2000, 2'000'000, 2, 0.002),
                                              run(3000, 3'000'000, 3, 0.009)};
  const std::vector<TransferResult> bare = {run(500, 500'000, 1, 0.002), run(500, 500'000, 1, 0.002),
                                            run(1000, 1'000'000, 2, 0.004)};
  const TransferResult floor = run(10, 4'000'000, 1, -1);
  const std::string out = FormatBulkComparison("chunked", "frame", plugin, bare, floor, 0.0005);
  EXPECT_NE(out.find("COMPARE_BULK kind=chunked rounds=3 plugin_items_per_s=1000.0 bare_items_per_s=500.0 "
                     "items_ratio=2.000 plugin_bytes_per_s=1000000.0 bare_bytes_per_s=500000.0 "
                     "plugin_ms_per_call=1000.0000 bare_ms_per_call=500.0000 plugin_cpu_us_per_item=2.0000 "
                     "bare_cpu_us_per_item=4.0000 cpu_ratio=0.500 floor_bytes_per_s=4000000.0 "
                     "plugin_floor_ratio=0.250 bare_floor_ratio=0.125 floor_ms_per_call=0.5000 "
                     "plugin_floor_time_ratio=2000.000\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("(10 messages of 400000 bytes)"), std::string::npos) << out;
  EXPECT_NE(out.find("plugin 1000.0 frames/s"), std::string::npos) << out;
  EXPECT_EQ(FormatBulkComparison("stream", "packet", plugin, bare, floor, 0).find("floor_ms"), std::string::npos);
}

TEST(BenchBulk, ReplayFilesKeepEveryMessageAndRefuseDamage) {
  char dir_template[] = "/tmp/bench-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template, path = dir + "/replay";
  // Empty, binary and large messages (over 2^24 bytes: all four length bytes in use).
  const std::vector<std::string> messages = {"", std::string("a\0\xff", 3), std::string((1 << 24) + 3, 'z')};
  ASSERT_FALSE(WriteReplayFile(path, messages));
  base::Result<std::vector<std::string>> back = ReadReplayFile(path);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_TRUE(*back == messages);

  struct Case {
    std::string bytes;
    int64_t max;
    std::string error;
  };
  const std::vector<Case> cases = {
      {std::string("\x02\0\0\0ab\x01\0", 8), 100, "ends inside a length"},
      {std::string("\x05\0\0\0ab", 6), 100, "ends inside a message"},
      {std::string("\x02\0\0\0ab", 6), 5, "6 bytes, over the limit of 5"},
  };
  for (const Case& c : cases) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    base::Result<std::vector<std::string>> r = ReadReplayFile(path, c.max);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().Message(), "replay file " + path + ": " + c.error);
  }
  EXPECT_FALSE(ReadReplayFile(dir + "/missing").ok());
  std::remove(path.c_str());
  ::rmdir(dir.c_str());
}

TEST(BenchFloor, RawTransferMovesEveryByteAndIsBounded) {
  base::Result<TransferResult> r = RunUnixTransfer(300, 1000);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->items, 300);
  EXPECT_EQ(r->bytes, 300'000);
  EXPECT_GT(r->seconds, 0);
  EXPECT_FALSE(RunUnixTransfer(2, size_t{1} << 30).ok());
  EXPECT_FALSE(RunUnixTransfer(0, 10).ok());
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
