// JSON core speed: 1,000,000 doubles written as one array and read back, each beside RapidJSON on
// the same data in the same run (its Writer, and its SAX Reader with a handler that stores the
// values). Compare the ratios, not the absolute figures. Buffers are reused across iterations on
// both sides so that page faults of fresh memory do not dominate.
//
//   build/release/bin/bench_json --benchmark_min_time=2
#include <benchmark/benchmark.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"

namespace {

constexpr size_t kCount = 1000000;

// Uniform mantissas spread over ten decades (x * 10^k, k in [-5, 5]), both signs: the kind of
// values a metrics frame carries.
const std::vector<double>& Values() {
  static const std::vector<double> values = [] {
    std::mt19937_64 rng(20240305);
    std::uniform_real_distribution<double> mantissa(0.0, 1.0);
    std::uniform_int_distribution<int> decade(-5, 5);
    std::vector<double> v(kCount);
    for (double& d : v) {
      d = mantissa(rng) * std::pow(10.0, decade(rng));
      if (rng() & 1) d = -d;
    }
    return v;
  }();
  return values;
}

const std::string& Text() {
  static const std::string text = [] {
    std::string out;
    orvane::json::Writer w(out);
    w.BeginArray();
    for (double d : Values()) w.Double(d);
    w.EndArray();
    return out;
  }();
  return text;
}

void SetCounters(benchmark::State& state, size_t bytes) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCount));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_WriteDoubles_Orvane(benchmark::State& state) {
  const auto& values = Values();
  std::string out;
  for (auto _ : state) {
    out.clear();
    orvane::json::Writer w(out);
    w.BeginArray();
    for (double d : values) w.Double(d);
    w.EndArray();
    benchmark::DoNotOptimize(out.data());
  }
  SetCounters(state, out.size());
}
BENCHMARK(BM_WriteDoubles_Orvane)->Unit(benchmark::kMillisecond);

void BM_WriteDoubles_RapidJSON(benchmark::State& state) {
  const auto& values = Values();
  rapidjson::StringBuffer sb;
  for (auto _ : state) {
    sb.Clear();
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    w.StartArray();
    for (double d : values) w.Double(d);
    w.EndArray();
    benchmark::DoNotOptimize(sb.GetString());
  }
  SetCounters(state, sb.GetSize());
}
BENCHMARK(BM_WriteDoubles_RapidJSON)->Unit(benchmark::kMillisecond);

void BM_ReadDoubles_Orvane(benchmark::State& state) {
  const std::string& text = Text();
  std::vector<double> got;
  got.reserve(kCount);
  for (auto _ : state) {
    got.clear();
    orvane::json::Reader r(text);
    double d;
    if (!r.ReadArrayStart()) state.SkipWithError("bad input");
    while (r.NextElement()) {
      if (!r.ReadDouble(d)) break;
      got.push_back(d);
    }
    if (!r.ok() || got.size() != kCount) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(got.data());
  }
  if (got != Values()) state.SkipWithError("values differ");
  SetCounters(state, text.size());
}
BENCHMARK(BM_ReadDoubles_Orvane)->Unit(benchmark::kMillisecond);

struct DoubleHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, DoubleHandler> {
  std::vector<double>* out;
  bool Double(double d) {
    out->push_back(d);
    return true;
  }
  bool Int(int i) { return Double(i); }
  bool Uint(unsigned u) { return Double(u); }
  bool Int64(int64_t i) { return Double(static_cast<double>(i)); }
  bool Uint64(uint64_t u) { return Double(static_cast<double>(u)); }
  bool StartArray() { return true; }
  bool EndArray(rapidjson::SizeType) { return true; }
  bool Default() { return false; }
};

template <unsigned kFlags>
void BM_ReadDoubles_RapidJSONSAX(benchmark::State& state) {
  const std::string& text = Text();
  std::vector<double> got;
  got.reserve(kCount);
  for (auto _ : state) {
    got.clear();
    DoubleHandler h;
    h.out = &got;
    rapidjson::Reader reader;
    rapidjson::StringStream ss(text.c_str());
    if (!reader.Parse<kFlags>(ss, h) || got.size() != kCount) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(got.data());
  }
  size_t exact = 0;
  for (size_t i = 0; i < kCount && i < got.size(); ++i) exact += got[i] == Values()[i];
  state.counters["exact_fraction"] = static_cast<double>(exact) / kCount;
  SetCounters(state, text.size());
}
// Default flags: RapidJSON's fast double conversion, which may be off by a few units in the last
// place. Full precision: exact, like ours.
BENCHMARK(BM_ReadDoubles_RapidJSONSAX<rapidjson::kParseDefaultFlags>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadDoubles_RapidJSONSAX<rapidjson::kParseFullPrecisionFlag>)->Unit(benchmark::kMillisecond);

