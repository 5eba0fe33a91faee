// Frame JSON document speed: a frame of 1,000,000 float64 rows written with FrameToJSON and read
// back with UnmarshalJSON, each beside RapidJSON on the same doubles in the same run (its Writer
// writing them as an array, its DOM parsing our document). Compare the ratios, not the absolute
// figures.
//
// Writing: ours makes a fresh result string per call, as FrameToJSON does for its callers; the
// RapidJSON Writer is shown with a fresh StringBuffer per call and with one reused across calls
// (its best case, beside our AppendFrameJSON into a reused string). Reading: ours parses exactly,
// straight into the column; the RapidJSON DOM is shown with its default flags (fast, not always
// exact) and with full precision, and simdjson on-demand (exact) when it is installed.
//
//   build/release/bin/bench_framejson --benchmark_min_time=2
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#ifdef ORVANE_BENCH_SIMDJSON
#include <simdjson.h>
#endif
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/time.h"
#include "data/field.h"
#include "data/frame.h"
#include "data/frame_json.h"

namespace {

using orvane::data::Frame;

constexpr size_t kRows = 1000000;

// Uniform mantissas spread over ten decades (x * 10^k, k in [-5, 5]), both signs: the kind of
// values a metrics frame carries.
const std::vector<double>& Values() {
  static const std::vector<double> values = [] {
    std::mt19937_64 rng(20240305);
    std::uniform_real_distribution<double> mantissa(0.0, 1.0);
    std::uniform_int_distribution<int> decade(-5, 5);
    std::vector<double> v(kRows);
    for (double& d : v) {
      d = mantissa(rng) * std::pow(10.0, decade(rng));
      if (rng() & 1) d = -d;
    }
    return v;
  }();
  return values;
}

const Frame& TheFrame() {
  static const std::shared_ptr<Frame> frame =
      orvane::data::NewFrame("bench", orvane::data::NewField("value", std::nullopt, Values()));
  return *frame;
}

const std::string& Document() {
  static const std::string doc = *orvane::data::MarshalJSON(TheFrame());
  return doc;
}

void SetCounters(benchmark::State& state, size_t bytes) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_Write_FrameToJSON(benchmark::State& state) {
  const Frame& frame = TheFrame();
  size_t bytes = 0;
  for (auto _ : state) {
    auto doc = orvane::data::FrameToJSON(frame, orvane::data::IncludeAll);
    if (!doc.ok()) state.SkipWithError("write failed");
    bytes = doc->size();
    benchmark::DoNotOptimize(doc->data());
  }
  SetCounters(state, bytes);
}
BENCHMARK(BM_Write_FrameToJSON)->Unit(benchmark::kMillisecond);

void BM_Write_AppendFrameJSON_ReusedBuffer(benchmark::State& state) {
  const Frame& frame = TheFrame();
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (orvane::data::AppendFrameJSON(out, frame, orvane::data::IncludeAll)) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(out.data());
  }
  SetCounters(state, out.size());
}
BENCHMARK(BM_Write_AppendFrameJSON_ReusedBuffer)->Unit(benchmark::kMillisecond);

// Whole numbers: the int64 counts 0..999,999 of a chunked query's frames and millisecond instants
// (13 digits) of a time field, written into a reused buffer.
void BM_Write_Int64AndTime_ReusedBuffer(benchmark::State& state) {
  static const std::shared_ptr<Frame> frame = [] {
    std::vector<int64_t> counts(kRows);
    std::vector<orvane::base::Time> times(kRows);
    for (size_t i = 0; i < kRows; ++i) {
      counts[i] = static_cast<int64_t>(i);
      times[i] = orvane::base::Time::UnixMilli(1700000000000 + static_cast<int64_t>(i) * 1000);
    }
    return orvane::data::NewFrame("", orvane::data::NewField("time", std::nullopt, times),
                                  orvane::data::NewField("n", std::nullopt, counts));
  }();
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (orvane::data::AppendFrameJSON(out, *frame, orvane::data::IncludeDataOnly)) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows * 2));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_Write_Int64AndTime_ReusedBuffer)->Unit(benchmark::kMillisecond);

void WriteRapid(rapidjson::StringBuffer& sb) {
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  w.StartArray();
  for (double d : Values()) w.Double(d);
  w.EndArray();
}

void BM_Write_RapidJSON_FreshBuffer(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer sb;
    WriteRapid(sb);
    bytes = sb.GetSize();
    benchmark::DoNotOptimize(sb.GetString());
  }
  SetCounters(state, bytes);
}
BENCHMARK(BM_Write_RapidJSON_FreshBuffer)->Unit(benchmark::kMillisecond);

void BM_Write_RapidJSON_ReusedBuffer(benchmark::State& state) {
  rapidjson::StringBuffer sb;
  for (auto _ : state) {
    sb.Clear();
    WriteRapid(sb);
    benchmark::DoNotOptimize(sb.GetString());
  }
  SetCounters(state, sb.GetSize());
}
BENCHMARK(BM_Write_RapidJSON_ReusedBuffer)->Unit(benchmark::kMillisecond);

void BM_Read_UnmarshalJSON(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    Frame frame;
    if (orvane::data::UnmarshalJSON(frame, doc)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(frame.Fields.data());
  }
  Frame check;
  if (orvane::data::UnmarshalJSON(check, doc) || check.Fields.size() != 1 ||
      !std::equal(Values().begin(), Values().end(), check.Fields[0]->Values<double>().begin(),
                  check.Fields[0]->Values<double>().end())) {
    state.SkipWithError("values differ");
  }
  SetCounters(state, doc.size());
}
BENCHMARK(BM_Read_UnmarshalJSON)->Unit(benchmark::kMillisecond);

template <unsigned kFlags>
void BM_Read_RapidJSONDOM(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse<kFlags>(doc.c_str(), doc.size());
    if (d.HasParseError()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(&d);
  }
  SetCounters(state, doc.size());
}
BENCHMARK(BM_Read_RapidJSONDOM<rapidjson::kParseDefaultFlags>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read_RapidJSONDOM<rapidjson::kParseFullPrecisionFlag>)->Unit(benchmark::kMillisecond);

#ifdef ORVANE_BENCH_SIMDJSON
// simdjson's on-demand parser over the same document: every value of the frame's one column
// read as a double into a vector, as the frame reader fills its field (simdjson reads exactly).
void BM_Read_SimdjsonOnDemand(benchmark::State& state) {
  const simdjson::padded_string doc(Document());
  simdjson::ondemand::parser parser;
  std::vector<double> values;
  for (auto _ : state) {
    values.clear();
    simdjson::ondemand::document d = parser.iterate(doc);
    for (simdjson::ondemand::array column : d["data"]["values"].get_array()) {
      for (double v : column) values.push_back(v);
    }
    benchmark::DoNotOptimize(values.data());
  }
  if (values.size() != kRows || !std::equal(values.begin(), values.end(), Values().begin())) {
    state.SkipWithError("values differ");
  }
  SetCounters(state, doc.size());
}
BENCHMARK(BM_Read_SimdjsonOnDemand)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
