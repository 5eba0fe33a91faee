// Costs of the metrics hot paths (updates through resolved handles, from one and from eight
// threads at once) and of one metrics call's work: gathering a registry and writing it as text.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "metrics/metrics.h"
#include "metrics/registry.h"
#include "metrics/text_format.h"

namespace metrics = orvane::metrics;

namespace {

// One counter shared by every benchmark thread: the contended case of a busy unlabelled counter.
void BM_CounterInc(benchmark::State& state) {
  static metrics::Counter counter;  // shared by the threads
  for (auto _ : state) counter.Inc();
  benchmark::DoNotOptimize(counter.Value());
}
BENCHMARK(BM_CounterInc)->Threads(1)->Threads(8)->UseRealTime();

// Each thread its own series of one family: no cache line is shared.
void BM_CounterIncOwnSeries(benchmark::State& state) {
  static auto family = metrics::NewCounter({.name = "own_total", .help = "h"}, {"thread"});
  metrics::Counter& counter = family->WithLabelValues({std::to_string(state.thread_index())});
  for (auto _ : state) counter.Inc();
}
BENCHMARK(BM_CounterIncOwnSeries)->Threads(1)->Threads(8)->UseRealTime();

// The labelled server-call histogram, one series resolved once and observed from every thread.
void BM_HistogramObserveLabelled(benchmark::State& state) {
  static auto family = metrics::NewHistogram({.name = "grpc_server_handling_seconds", .help = "h"},
                                             {"grpc_type", "grpc_service", "grpc_method"});
  metrics::Histogram& h = family->WithLabelValues({"unary", "pluginv2.Data", "QueryData"});
  double v = 0.0001 * (state.thread_index() + 1);
  for (auto _ : state) {
    h.Observe(v);
    v = v < 20 ? v * 1.7 : 0.0001;  // walks across all buckets
  }
}
BENCHMARK(BM_HistogramObserveLabelled)->Threads(1)->Threads(8)->UseRealTime();

// Finding the series by label values on every update, as a caller that does not keep the handle.
void BM_HistogramLookupAndObserve(benchmark::State& state) {
  static auto family =
      metrics::NewHistogram({.name = "lookup_seconds", .help = "h"}, {"grpc_type", "grpc_service", "grpc_method"});
  for (auto _ : state) family->WithLabelValues({"unary", "pluginv2.Data", "QueryData"}).Observe(0.01);
}
BENCHMARK(BM_HistogramLookupAndObserve)->Threads(1)->Threads(8)->UseRealTime();

// 60 families shaped like the kit's: 20 labelled counters, 20 unlabelled gauges and 20 labelled
// histograms (default buckets). Argument 1: one series per family (60 series, ~29 KB of text);
// argument 4: 4 series per counter and 2 per histogram (140 series, ~100 KB).
void Fill60(metrics::Registry& registry, int spread) {
  const char* methods[] = {"QueryData", "CheckHealth", "CollectMetrics", "CallResource"};
  const char* endpoints[] = {"queryData", "checkHealth"};
  for (int i = 0; i < 20; ++i) {
    auto c = registry.MustRegister(metrics::NewCounter({.metric_namespace = "grpc",
                                                        .name = "server_counter_" + std::to_string(i) + "_total",
                                                        .help = "Total number of RPCs counted on the server."},
                                                       {"grpc_type", "grpc_service", "grpc_method", "grpc_code"}));
    for (int k = 0; k < spread; ++k) c->WithLabelValues({"unary", "pluginv2.Data", methods[k], "OK"}).Add(12345 + i);
    registry
        .MustRegister(metrics::NewGauge({.metric_namespace = "plugins",
                                         .name = "gauge_" + std::to_string(i),
                                         .help = "The number of things of this plugin."}))
        ->WithLabelValues({})
        .Set(i * 1.5);
    auto h =
        registry.MustRegister(metrics::NewHistogram({.metric_namespace = "plugins",
                                                     .name = "duration_" + std::to_string(i) + "_seconds",
                                                     .help = "Histogram of durations of outgoing requests."},
                                                    {"datasource_type", "secure_socks_ds_proxy_enabled", "endpoint"}));
    for (int k = 0; k < std::max(1, spread / 2); ++k) {
      auto& series = h->WithLabelValues({"orvane-quillet-datasource", "false", endpoints[k]});
      for (int n = 0; n < 50; ++n) series.Observe(0.003 * n);
    }
  }
}

// What the metrics call does: GatherText, which writes the families of metrics.h straight from
// their series.
void BM_GatherAndWrite60Families(benchmark::State& state) {
  metrics::Registry registry;
  Fill60(registry, static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out;  // a fresh buffer, as each metrics call makes
    if (registry.GatherText(out)) state.SkipWithError("gather or write failed");
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GatherAndWrite60Families)->Arg(1)->Arg(4);

// The same text through the records: Gather, then WriteText (what a gatherer other than the
// registry takes).
void BM_GatherRecordsThenWrite60Families(benchmark::State& state) {
  metrics::Registry registry;
  Fill60(registry, static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    auto families = registry.Gather();
    std::string out;
    if (!families.ok() || metrics::WriteText(out, *families)) state.SkipWithError("gather or write failed");
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GatherRecordsThenWrite60Families)->Arg(1)->Arg(4);

// The metrics call on the process-wide registry, where the process and runtime collectors give
// records and the kit's families write themselves.
void BM_GatherTextDefaultRegistry(benchmark::State& state) {
  for (auto _ : state) {
    std::string out;
    benchmark::DoNotOptimize(metrics::DefaultRegistry().GatherText(out));
  }
}
BENCHMARK(BM_GatherTextDefaultRegistry);

void BM_Gather60Families(benchmark::State& state) {
  metrics::Registry registry;
  Fill60(registry, static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(registry.Gather());
}
BENCHMARK(BM_Gather60Families)->Arg(1)->Arg(4);

void BM_Write60Families(benchmark::State& state) {
  metrics::Registry registry;
  Fill60(registry, static_cast<int>(state.range(0)));
  auto families = registry.Gather();
  for (auto _ : state) {
    std::string out;
    benchmark::DoNotOptimize(metrics::WriteText(out, *families));
  }
}
BENCHMARK(BM_Write60Families)->Arg(1)->Arg(4);

// The process and runtime collectors alone: the files of /proc they read dominate.
void BM_GatherDefaultRegistry(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(metrics::DefaultRegistry().Gather());
}
BENCHMARK(BM_GatherDefaultRegistry);

}  // namespace

BENCHMARK_MAIN();
