#include "tools/plugin_host/bench.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "base/strings.h"

namespace orvane::tools {
namespace {

using Clock = std::chrono::steady_clock;

grpc::Status Call(pluginv2::Data::Stub& stub, const pluginv2::QueryDataRequest& request,
                  base::Duration timeout) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout));
  pluginv2::QueryDataResponse response;
  return stub.QueryData(&ctx, request, &response);
}

base::Error StatusToError(const grpc::Status& st) {
  return base::Wrap(base::FromGrpcStatus(base::GrpcStatus{static_cast<int>(st.error_code()),
                                                          st.error_message(), ""}),
                    "/pluginv2.Data/QueryData");
}

}  // namespace

base::Result<BenchResult> RunBench(pluginv2::Data::Stub& stub, const pluginv2::QueryDataRequest& request,
                                   int concurrency, int64_t calls, base::Duration call_timeout) {
  if (concurrency < 1 || concurrency > kMaxBenchConcurrency) {
    return base::Errorf("--concurrency must be between 1 and %d", kMaxBenchConcurrency);
  }
  if (calls < 1 || calls > kMaxBenchCalls) {
    return base::Errorf("--calls must be between 1 and %lld", static_cast<long long>(kMaxBenchCalls));
  }
  if (grpc::Status st = Call(stub, request, call_timeout); !st.ok()) return StatusToError(st);

  struct PerThread {
    std::vector<double> latencies_us;
    int64_t errors = 0;
    grpc::Status first_error;
    bool failed = false;
  };
  std::vector<PerThread> per(static_cast<size_t>(concurrency));
  std::vector<std::thread> threads;
  threads.reserve(per.size());
  const auto start = Clock::now();
  for (int t = 0; t < concurrency; ++t) {
    const int64_t mine = calls / concurrency + (t < calls % concurrency ? 1 : 0);
    threads.emplace_back([&, t, mine] {
      PerThread& p = per[static_cast<size_t>(t)];
      p.latencies_us.reserve(static_cast<size_t>(mine));
      for (int64_t i = 0; i < mine; ++i) {
        const auto t0 = Clock::now();
        grpc::Status st = Call(stub, request, call_timeout);
        const auto t1 = Clock::now();
        if (st.ok()) {
          p.latencies_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        } else {
          if (!p.failed) p.first_error = st;
          p.failed = true;
          ++p.errors;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  const auto end = Clock::now();

  BenchResult r;
  r.concurrency = concurrency;
  r.calls = calls;
  r.seconds = std::chrono::duration<double>(end - start).count();
  r.latencies_us.reserve(static_cast<size_t>(calls));
  for (PerThread& p : per) {
    r.latencies_us.insert(r.latencies_us.end(), p.latencies_us.begin(), p.latencies_us.end());
    r.errors += p.errors;
    if (p.failed && !r.first_error) r.first_error = StatusToError(p.first_error);
  }
  std::sort(r.latencies_us.begin(), r.latencies_us.end());
  return r;
}

double Percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const double rank = std::ceil(q / 100.0 * static_cast<double>(sorted.size()));
  const size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
  return sorted[std::min(index, sorted.size() - 1)];
}

std::string FormatBench(const BenchResult& r) {
  const double per_second = r.seconds > 0 ? static_cast<double>(r.calls - r.errors) / r.seconds : 0;
  const double p50 = Percentile(r.latencies_us, 50);
  const double p90 = Percentile(r.latencies_us, 90);
  const double p99 = Percentile(r.latencies_us, 99);
  std::string out = base::StrFormat(
      "bench: %lld calls (%lld failed) over %d threads in %.3f s: %.1f calls/s, latency p50 %.3f ms, "
      "p90 %.3f ms, p99 %.3f ms\n",
      static_cast<long long>(r.calls), static_cast<long long>(r.errors), r.concurrency, r.seconds,
      per_second, p50 / 1000, p90 / 1000, p99 / 1000);
  base::StrAppendFormat(out,
                        "BENCH calls=%lld errors=%lld concurrency=%d seconds=%.6f calls_per_second=%.1f "
                        "p50_us=%.1f p90_us=%.1f p99_us=%.1f\n",
                        static_cast<long long>(r.calls), static_cast<long long>(r.errors), r.concurrency,
                        r.seconds, per_second, p50, p90, p99);
  return out;
}

}  // namespace orvane::tools
