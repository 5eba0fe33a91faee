#pragma once
// The profiling server: when the host's environment asks for it, the plugin serves profiles of
// itself over HTTP on a port of its own, beside its gRPC channel to the host.
//
//   OV_PLUGIN_PROFILING_ENABLED=true   switch ("true" only; the older OV_PLUGINS_PROFILER=<plugin
//                                      id> wins when set)
//   OV_PLUGIN_PROFILING_PORT=6060      port (the older OV_PLUGINS_PROFILER_PORT wins when set)
//   OV_PLUGIN_PROFILING_BLOCK_RATE=N   one blocking event sampled per N ns blocked (0: off)
//   OV_PLUGIN_PROFILING_MUTEX_RATE=N   one in N lock contentions recorded (0: off, < 0: unchanged),
//                                      gRPC's and abseil's own locks included when N > 0
//
// Bounds: the server's (backend/profiling/http_server.h: 16 connections at once, 5 s to send a request,
// 10 s to take an answer), and at most 2 requests that symbolize at once with 4 more waiting
// (ProfilingRoutesConfig); beyond those, 503 "too many profile requests at once".
//
// Routes: "/debug/pprof/" (index, and heap, allocs, tasks, threads, block, mutex below it),
// "cmdline", "profile?seconds=N" (CPU), "symbol", "trace?seconds=N" (Chrome trace-event JSON of
// the kit's activity), and the delta profiles "delta_heap" (?gc=1 first gives freed memory back
// to the system), "delta_block", "delta_mutex".

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backend/profiling/http_server.h"
#include "backend/log/log.h"
#include "base/error.h"
#include "deltaprof/profilers.h"
#include "deltaprof/source.h"

namespace orvane::backend {

// Decides from the environment whether profiling is on; if so, applies the rates and starts the
// server on a thread of its own, then returns at once. Problems are logged, never raised: the
// plugin starts in any case.
void setupProfiler(std::string_view plugin_id);

// ---- parts of setupProfiler, for tests ----

struct ProfilerSettings {
  bool enabled = false;
  std::string port;
  int64_t block_rate = 0;
  int64_t mutex_rate = 0;
};
// The value of an environment variable, or nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The environment rules, logging the deprecation, parse and "Profiling enabled" entries.
ProfilerSettings ReadProfilerSettings(std::string_view plugin_id, const EnvLookup& env, log::Logger& logger);

// A decimal integer with an optional sign. On failure gives the error and the value to go on
// with: 0 for a malformed text, the nearest 64-bit limit for one out of range.
struct ParsedInt64 {
  int64_t value = 0;
  base::Error err;
};
ParsedInt64 ParseInt64(std::string_view text);

// What the routes read: the process's own records and delta profilers unless a test gives others.
struct ProfilingRoutesConfig {
  deltaprof::RecordSource source = deltaprof::RecordSource::Runtime();
  deltaprof::HeapProfiler* heap = &deltaprof::ProcessHeapProfiler();
  deltaprof::BlockProfiler* block = &deltaprof::ProcessBlockProfiler();
  deltaprof::BlockProfiler* mutex = &deltaprof::ProcessMutexProfiler();
  int max_seconds = 300;  // cap of "seconds" for the CPU profile and the trace
  // Requests that symbolize stacks (every profile, "symbol") run at most this many at once; up to
  // `profile_backlog` more wait their turn, and further ones are answered 503 at once.
  int max_profiles_at_once = 2;
  int profile_backlog = 4;
};
// What the process's profiles lose, told once each in the log: a Warn entry when stack walks
// probe memory without process_vm_readv (refused, so each page costs a system call), and one
// when sampled allocations were dropped at the record store's caps. The drops are counted in the
// counter plugins_profiling_dropped_samples_total of the default registry, whose collection
// reports too, as do setupProfiler and the heap profile routes. Safe from any thread.
class ProfilingLosses {
 public:
  // `refused`: the errno of a refused process_vm_readv, 0 when it works; `dropped`: samples
  // dropped so far.
  ProfilingLosses(std::function<int()> refused, std::function<int64_t()> dropped);
  // The process's own (runtime/), behind the counter.
  static ProfilingLosses& Process();

  void Report(const log::Logger& logger);
  int64_t Dropped() const { return dropped_(); }

 private:
  const std::function<int()> refused_;
  const std::function<int64_t()> dropped_;
  std::atomic<bool> refused_told_{false};
  std::atomic<bool> dropped_told_{false};
};

// Adds the eight routes to `server`. `config` must outlive the server.
void AddProfilingRoutes(HttpServer& server, const ProfilingRoutesConfig& config);

}  // namespace orvane::backend
