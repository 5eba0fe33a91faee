// Time and size of the delta profile answers (delta_heap, delta_mutex) and of a CPU profile for a
// process with 10,000 distinct stacks, on made-up records. Anchor: gzip alone (the reused
// compressor at the fastest level) over as many bytes as the uncompressed heap profile has, which
// is the floor any streamed, compressed answer of that size pays.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "deltaprof/gzip.h"
#include "deltaprof/profilers.h"
#include "deltaprof/standard.h"

namespace {

using namespace orvane;

constexpr int kStacks = 10000;
constexpr int kDepth = 24;
constexpr uintptr_t kDistinctAddresses = 20000;

struct FakeRecords {
  std::vector<runtime::MemProfileRecord> mem;
  std::vector<runtime::BlockProfileRecord> mutex;
  runtime::CpuProfileResult cpu;

  FakeRecords() {
    std::mt19937_64 rng(42);
    for (int i = 0; i < kStacks; ++i) {
      runtime::CallStack stk;
      stk.push_back(0x400000 + static_cast<uintptr_t>(i) * 16);  // a distinct innermost frame
      for (int d = 1; d < kDepth; ++d) stk.push_back(0x400000 + (rng() % kDistinctAddresses) * 16);
      mem.push_back({64 << (i % 6), 10, 3, stk});
      mutex.push_back({5, 100000, stk});
      cpu.Samples.push_back({stk, 3, 30000000});
    }
    cpu.PeriodNanos = 10000000;
    cpu.StartUnixNanos = 1;
    cpu.DurationNanos = 30000000000;
  }

  deltaprof::RecordSource Source() {
    deltaprof::RecordSource s;
    s.MemProfile = [this] { return mem; };
    s.MemProfileRate = [] { return int64_t{524288}; };
    s.MutexProfile = [this] { return mutex; };
    s.BlockProfile = [this] { return mutex; };
    s.CyclesPerSecond = [] { return int64_t{1000000000}; };
    s.Symbolize = [](uintptr_t a) {
      runtime::Symbolized sym;
      sym.PC = a - 1;
      sym.Ok = true;
      sym.Frames.push_back(
          {"orvane::backend::SomeNamespace::Function" + std::to_string(a % 5000) + "(int, std::string const&)",
           "backend/some_file" + std::to_string(a % 300) + ".cc", static_cast<int64_t>(a % 900), 1, a});
      return sym;
    };
    s.IsRuntimeFunction = [](std::string_view) { return false; };
    s.IsTaskExitFunction = [](std::string_view) { return false; };
    s.ReadMappings = [] {
      return std::vector<runtime::Mapping>{
          {0x400000, 0x400000 + kDistinctAddresses * 16 + 1, 0, "/plugin", "ab", false}};
    };
    s.NowUnixNanos = [] { return int64_t{1}; };
    return s;
  }
};

FakeRecords& Records() {
  static FakeRecords r;
  return r;
}

void Report(benchmark::State& state, size_t bytes) { state.counters["response_bytes"] = static_cast<double>(bytes); }

void BM_DeltaHeap(benchmark::State& state) {
  deltaprof::HeapProfiler heap(Records().Source());
  size_t bytes = 0;
  const deltaprof::Writer w = [&](std::string_view b) { bytes += b.size(); };
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& r : Records().mem) r.AllocObjects += 1;  // every stack has news
    bytes = 0;
    state.ResumeTiming();
    (void)heap.Profile(w);
  }
  Report(state, bytes);
}
BENCHMARK(BM_DeltaHeap)->Unit(benchmark::kMillisecond);

void BM_DeltaMutex(benchmark::State& state) {
  deltaprof::BlockProfiler mutex(deltaprof::ContentionSet::Mutex, Records().Source());
  size_t bytes = 0;
  const deltaprof::Writer w = [&](std::string_view b) { bytes += b.size(); };
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& r : Records().mutex) {
      r.Count += 1;
      r.Cycles += 1000;
    }
    bytes = 0;
    state.ResumeTiming();
    (void)mutex.Profile(w);
  }
  Report(state, bytes);
}
BENCHMARK(BM_DeltaMutex)->Unit(benchmark::kMillisecond);

void BM_CpuProfile(benchmark::State& state) {
  const deltaprof::RecordSource source = Records().Source();
  size_t bytes = 0;
  const deltaprof::Writer w = [&](std::string_view b) { bytes += b.size(); };
  for (auto _ : state) {
    bytes = 0;
    deltaprof::WriteCpuProfile(w, source, Records().cpu);
  }
  Report(state, bytes);
}
BENCHMARK(BM_CpuProfile)->Unit(benchmark::kMillisecond);

// The anchor: the uncompressed heap profile's bytes (measured once) through gzip alone.
void BM_GzipAnchor(benchmark::State& state) {
  std::string raw;
  {
    // The same profile without compression: inflate what the profiler wrote.
    deltaprof::HeapProfiler heap(Records().Source());
    std::string gz;
    const deltaprof::Writer w = [&](std::string_view b) { gz.append(b); };
    (void)heap.Profile(w);
    z_stream zs{};
    inflateInit2(&zs, 15 + 16);
    zs.next_in = reinterpret_cast<Bytef*>(gz.data());
    zs.avail_in = static_cast<uInt>(gz.size());
    char buf[65536];
    int rc;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = inflate(&zs, Z_NO_FLUSH);
      raw.append(buf, sizeof buf - zs.avail_out);
    } while (rc == Z_OK);
    inflateEnd(&zs);
  }
  deltaprof::GzipCompressor gz;
  size_t bytes = 0;
  const deltaprof::Writer w = [&](std::string_view b) { bytes += b.size(); };
  for (auto _ : state) {
    bytes = 0;
    gz.Reset(w);
    for (size_t at = 0; at < raw.size(); at += 4096) gz.Write(std::string_view(raw).substr(at, 4096));
    gz.Close();
  }
  state.counters["raw_bytes"] = static_cast<double>(raw.size());
  Report(state, bytes);
}
BENCHMARK(BM_GzipAnchor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
