// Linked into a benchmark program, runs the CPU profiler for the whole run when
// ORVANE_BENCH_CPU_PROFILE_HZ is set (e.g. 100), so the same binary measures its work with the
// profiler off and on. Prints the samples taken at exit.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "runtime/profiling.h"

namespace {

struct ProfileWholeRun {
  ProfileWholeRun() {
    const char* hz = std::getenv("ORVANE_BENCH_CPU_PROFILE_HZ");
    if (hz == nullptr || std::atoi(hz) <= 0) return;
    on = orvane::runtime::StartCPUProfile(std::atoi(hz)) == nullptr;
  }
  ~ProfileWholeRun() {
    if (!on) return;
    orvane::runtime::CpuProfileResult r = orvane::runtime::StopCPUProfile();
    int64_t n = 0;
    for (const auto& s : r.Samples) n += s.Count;
    std::fprintf(stderr, "cpu profile: %lld samples, %zu stacks, %lld lost\n", static_cast<long long>(n),
                 r.Samples.size(), static_cast<long long>(r.Lost));
    // The functions where the CPU was, most samples first.
    std::map<std::string, int64_t> self;
    for (const auto& s : r.Samples) {
      orvane::runtime::Symbolized sym = orvane::runtime::Symbolize(s.Stack.empty() ? 0 : s.Stack[0]);
      self[sym.Frames.empty() ? "?" : sym.Frames.back().Function] += s.Count;
    }
    std::vector<std::pair<int64_t, std::string>> top;
    for (auto& [f, c] : self) top.emplace_back(c, f);
    std::sort(top.rbegin(), top.rend());
    for (size_t i = 0; i < top.size() && i < 5; ++i) {
      std::fprintf(stderr, "  %5.1f%%  %.120s\n", 100.0 * static_cast<double>(top[i].first) / static_cast<double>(n),
                   top[i].second.c_str());
    }
  }
  bool on = false;
};
ProfileWholeRun whole_run;

}  // namespace
