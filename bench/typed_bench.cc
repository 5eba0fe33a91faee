// Typed JSON beside the hand-written pull-reader loop for the same ten-member model, and
// QueryConcurrently with 8 queries of 10 ms at limits 1 and 8 (wall time: about 80 and 10 ms).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "backend/query/query_concurrently.h"
#include "json/reader.h"
#include "json/typed.h"

namespace orvane {
namespace {

struct Model {
  std::string refId;
  std::string metric;
  int64_t limit = 0;
  base::Duration step{0};
  std::string legendFormat;
  bool instant = false;
  int32_t intervalMs = 0;
  double ratio = 0;
  std::vector<std::string> tags;
  bool hide = false;
};
ORVANE_JSON_MEMBERS(Model, refId, metric, limit, step, legendFormat, instant, intervalMs, ratio, tags, hide)

constexpr const char* kModel =
    R"({"refId":"A","datasource":{"type":"orvane-quillet-datasource","uid":"ds-1"},)"
    R"("metric":"node_cpu_seconds_total","limit":1000,"step":"1m30s","legendFormat":"{{instance}} {{mode}}",)"
    R"("instant":false,"intervalMs":15000,"ratio":0.75,"tags":["prod","eu-west","cpu"],"hide":false})";

// What an author writes without the typed decoder: one if-chain over the member names.
bool ReadByHand(std::string_view text, Model& m) {
  json::Reader r(text);
  if (!r.ReadObjectStart()) return false;
  std::string_view key;
  while (r.NextMember(key)) {
    if (key == "refId") {
      r.ReadString(m.refId);
    } else if (key == "metric") {
      r.ReadString(m.metric);
    } else if (key == "limit") {
      r.ReadInt64(m.limit);
    } else if (key == "step") {
      std::string_view s;
      if (r.ReadStringView(s)) {
        base::Result<base::Duration> d = json::ParseDuration(s);
        if (!d.ok()) return false;
        m.step = *d;
      }
    } else if (key == "legendFormat") {
      r.ReadString(m.legendFormat);
    } else if (key == "instant") {
      r.ReadBool(m.instant);
    } else if (key == "intervalMs") {
      r.ReadInt32(m.intervalMs);
    } else if (key == "ratio") {
      r.ReadDouble(m.ratio);
    } else if (key == "tags") {
      m.tags.clear();
      r.ReadArray([&] { return r.ReadString(m.tags.emplace_back()); });
    } else if (key == "hide") {
      r.ReadBool(m.hide);
    } else {
      r.Skip();
    }
  }
  return r.ok() && r.ReadEnd();
}

void BM_DecodeModel_HandWritten(benchmark::State& state) {
  for (auto _ : state) {
    Model m;
    if (!ReadByHand(kModel, m)) state.SkipWithError("hand-written reader failed");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(std::strlen(kModel)));
}
BENCHMARK(BM_DecodeModel_HandWritten);

void BM_DecodeModel_Typed(benchmark::State& state) {
  for (auto _ : state) {
    base::Result<Model> m = json::Decode<Model>(kModel);
    if (!m.ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(std::strlen(kModel)));
}
BENCHMARK(BM_DecodeModel_Typed);

void BM_EncodeModel_Typed(benchmark::State& state) {
  const Model m = *json::Decode<Model>(kModel);
  for (auto _ : state) benchmark::DoNotOptimize(json::Encode(m));
}
BENCHMARK(BM_EncodeModel_Typed);

// 8 queries that each take 10 ms (a sleep, as a back end's answer would).
void BM_QueryConcurrently_8x10ms(benchmark::State& state) {
  backend::QueryDataRequest req;
  for (char c = 'A'; c < 'A' + 8; ++c) {
    backend::DataQuery q;
    q.RefID = std::string(1, c);
    req.Queries.push_back(std::move(q));
  }
  const int limit = static_cast<int>(state.range(0));
  auto fn = [](const base::Context&, const backend::DataQuery&) -> base::Result<backend::DataResponse> {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return backend::DataResponse{};
  };
  for (auto _ : state) {
    backend::QueryDataResponse resp = backend::QueryConcurrently(base::Context::Background(), req, limit, fn);
    benchmark::DoNotOptimize(resp);
  }
}
BENCHMARK(BM_QueryConcurrently_8x10ms)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvane

BENCHMARK_MAIN();
