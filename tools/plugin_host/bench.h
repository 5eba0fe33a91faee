// The round-trip benchmark of plugin-host: `calls` QueryData calls (or a mix of kinds of calls)
// over one channel from `concurrency` threads with the gRPC sync API, timed one by one, summed up
// as calls per second and latency percentiles; the comparison of a plugin with the bare gRPC server
// over alternating runs; and the physical floor, a raw round trip over a Unix socket between two
// processes.
//
// RunBench and RunBenchMix block until every call has been made; the stub is shared by the threads
// (gRPC stubs are thread-safe). Percentile, FormatBench and FormatComparison are pure.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "genproto/pluginv2/backend.grpc.pb.h"

namespace orvane::tools {

// Bounds that keep the latency table small: at most 1024 threads and 10 million calls.
inline constexpr int kMaxBenchConcurrency = 1024;
inline constexpr int64_t kMaxBenchCalls = 10'000'000;

// The calls of one kind within a mix.
struct KindResult {
  std::string name;
  int64_t calls = 0;
  double p50_us = 0, p99_us = 0;
};

struct BenchResult {
  int concurrency = 0;
  int64_t calls = 0;
  int64_t errors = 0;
  double seconds = 0;
  std::vector<double> latencies_us;  // of the successful calls, ascending
  base::Error first_error;           // of the first failed call
  std::vector<KindResult> kinds;     // with more than one kind of call: each kind's share
  double server_cpu_seconds = -1;    // the server process's CPU time over the run; < 0: not measured
};

// One kind of call of a mixed bench and its weight (0 leaves it out).
struct BenchCall {
  std::string name;
  int weight = 1;
  std::function<base::Error()> call;  // one call with its own deadline
};

// Makes `calls` calls of `request` split evenly over `concurrency` threads, each with its own
// deadline of `call_timeout`, after one untimed warm-up call. Fails (before starting) with
// "--concurrency must be between 1 and 1024" or "--calls must be between 1 and 10000000", and with
// the warm-up call's error.
base::Result<BenchResult> RunBench(pluginv2::Data::Stub& stub, const pluginv2::QueryDataRequest& request,
                                   int concurrency, int64_t calls, base::Duration call_timeout);

// As RunBench, over a mix: the kinds take turns in a fixed interleaved order, each as often as its
// weight says. The warm-up makes one call of each kind. Fails as RunBench, and with "empty mix"
// when no kind has a weight.
base::Result<BenchResult> RunBenchMix(const std::vector<BenchCall>& mix, int concurrency, int64_t calls);

// A raw round trip between two processes: a child process made with fork answers each 200-byte
// message over a Unix socket pair with 600 bytes (as a small QueryData call), `round_trips` times
// after a short warm-up. The result's latencies are those of the round trips.
base::Result<BenchResult> RunUnixRoundTrips(int64_t round_trips);

// The comparison of alternating runs of the plugin and the bare server (the same number of each,
// at least one): the median of the runs' calls per second, p50 and p99 of each, the ratios
// plugin/bare, and the raw round trip's p50 and p99 when `floor` is given; with the server CPU
// measured for every run also the median CPU per call of each and their ratio:
//   compare: plugin 3412.0 calls/s p50 0.281 ms p99 0.512 ms | bare 3300.1 calls/s ... | ratio 1.03x ...
//   server CPU per call: plugin 41.2 us | bare 44.0 us | plugin/bare 0.936x
//   COMPARE concurrency=1 rounds=3 plugin_cps=3412.0 bare_cps=3300.1 cps_ratio=1.034 plugin_p50_us=...
//           ... plugin_cpu_us_per_call=41.2 bare_cpu_us_per_call=44.0 cpu_ratio=0.936
std::string FormatComparison(const std::vector<BenchResult>& plugin, const std::vector<BenchResult>& bare,
                             const BenchResult* floor);

// The nearest-rank percentile (0 < q <= 100) of ascending values; 0 for none.
double Percentile(const std::vector<double>& sorted, double q);

// Two lines: a human-readable one and a machine-readable one of key=value pairs (with the server
// CPU per call, server_cpu_us_per_call, when measured):
//   bench: 1000 calls (0 failed) over 8 threads in 0.512 s: 1953.1 calls/s, latency p50 1.21 ms, ...
//   BENCH calls=1000 errors=0 concurrency=8 seconds=0.512 calls_per_second=1953.1 p50_us=1210 ...
std::string FormatBench(const BenchResult& result);

}  // namespace orvane::tools
