// Linked into the *_profiled benchmarks: applies the profiling settings named by the environment
// before the benchmarks run, so one binary measures the layer with profiling off and on.
//   ORVANE_BENCH_MEMPROFILE_RATE   bytes between allocation samples (0 = off; default 524288)
//   ORVANE_BENCH_MUTEX_FRACTION    mutex profile fraction (default 0)
//   ORVANE_BENCH_BLOCK_RATE        block profile rate (default 0)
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
  return true;
}();

}  // namespace
