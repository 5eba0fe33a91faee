// Linked into a benchmark program, runs the CPU profiler for the whole run when
// ORVANE_BENCH_CPU_PROFILE_HZ is set (e.g. 100), so the same binary measures its work with the
// profiler off and on. Prints the samples taken at exit.
#include <cstdio>
#include <cstdlib>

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
  }
  bool on = false;
};
ProfileWholeRun whole_run;

}  // namespace