// Shorter strings, as in log lines and frame text columns.
void BM_WriteStrings_Orvane(benchmark::State& state) {
  std::vector<std::string> texts;
  for (int i = 0; i < 1000; ++i) {
    texts.push_back("request " + std::to_string(i) + " to <backend> took & returned \"ok\"\n");
  }
  std::string out;
  for (auto _ : state) {
    out.clear();
    orvane::json::Writer w(out);
    w.BeginArray();
    for (const auto& t : texts) w.String(t);
    w.EndArray();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteStrings_Orvane);

void BM_WriteStrings_RapidJSON(benchmark::State& state) {
  std::vector<std::string> texts;
  for (int i = 0; i < 1000; ++i) {
    texts.push_back("request " + std::to_string(i) + " to <backend> took & returned \"ok\"\n");
  }
  rapidjson::StringBuffer sb;
  for (auto _ : state) {
    sb.Clear();
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    w.StartArray();
    for (const auto& t : texts) w.String(t.data(), static_cast<rapidjson::SizeType>(t.size()));
    w.EndArray();
    benchmark::DoNotOptimize(sb.GetString());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sb.GetSize()));
}
BENCHMARK(BM_WriteStrings_RapidJSON);

// Texts in several scripts (two-, three- and four-byte characters among ASCII), as labels and
// display names of frames carry them: the UTF-8 check of the writer and the reader on every
// character above U+007F. RapidJSON beside it validates the encoding as well.
const std::vector<std::string>& Utf8Texts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 1000; ++i) {
      out.push_back("Grüße aus Zürich " + std::to_string(i) + " — 東京の温度 ✓ Ελληνικά 😀 ok");
    }
    return out;
  }();
  return texts;
}

void BM_WriteUtf8Strings_Orvane(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    orvane::json::Writer w(out);
    w.BeginArray();
    for (const auto& t : Utf8Texts()) w.String(t);
    w.EndArray();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteUtf8Strings_Orvane);

void BM_WriteUtf8Strings_RapidJSON(benchmark::State& state) {
  rapidjson::StringBuffer sb;
  for (auto _ : state) {
    sb.Clear();
    rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::CrtAllocator,
                      rapidjson::kWriteValidateEncodingFlag>
        w(sb);
    w.StartArray();
    for (const auto& t : Utf8Texts()) w.String(t.data(), static_cast<rapidjson::SizeType>(t.size()));
    w.EndArray();
    benchmark::DoNotOptimize(sb.GetString());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sb.GetSize()));
}
BENCHMARK(BM_WriteUtf8Strings_RapidJSON);

const std::string& Utf8Document() {
  static const std::string doc = [] {
    std::string out;
    orvane::json::Writer w(out);
    w.BeginArray();
    for (const auto& t : Utf8Texts()) w.String(t);
    w.EndArray();
    return out;
  }();
  return doc;
}

void BM_ReadUtf8Strings_Orvane(benchmark::State& state) {
  const std::string& text = Utf8Document();
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    orvane::json::Reader r(text);
    std::string_view v;
    if (!r.ReadArrayStart()) state.SkipWithError("bad input");
    while (r.NextElement()) {
      if (!r.ReadStringView(v)) break;
      bytes += v.size();
    }
    if (!r.ok()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadUtf8Strings_Orvane);

struct StringHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, StringHandler> {
  size_t bytes = 0;
  bool String(const char*, rapidjson::SizeType n, bool) {
    bytes += n;
    return true;
  }
  bool StartArray() { return true; }
  bool EndArray(rapidjson::SizeType) { return true; }
  bool Default() { return false; }
};

void BM_ReadUtf8Strings_RapidJSONSAX(benchmark::State& state) {
  const std::string& text = Utf8Document();
  for (auto _ : state) {
    StringHandler h;
    rapidjson::Reader reader;
    rapidjson::StringStream ss(text.c_str());
    if (!reader.Parse<rapidjson::kParseValidateEncodingFlag>(ss, h)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(h.bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadUtf8Strings_RapidJSONSAX);

}  // namespace

BENCHMARK_MAIN();
