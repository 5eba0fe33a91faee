#include "tools/plugin_host/bench.h"

#include <grpcpp/grpcpp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "base/unique_fd.h"
#include "tools/plugin_host/bench_paths.h"

namespace orvane::tools {
namespace {

using Clock = std::chrono::steady_clock;

// Makes one blocking call and drops the response, as only the status and the time matter. The
// context is created anew each time because gRPC does not allow one to be reused, and the deadline
// is a point in time, so it has to be computed per call.
grpc::Status Call(pluginv2::Data::Stub& stub, const pluginv2::QueryDataRequest& request, base::Duration timeout) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout));
  pluginv2::QueryDataResponse response;
  return stub.QueryData(&ctx, request, &response);
}

base::Error StatusToError(const grpc::Status& st) {
  return base::Wrap(base::FromGrpcStatus(base::GrpcStatus{static_cast<int>(st.error_code()), st.error_message(), ""}),
                    "/pluginv2.Data/QueryData");
}

}  // namespace

// The lambda holds `stub` and `request` by reference. That works because RunBenchMix joins its
// threads before it returns.
base::Result<BenchResult> RunBench(pluginv2::Data::Stub& stub, const pluginv2::QueryDataRequest& request,
                                   int concurrency, int64_t calls, base::Duration call_timeout) {
  BenchCall query{"query", 1, [&]() -> base::Error {
                    grpc::Status st = Call(stub, request, call_timeout);
                    return st.ok() ? base::Error() : StatusToError(st);
                  }};
  return RunBenchMix({std::move(query)}, concurrency, calls);
}

// Runs `calls` calls in total, not per thread. Each `call` in the mix is invoked from several
// threads at once and must allow for that. Failures during the timed part are counted in the
// result and do not end the run.
base::Result<BenchResult> RunBenchMix(const std::vector<BenchCall>& mix, int concurrency, int64_t calls) {
  if (concurrency < 1 || concurrency > kMaxBenchConcurrency) {
    return base::Errorf("--concurrency must be between 1 and %d", kMaxBenchConcurrency);
  }
  if (calls < 1 || calls > kMaxBenchCalls) {
    return base::Errorf("--calls must be between 1 and %lld", static_cast<long long>(kMaxBenchCalls));
  }
  // The order of the kinds: smooth weighted round robin, so that heavy kinds do not come in runs.
  std::vector<size_t> order;
  {
    // Each turn adds every kind's weight to its count, picks the highest count and takes `total`
    // off it. Weights 3 and 1 give counts (3,1), (2,2), (1,3), (4,0) and so the order 0, 0, 1, 0;
    // a tie goes to the lower index. After `total` turns all counts are back at 0, so the order
    // can be repeated. Kinds with a weight of 0 or less never get a turn.
    int total = 0;
    for (const BenchCall& c : mix) total += std::max(c.weight, 0);
    // Also keeps `order` from being empty, which would make the modulo in the threads a division
    // by zero.
    if (total == 0) return base::New("empty mix");
    std::vector<int> current(mix.size(), 0);
    for (int n = 0; n < total; ++n) {
      size_t best = 0;
      for (size_t k = 0; k < mix.size(); ++k) {
        current[k] += std::max(mix[k].weight, 0);
        if (current[k] > current[best]) best = k;
      }
      current[best] -= total;
      order.push_back(best);
    }
  }
  // One untimed call of each kind in use, before any thread starts, so that a call that cannot
  // work at all ends the run with its error instead of filling the result with failures.
  for (const BenchCall& c : mix) {
    if (c.weight <= 0) continue;
    if (base::Error err = c.call()) return err;
  }

  // Each thread writes to its own element only, so the timed loop needs no lock. `by_kind` has the
  // same indexes as `mix`.
  struct PerThread {
    std::vector<double> latencies_us;
    std::vector<std::vector<double>> by_kind;
    int64_t errors = 0;
    base::Error first_error;
  };
  // Sized once before the threads start; resizing it later would break the references they hold.
  std::vector<PerThread> per(static_cast<size_t>(concurrency));
  std::vector<std::thread> threads;
  threads.reserve(per.size());
  const auto start = Clock::now();
  int64_t first = 0;
  for (int t = 0; t < concurrency; ++t) {
    // Spreads the remainder over the first threads: 10 calls on 4 threads give 3, 3, 2 and 2, with
    // `first` at 0, 3, 6 and 8.
    const int64_t mine = calls / concurrency + (t < calls % concurrency ? 1 : 0);
    // `t`, `mine` and `first` are copied because the loop goes on changing them while the thread
    // runs.
    threads.emplace_back([&, t, mine, first] {
      PerThread& p = per[static_cast<size_t>(t)];
      p.latencies_us.reserve(static_cast<size_t>(mine));
      p.by_kind.resize(mix.size());
      for (int64_t i = 0; i < mine; ++i) {
        // Threads enter the order at the position of their first call, so all of them together
        // make the same number of calls of each kind as one thread going from 0 to `calls` would.
        const size_t kind = order[static_cast<size_t>((first + i) % static_cast<int64_t>(order.size()))];
        const auto t0 = Clock::now();
        base::Error err = mix[kind].call();
        const auto t1 = Clock::now();
        // Failed calls leave no latency, so a quick refusal or a timeout does not shift the
        // percentiles.
        if (!err) {
          const double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
          p.latencies_us.push_back(us);
          p.by_kind[kind].push_back(us);
        } else {
          if (!p.first_error) p.first_error = err;
          ++p.errors;
        }
      }
    });
    first += mine;
  }
  for (std::thread& th : threads) th.join();
  const auto end = Clock::now();

  BenchResult r;
  r.concurrency = concurrency;
  r.calls = calls;
  r.seconds = std::chrono::duration<double>(end - start).count();
  r.latencies_us.reserve(static_cast<size_t>(calls));
  std::vector<std::vector<double>> by_kind(mix.size());
  for (PerThread& p : per) {
    r.latencies_us.insert(r.latencies_us.end(), p.latencies_us.begin(), p.latencies_us.end());
    for (size_t k = 0; k < mix.size(); ++k) {
      by_kind[k].insert(by_kind[k].end(), p.by_kind[k].begin(), p.by_kind[k].end());
    }
    r.errors += p.errors;
    // This is the error of the lowest-numbered thread that had one, not necessarily the earliest
    // in time.
    if (p.first_error && !r.first_error) r.first_error = p.first_error;
  }
  std::sort(r.latencies_us.begin(), r.latencies_us.end());
  // With a single entry the figures would only repeat the overall ones, so `kinds` stays empty.
  if (mix.size() > 1) {
    for (size_t k = 0; k < mix.size(); ++k) {
      if (mix[k].weight <= 0) continue;
      std::sort(by_kind[k].begin(), by_kind[k].end());
      r.kinds.push_back({mix[k].name, static_cast<int64_t>(by_kind[k].size()), Percentile(by_kind[k], 50),
                         Percentile(by_kind[k], 99)});
    }
  }
  return r;
}

