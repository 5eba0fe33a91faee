#pragma once
// Where the profilers take their inputs from: the process's profiling records, its symbolizer,
// its memory mappings and the clock. `RecordSource::Runtime()` forwards to orvane::runtime; tests
// give fakes. A source is read-only once made and may be shared by any number of threads.

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "runtime/profiling.h"

namespace orvane::deltaprof {

struct RecordSource {
  std::function<std::vector<runtime::MemProfileRecord>()> MemProfile;
  std::function<int64_t()> MemProfileRate;
  std::function<std::vector<runtime::BlockProfileRecord>()> BlockProfile;
  std::function<std::vector<runtime::BlockProfileRecord>()> MutexProfile;
  std::function<int64_t()> CyclesPerSecond;
  std::function<runtime::Symbolized(uintptr_t)> Symbolize;
  std::function<bool(std::string_view)> IsRuntimeFunction;
  std::function<bool(std::string_view)> IsTaskExitFunction;
  std::function<std::vector<runtime::Mapping>()> ReadMappings;
  std::function<int64_t()> NowUnixNanos;

  // Every member forwarding to the process's own records layer.
  static RecordSource Runtime();
};

}  // namespace orvane::deltaprof
