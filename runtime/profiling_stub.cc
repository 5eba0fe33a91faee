// TEMPORARY stand-ins for the profiling records layer, so the profile server links and runs
// before the CPU, thread, symbol and mapping records exist. Every
// definition is weak: the real ones replace them as soon as they are linked in. Delete this file
// (and its line in CMakeLists.txt) once the layer provides all of profiling.h.
#include <atomic>
#include <chrono>

#include "runtime/profiling.h"

namespace orvane::runtime {
namespace {
std::atomic<bool> g_cpu_running{false};
std::atomic<int64_t> g_cpu_start{0};

int64_t NowUnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

[[gnu::weak]] base::Error StartCPUProfile(int) {
  if (g_cpu_running.exchange(true)) return base::New("cpu profiling already in use");
  g_cpu_start.store(NowUnixNanos());
  return nullptr;
}
[[gnu::weak]] CpuProfileResult StopCPUProfile() {
  CpuProfileResult r;
  r.PeriodNanos = 10000000;
  r.StartUnixNanos = g_cpu_start.load();
  r.DurationNanos = NowUnixNanos() - r.StartUnixNanos;
  g_cpu_running.store(false);
  return r;
}
[[gnu::weak]] std::vector<ThreadStack> AllThreadStacks() { return {}; }
[[gnu::weak]] Symbolized Symbolize(uintptr_t return_address) {
  Symbolized s;
  s.PC = return_address > 0 ? return_address - 1 : 0;
  return s;
}
[[gnu::weak]] bool IsRuntimeFunction(std::string_view function) {
  return function.starts_with("orvane::runtime::");
}
[[gnu::weak]] bool IsTaskExitFunction(std::string_view function) {
  return function == "start_thread" || function == "clone" || function == "clone3";
}
[[gnu::weak]] std::string FormatStack(const CallStack&) { return {}; }
[[gnu::weak]] std::vector<Mapping> ReadMappings() {
  Mapping fake;
  fake.Fake = true;
  return {fake};
}
[[gnu::weak]] std::vector<Mapping> ParseMappings(std::string_view) { return ReadMappings(); }
[[gnu::weak]] std::string ReadBuildID(const std::string&) { return {}; }
[[gnu::weak]] std::string BuildIDFromBytes(std::string_view) { return {}; }

}  // namespace orvane::runtime