base::Result<BenchResult> RunUnixRoundTrips(int64_t round_trips) {
  if (round_trips < 1 || round_trips > kMaxBenchCalls) {
    return base::Errorf("--calls must be between 1 and %lld", static_cast<long long>(kMaxBenchCalls));
  }
  constexpr size_t kRequest = 200, kResponse = 600;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return base::OsErrorFromErrno("socketpair", "", errno);
  }
  base::UniqueFd mine(fds[0]), theirs(fds[1]);
  const pid_t child = ::fork();
  if (child < 0) return base::OsErrorFromErrno("fork", "", errno);
  if (child == 0) {
    // The echoing process: only async-signal-safe calls from here on.
    ::close(fds[0]);
    char in[kRequest], out[kResponse] = {};
    while (ReadFull(fds[1], in, sizeof in) && WriteFull(fds[1], out, sizeof out)) {
    }
    ::_exit(0);
  }
  theirs.reset();
  char req[kRequest] = {}, resp[kResponse];
  BenchResult r;
  r.concurrency = 1;
  r.calls = round_trips;
  r.latencies_us.reserve(static_cast<size_t>(round_trips));
  bool ok = true;
  for (int i = 0; i < 100 && ok; ++i)
    ok = WriteFull(mine.get(), req, sizeof req) && ReadFull(mine.get(), resp, sizeof resp);
  const auto start = Clock::now();
  for (int64_t i = 0; i < round_trips && ok; ++i) {
    const auto t0 = Clock::now();
    ok = WriteFull(mine.get(), req, sizeof req) && ReadFull(mine.get(), resp, sizeof resp);
    r.latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  mine.reset();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!ok) return base::New("the echoing process ended early");
  std::sort(r.latencies_us.begin(), r.latencies_us.end());
  return r;
}

namespace {

// Takes a copy, so the caller's order is kept. An even count gives the mean of the middle two: 10,
// 20, 40, 80 gives 30.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The server CPU per successful call in microseconds; < 0 when not measured.
double CpuPerCall(const BenchResult& r) {
  if (r.server_cpu_seconds < 0) return -1;
  const int64_t ok = r.calls - r.errors;
  return ok > 0 ? r.server_cpu_seconds * 1e6 / static_cast<double>(ok) : 0;
}

struct Summary {
  double cps = 0, p50 = 0, p99 = 0;
  double cpu = -1;  // median server CPU per call (us); < 0 unless every run measured it
};

Summary Summarize(const std::vector<BenchResult>& runs) {
  std::vector<double> cps, p50, p99, cpu;
  bool all_cpu = !runs.empty();
  for (const BenchResult& r : runs) {
    cps.push_back(r.seconds > 0 ? static_cast<double>(r.calls - r.errors) / r.seconds : 0);
    p50.push_back(Percentile(r.latencies_us, 50));
    p99.push_back(Percentile(r.latencies_us, 99));
    cpu.push_back(CpuPerCall(r));
    all_cpu = all_cpu && r.server_cpu_seconds >= 0;
  }
  return {Median(cps), Median(p50), Median(p99), all_cpu ? Median(cpu) : -1};
}

// Gives 0 when there is nothing to divide by, so the report shows 0.000x and not inf or nan.
double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

}  // namespace

