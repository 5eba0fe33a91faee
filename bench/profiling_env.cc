// Linked into the *_profiled benchmarks: applies the profiling settings named by the environment
// before the benchmarks run, so one binary measures the layer with profiling off and on.
//   ORVANE_BENCH_MEMPROFILE_RATE   bytes between allocation samples (0 = off; default 524288)
//   ORVANE_BENCH_MUTEX_FRACTION    mutex profile fraction (default 0)
//   ORVANE_BENCH_BLOCK_RATE        block profile rate (default 0)
//   ORVANE_BENCH_COUNT_ALLOCATIONS=1  samples every allocation and prints their number at exit
//                                  (allocations per operation = that / iterations); benchmarks
//                                  that ask OrvaneBenchAllocations() report their own count
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "runtime/profiling.h"

namespace {

const bool applied = [] {
  namespace rt = orvane::runtime;
  if (const char* v = std::getenv("ORVANE_BENCH_MEMPROFILE_RATE")) {
    rt::SetMemProfileRate(std::strtoll(v, nullptr, 10));
  }
  if (const char* v = std::getenv("ORVANE_BENCH_MUTEX_FRACTION")) {
    rt::SetMutexProfileFraction(std::strtoll(v, nullptr, 10));
  }
  if (const char* v = std::getenv("ORVANE_BENCH_BLOCK_RATE")) {
    rt::SetBlockProfileRate(std::strtoll(v, nullptr, 10));
  }
  if (const char* v = std::getenv("ORVANE_BENCH_COUNT_ALLOCATIONS"); v && v[0] == '1') {
    rt::SetMemProfileRate(1);
    std::atexit([] {
      int64_t n = 0;
      for (const rt::MemProfileRecord& r : rt::MemProfile()) n += r.AllocObjects;
      std::fprintf(stderr, "allocations: %lld\n", static_cast<long long>(n));
    });
  }
  return true;
}();

}  // namespace

// Allocations sampled so far; with ORVANE_BENCH_COUNT_ALLOCATIONS=1 that is every allocation.
// Benchmarks linked with this file declare it weak and count their loop's allocations with it.
extern "C" int64_t OrvaneBenchAllocations() {
  int64_t n = 0;
  for (const orvane::runtime::MemProfileRecord& r : orvane::runtime::MemProfile()) n += r.AllocObjects;
  return n;
}
