// The round-trip benchmark of plugin-host: `calls` QueryData calls over one channel from
// `concurrency` threads with the gRPC sync API, timed one by one, summed up as calls per second
// and latency percentiles.
//
// RunBench blocks until every call has been made; the stub is shared by the threads (gRPC stubs
// are thread-safe). Percentile and FormatBench are pure.
#pragma once

#include <cstdint>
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

struct BenchResult {
  int concurrency = 0;
  int64_t calls = 0;
  int64_t errors = 0;
  double seconds = 0;
  std::vector<double> latencies_us;  // of the successful calls, ascending
  base::Error first_error;           // of the first failed call
};

// Makes `calls` calls of `request` split evenly over `concurrency` threads, each with its own
// deadline of `call_timeout`, after one untimed warm-up call. Fails (before starting) with
// "--concurrency must be between 1 and 1024" or "--calls must be between 1 and 10000000", and with
// the warm-up call's error.
base::Result<BenchResult> RunBench(pluginv2::Data::Stub& stub, const pluginv2::QueryDataRequest& request,
                                   int concurrency, int64_t calls, base::Duration call_timeout);

// The nearest-rank percentile (0 < q <= 100) of ascending values; 0 for none.
double Percentile(const std::vector<double>& sorted, double q);

// Two lines: a human-readable one and a machine-readable one of key=value pairs:
//   bench: 1000 calls (0 failed) over 8 threads in 0.512 s: 1953.1 calls/s, latency p50 1.21 ms, ...
//   BENCH calls=1000 errors=0 concurrency=8 seconds=0.512 calls_per_second=1953.1 p50_us=1210 ...
std::string FormatBench(const BenchResult& result);

}  // namespace orvane::tools
