// The physical floor of a plugin call: a raw round trip between two processes over a Unix socket
// (200 bytes there, 600 back, as a small QueryData call), with no gRPC at all. plugin-host bench
// --compare-bare prints the same figure beside the plugin and the bare gRPC server.
#include <benchmark/benchmark.h>

#include "tools/plugin_host/bench.h"

namespace {

void BM_UnixSocketRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    orvane::base::Result<orvane::tools::BenchResult> r = orvane::tools::RunUnixRoundTrips(state.range(0));
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    state.counters["p50_us"] = orvane::tools::Percentile(r->latencies_us, 50);
    state.counters["p99_us"] = orvane::tools::Percentile(r->latencies_us, 99);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UnixSocketRoundTrip)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
