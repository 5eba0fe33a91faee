/*
 * Fills a set of callbacks with lambdas that forward to the runtime layer at the moment they are
 * called, so making a source takes no profile and reads no mappings; only the clock is answered
 * here.
 */
#include "deltaprof/source.h"
#include "runtime/mutex.h"

#include <chrono>

namespace orvane::deltaprof {

RecordSource RecordSource::Runtime() {
  RecordSource s;
  s.MemProfile = [] { return runtime::MemProfile(); };
  s.MemProfileRate = [] { return runtime::MemProfileRate(); };
  s.BlockProfile = [] { return runtime::BlockProfile(); };
  s.MutexProfile = [] { return runtime::MutexProfile(); };
  s.CyclesPerSecond = [] { return runtime::CyclesPerSecond(); };
  s.Symbolize = [](uintptr_t a) { return runtime::Symbolize(a); };
  s.IsRuntimeFunction = [](std::string_view f) { return runtime::IsRuntimeFunction(f); };
  s.IsTaskExitFunction = [](std::string_view f) { return runtime::IsTaskExitFunction(f); };
  s.ReadMappings = [] { return runtime::ReadMappings(); };
  // The system clock counts from the Unix epoch; a steady clock would not give a date.
  s.NowUnixNanos = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  return s;
}

}  // namespace orvane::deltaprof