std::string FormatComparison(const std::vector<BenchResult>& plugin, const std::vector<BenchResult>& bare,
                             const BenchResult* floor) {
  const Summary p = Summarize(plugin), b = Summarize(bare);
  const int concurrency = plugin.empty() ? 0 : plugin.front().concurrency;
  std::string out = base::StrFormat(
      "compare (median of %zu alternating runs each, %d in flight): plugin %.1f calls/s, p50 %.3f ms, "
      "p99 %.3f ms | bare %.1f calls/s, p50 %.3f ms, p99 %.3f ms | plugin/bare: calls/s %.3fx, p50 %.3fx, "
      "p99 %.3fx\n",
      plugin.size(), concurrency, p.cps, p.p50 / 1000, p.p99 / 1000, b.cps, b.p50 / 1000, b.p99 / 1000,
      Ratio(p.cps, b.cps), Ratio(p.p50, b.p50), Ratio(p.p99, b.p99));
  const bool cpu = p.cpu >= 0 && b.cpu >= 0;
  if (cpu) {
    base::StrAppendFormat(out, "server CPU per call: plugin %.2f us | bare %.2f us | plugin/bare %.3fx\n", p.cpu, b.cpu,
                          Ratio(p.cpu, b.cpu));
  }
  if (floor != nullptr) {
    base::StrAppendFormat(out, "floor: raw Unix-socket round trip between two processes: p50 %.1f us, p99 %.1f us\n",
                          Percentile(floor->latencies_us, 50), Percentile(floor->latencies_us, 99));
  }
  base::StrAppendFormat(out,
                        "COMPARE concurrency=%d rounds=%zu plugin_cps=%.1f bare_cps=%.1f cps_ratio=%.3f "
                        "plugin_p50_us=%.1f bare_p50_us=%.1f p50_ratio=%.3f plugin_p99_us=%.1f bare_p99_us=%.1f "
                        "p99_ratio=%.3f",
                        concurrency, plugin.size(), p.cps, b.cps, Ratio(p.cps, b.cps), p.p50, b.p50,
                        Ratio(p.p50, b.p50), p.p99, b.p99, Ratio(p.p99, b.p99));
  if (floor != nullptr) {
    base::StrAppendFormat(out, " floor_p50_us=%.1f floor_p99_us=%.1f", Percentile(floor->latencies_us, 50),
                          Percentile(floor->latencies_us, 99));
  }
  if (cpu) {
    base::StrAppendFormat(out, " plugin_cpu_us_per_call=%.2f bare_cpu_us_per_call=%.2f cpu_ratio=%.3f", p.cpu, b.cpu,
                          Ratio(p.cpu, b.cpu));
  }
  out += "\n";
  return out;
}

// Nearest rank, without interpolation: of 10 values, q = 50 gives rank 5 and index 4, and q = 99
// rounds 9.9 up to rank 10, the largest. The limits keep q = 0 on the first value and q above 100
// on the last. `sorted` must be in ascending order.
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
      static_cast<long long>(r.calls), static_cast<long long>(r.errors), r.concurrency, r.seconds, per_second,
      p50 / 1000, p90 / 1000, p99 / 1000);
  const double cpu = CpuPerCall(r);
  if (cpu >= 0) {
    out.pop_back();
    base::StrAppendFormat(out, ", server CPU %.2f us per call\n", cpu);
  }
  base::StrAppendFormat(out,
                        "BENCH calls=%lld errors=%lld concurrency=%d seconds=%.6f calls_per_second=%.1f "
                        "p50_us=%.1f p90_us=%.1f p99_us=%.1f",
                        static_cast<long long>(r.calls), static_cast<long long>(r.errors), r.concurrency, r.seconds,
                        per_second, p50, p90, p99);
  if (cpu >= 0) base::StrAppendFormat(out, " server_cpu_us_per_call=%.2f", cpu);
  out += "\n";
  for (const KindResult& k : r.kinds) {
    base::StrAppendFormat(out, "  %s: %lld calls, p50 %.3f ms, p99 %.3f ms\n", k.name.c_str(),
                          static_cast<long long>(k.calls), k.p50_us / 1000, k.p99_us / 1000);
  }
  return out;
}

}  // namespace orvane::tools
