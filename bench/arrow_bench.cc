// Benchmarks of the Arrow encoding of frames.
//
//   bench_arrow                  the encoding benchmarks
//   bench_arrow --peak-memory    one encode of each large frame, reporting the peak resident
//                                memory it added (VmHWM after resetting it) against the output
//
// The numeric and mixed frames report "vs_memcpy": the time of a single-thread memcpy of as many
// bytes as the output, into a buffer already touched (best of 15, measured in the same run),
// divided by the mean encode time (1 = as fast as that memcpy); "vs_memcpy_best" divides by the
// best encode time instead. "vs_fresh_memcpy" compares with a memcpy into a freshly allocated
// buffer, which pays the page faults that an encode pays too.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/arrow_frame.h"
#include "data/field.h"
#include "data/frame.h"
#include "data/frame_meta.h"

namespace orvane::data {
namespace {

constexpr int64_t kRows = 1000000;

std::shared_ptr<Frame> NumericFrame() {
  std::vector<base::Time> t(kRows);
  std::vector<double> a(kRows), b(kRows), c(kRows);
  for (int64_t i = 0; i < kRows; ++i) {
    t[i] = base::Time::UnixNano(1700000000000000000 + i * 1000000);
    a[i] = static_cast<double>(i) * 0.5;
    b[i] = static_cast<double>(i % 1000) / 7;
    c[i] = -static_cast<double>(i);
  }
  return NewFrame("numeric", NewField("time", std::nullopt, t), NewField("a", std::nullopt, a),
                  NewField("b", std::nullopt, b), NewField("c", std::nullopt, c));
}

std::shared_ptr<Frame> MixedFrame() {
  std::vector<int64_t> id(kRows);
  std::vector<std::optional<double>> v(kRows);
  std::vector<std::string> s(kRows);
  for (int64_t i = 0; i < kRows; ++i) {
    id[i] = i;
    if (i % 10 != 3) v[i] = static_cast<double>(i) * 0.25;
    s[i] = "host-" + std::to_string(1000000 + i) + "x";  // 13 bytes
  }
  return NewFrame("mixed", NewField("id", std::nullopt, id), NewField("value", std::nullopt, v),
                  NewField("host", std::nullopt, s));
}

std::shared_ptr<Frame> SampleFrame() {
  auto f = NewFrame("query type", NewField("response", std::nullopt, std::vector<std::string>{"ok"}));
  f->AppendNotices(Notice{NoticeSeverityInfo, "quillet query works. but not fully implemented"});
  return f;
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The best of several single-thread memcpys of `bytes` bytes.
double MemcpySeconds(size_t bytes, bool fresh) {
  std::vector<char> src(bytes, 1);
  std::vector<char> warm(bytes, 0);
  double best = 1e9;
  for (int rep = 0; rep < 15; ++rep) {
    auto start = std::chrono::steady_clock::now();
    if (fresh) {
      std::unique_ptr<char[]> dst(new char[bytes]);
      std::memcpy(dst.get(), src.data(), bytes);
      benchmark::DoNotOptimize(dst.get());
      best = std::min(best, Seconds(std::chrono::steady_clock::now() - start));
    } else {
      std::memcpy(warm.data(), src.data(), bytes);
      benchmark::DoNotOptimize(warm.data());
      best = std::min(best, Seconds(std::chrono::steady_clock::now() - start));
    }
  }
  return best;
}

void EncodeLarge(benchmark::State& state, const std::shared_ptr<Frame>& frame) {
  const size_t bytes = MarshalArrow(*frame)->size();
  const double warm = MemcpySeconds(bytes, false);
  const double fresh = MemcpySeconds(bytes, true);
  double best = 1e9;
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    base::Result<std::string> out = MarshalArrow(*frame);
    benchmark::DoNotOptimize(out);
    const double t = Seconds(std::chrono::steady_clock::now() - start);
    best = std::min(best, t);
    total += t;
  }
  const double mean = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["output_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["best_ms"] = best * 1e3;
  state.counters["memcpy_ms"] = warm * 1e3;
  // Mean encode time against the best memcpy (conservative), and best against best.
  state.counters["vs_memcpy"] = warm / mean;
  state.counters["vs_memcpy_best"] = warm / best;
  state.counters["vs_fresh_memcpy"] = fresh / mean;
}

void BM_MarshalArrowNumeric(benchmark::State& state) {
  static const auto frame = NumericFrame();
  EncodeLarge(state, frame);
}
BENCHMARK(BM_MarshalArrowNumeric)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_MarshalArrowMixed(benchmark::State& state) {
  static const auto frame = MixedFrame();
  EncodeLarge(state, frame);
}
BENCHMARK(BM_MarshalArrowMixed)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_MarshalArrowSampleFrame(benchmark::State& state) {
  const auto frame = SampleFrame();
  for (auto _ : state) {
    base::Result<std::string> out = MarshalArrow(*frame);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_MarshalArrowSampleFrame);

void BM_FrameToArrowTableNumeric(benchmark::State& state) {
  static const auto frame = NumericFrame();
  for (auto _ : state) {
    base::Result<ArrowTable> t = FrameToArrowTable(*frame);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_FrameToArrowTableNumeric)->Unit(benchmark::kMillisecond);

// --- Peak memory ------------------------------------------------------------------------------

long StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  }
  return -1;
}

// Resets VmHWM to the current resident size (Linux: "5" to clear_refs).
bool ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

// Each case runs in a child process of its own, so that memory freed by one case (and kept by
// the allocator) cannot hide the next one's peak.
int PeakMemory() {
  struct Case {
    const char* name;
    std::shared_ptr<Frame> (*make)();
  };
  for (const Case& c : {Case{"numeric", NumericFrame}, Case{"mixed", MixedFrame}}) {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid > 0) {
      int status = 0;
      waitpid(pid, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
      continue;
    }
    auto frame = c.make();
    const long before = StatusKiB("VmRSS:");
    if (!ResetPeak()) {
      std::fprintf(stderr, "cannot reset the peak resident size\n");
      _exit(1);
    }
    base::Result<std::string> out = MarshalArrow(*frame);
    const long peak = StatusKiB("VmHWM:");
    const double out_kib = static_cast<double>(out->size()) / 1024;
    const double added = static_cast<double>(peak - before);
    std::printf(
        "%-8s output %.1f MiB, resident with the frame %.1f MiB, peak added by the encode "
        "%.1f MiB = %.2fx the output\n",
        c.name, out_kib / 1024, static_cast<double>(before) / 1024, added / 1024, added / out_kib);
    std::fflush(stdout);
    _exit(0);
  }
  return 0;
}

}  // namespace
}  // namespace orvane::data

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--peak-memory") == 0) return orvane::data::PeakMemory();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
