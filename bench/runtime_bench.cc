// Costs of the profiling records layer on the paths every call takes: an allocation that is not
// sampled (beside the C library's allocator called directly, in the same run and binary), and an
// uncontended lock (beside std::mutex). (Linked dynamically: Debian ships no static Google
// Benchmark; the executable's own calls are wrapped all the same.)
//
//   build/release/bin/bench_runtime
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "runtime/mutex.h"
#include "runtime/profiling.h"

#if ORVANE_ALLOC_SAMPLING
extern "C" void* __real_malloc(size_t);
extern "C" void __real_free(void*);
#endif

namespace {

using orvane::runtime::SetMemProfileRate;

void MallocFree64(benchmark::State& state) {
  for (auto _ : state) {
    void* p = std::malloc(64);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}

#if ORVANE_ALLOC_SAMPLING
// The anchor: the C library's allocator without the hooks.
void BM_MallocFree64_CLibrary(benchmark::State& state) {
  for (auto _ : state) {
    void* p = __real_malloc(64);
    benchmark::DoNotOptimize(p);
    __real_free(p);
  }
}
BENCHMARK(BM_MallocFree64_CLibrary);
#endif

void BM_MallocFree64_HooksRateOff(benchmark::State& state) {
  SetMemProfileRate(0);
  MallocFree64(state);
  SetMemProfileRate(524288);
}
BENCHMARK(BM_MallocFree64_HooksRateOff);

// No sampled object alive: the free skips the look-up.
void BM_MallocFree64_HooksRate512K(benchmark::State& state) {
  SetMemProfileRate(524288);
  MallocFree64(state);
}
BENCHMARK(BM_MallocFree64_HooksRate512K);

// A sampled object alive, as in a running plugin: every free looks its address up.
void BM_MallocFree64_HooksRate512KSampledAlive(benchmark::State& state) {
  SetMemProfileRate(1);
  void* keep = std::malloc(100);
  SetMemProfileRate(524288);
  MallocFree64(state);
  std::free(keep);
}
BENCHMARK(BM_MallocFree64_HooksRate512KSampledAlive);

// 1000 blocks of 64 bytes allocated, then freed, while `state.range(0)` sampled objects are alive
// (a large heap at the production rate): frees of many different addresses.
void MallocFreeBatch(benchmark::State& state, void* (*allocate)(size_t), void (*release)(void*)) {
  std::vector<void*> live;
  SetMemProfileRate(1);
  for (int64_t i = 0; i < state.range(0); ++i) live.push_back(std::malloc(100));
  SetMemProfileRate(524288);
  std::vector<void*> batch(1000);
  for (auto _ : state) {
    for (void*& p : batch) p = allocate(64);
    benchmark::DoNotOptimize(batch.data());
    for (void* p : batch) release(p);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  for (void* p : live) std::free(p);
}
#if ORVANE_ALLOC_SAMPLING
void BM_MallocFreeBatch_CLibrary(benchmark::State& state) { MallocFreeBatch(state, __real_malloc, __real_free); }
BENCHMARK(BM_MallocFreeBatch_CLibrary)->Arg(0);
#endif
void BM_MallocFreeBatch_Hooks(benchmark::State& state) { MallocFreeBatch(state, std::malloc, std::free); }
BENCHMARK(BM_MallocFreeBatch_Hooks)->Arg(0)->Arg(100)->Arg(10000);

void BM_NewDelete64_Hooks(benchmark::State& state) {
  SetMemProfileRate(1);
  void* keep = std::malloc(100);
  SetMemProfileRate(524288);
  for (auto _ : state) {
    auto* p = new char[64];
    benchmark::DoNotOptimize(p);
    delete[] p;
  }
  std::free(keep);
}
BENCHMARK(BM_NewDelete64_Hooks);

// One sampled allocation (rate 1): stack capture and record look-up.
void BM_MallocFree64_EverySampled(benchmark::State& state) {
  SetMemProfileRate(1);
  MallocFree64(state);
  SetMemProfileRate(524288);
}
BENCHMARK(BM_MallocFree64_EverySampled);

template <class Mutex>
void BM_LockUnlock(benchmark::State& state) {
  static Mutex mu;
  orvane::runtime::SetMutexProfileFraction(state.range(0));
  for (auto _ : state) {
    mu.lock();
    benchmark::ClobberMemory();
    mu.unlock();
  }
  orvane::runtime::SetMutexProfileFraction(0);
}
// Uncontended (1 thread) and contended (4 threads); argument: the mutex profile fraction.
BENCHMARK(BM_LockUnlock<std::mutex>)->Arg(0)->Threads(1)->Threads(4);
BENCHMARK(BM_LockUnlock<orvane::runtime::Mutex>)->Arg(0)->Arg(1)->Threads(1)->Threads(4);
BENCHMARK(BM_LockUnlock<std::shared_mutex>)->Arg(0)->Threads(1);
BENCHMARK(BM_LockUnlock<orvane::runtime::SharedMutex>)->Arg(0)->Threads(1);

}  // namespace

BENCHMARK_MAIN();
