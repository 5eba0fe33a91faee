// Costs of the stack layer: a stack capture per frame (CaptureStackInto, which is the
// signal-safe walk, beside the compiler's unwinder), a symbolization (cold and cached), a throw
// with its throw-site record, and the thread listing.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unwind.h>

#include <chrono>
#include <typeinfo>
#include <vector>

#include "runtime/profiling.h"
#include "runtime/stack.h"
#include "runtime/symbolizer.h"

extern "C" {
void* __cxa_allocate_exception(size_t) noexcept;
[[noreturn]] void __real___cxa_throw(void*, std::type_info*, void (*)(void*));
}

namespace {

using orvane::runtime::CallStack;

template <typename Fn>
[[gnu::noinline]] int AtDepth(int depth, Fn& fn) {
  if (depth <= 1) return fn();
  int r = AtDepth(depth - 1, fn);
  benchmark::DoNotOptimize(r);
  return r + 1;
}

// Items are frames: items_per_second is frames per second, and 1e9 / it the cost per frame.
void BM_CaptureStackInto(benchmark::State& state) {
  uintptr_t pcs[orvane::runtime::kMaxStackDepth];
  auto fn = [&] { return orvane::runtime::CaptureStackInto(pcs, orvane::runtime::kMaxStackDepth); };
  int frames = 0;
  for (auto _ : state) frames = AtDepth(static_cast<int>(state.range(0)), fn) - static_cast<int>(state.range(0)) + 1;
  state.counters["frames"] = frames;
  state.SetItemsProcessed(state.iterations() * frames);
}
BENCHMARK(BM_CaptureStackInto)->Arg(8)->Arg(32)->Arg(128);

void BM_SignalSafeWalk(benchmark::State& state) {
  uintptr_t pcs[orvane::runtime::kMaxStackDepth];
  orvane::runtime::RefreshUnwindTables();
  auto fn = [&] { return orvane::runtime::UnwindHere(pcs, orvane::runtime::kMaxStackDepth); };
  int frames = 0;
  for (auto _ : state) frames = AtDepth(static_cast<int>(state.range(0)), fn) - static_cast<int>(state.range(0)) + 1;
  state.counters["frames"] = frames;
  state.SetItemsProcessed(state.iterations() * frames);
}
BENCHMARK(BM_SignalSafeWalk)->Arg(8)->Arg(32)->Arg(128);

// The compiler's unwinder (_Unwind_Backtrace), for comparison: not usable in signal handlers or
// allocator hooks.
void BM_CompilerUnwinder(benchmark::State& state) {
  struct Out {
    uintptr_t pcs[orvane::runtime::kMaxStackDepth];
    int n;
  } out;
  auto fn = [&] {
    out.n = 0;
    _Unwind_Backtrace(
        [](_Unwind_Context* ctx, void* arg) {
          auto* o = static_cast<Out*>(arg);
          if (o->n >= orvane::runtime::kMaxStackDepth) return _URC_END_OF_STACK;
          o->pcs[o->n++] = _Unwind_GetIP(ctx);
          return _URC_NO_REASON;
        },
        &out);
    return out.n;
  };
  int frames = 0;
  for (auto _ : state) frames = AtDepth(static_cast<int>(state.range(0)), fn) - static_cast<int>(state.range(0)) + 1;
  state.counters["frames"] = frames;
  state.SetItemsProcessed(state.iterations() * frames);
}
BENCHMARK(BM_CompilerUnwinder)->Arg(8)->Arg(32)->Arg(128);

// What one CPU sample costs the sampled thread: the signal's delivery and return plus the walk
// from the saved registers, as the profiler's handler does it.
uintptr_t g_sample[orvane::runtime::kMaxStackDepth];
volatile int g_sample_frames = 0;
void TakeSample(int, siginfo_t*, void* uc) {
  g_sample_frames = orvane::runtime::UnwindFromSignalContext(static_cast<ucontext_t*>(uc), g_sample, 128);
}
void BM_SignalAndWalk(benchmark::State& state) {
  orvane::runtime::RefreshUnwindTables();
  struct sigaction sa {
  }, old{};
  sa.sa_sigaction = TakeSample;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR2, &sa, &old);
  auto fn = [] {
    ::raise(SIGUSR2);
    return static_cast<int>(g_sample_frames);
  };
  for (auto _ : state) benchmark::DoNotOptimize(AtDepth(static_cast<int>(state.range(0)), fn));
  sigaction(SIGUSR2, &old, nullptr);
  state.counters["frames"] = g_sample_frames;
}
BENCHMARK(BM_SignalAndWalk)->Arg(8)->Arg(32);

// The first lookup of the process reads the executable's debug information.
void BM_SymbolizeFirstOfProcess(benchmark::State& state) {
  CallStack s = orvane::runtime::CaptureStack();
  for (auto _ : state) benchmark::DoNotOptimize(orvane::runtime::Symbolize(s[0]));
}
BENCHMARK(BM_SymbolizeFirstOfProcess)->Iterations(1)->Unit(benchmark::kMillisecond);

// Addresses never looked up before: every 7th byte of this file's and the layer's code.
void BM_SymbolizeUncached(benchmark::State& state) {
  const auto lo = reinterpret_cast<uintptr_t>(&BM_CaptureStackInto);
  uintptr_t next = lo;
  orvane::runtime::Symbolize(lo);
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvane::runtime::SymbolizePC(next));
    next += 7;
  }
}
BENCHMARK(BM_SymbolizeUncached)->Iterations(20000);

void BM_SymbolizeCached(benchmark::State& state) {
  CallStack s = orvane::runtime::CaptureStack();
  for (uintptr_t a : s) orvane::runtime::Symbolize(a);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(orvane::runtime::Symbolize(s[i++ % s.size()]));
}
BENCHMARK(BM_SymbolizeCached);

void BM_CaptureAndFormatStack(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(orvane::runtime::FormatStack(orvane::runtime::CaptureStack()));
}
BENCHMARK(BM_CaptureAndFormatStack);

// A throw caught Arg frames up, with the throw-site record of the link's __cxa_throw wrapper, and
// the same throw straight through the C++ library's own __cxa_throw (the anchor).
volatile bool g_throws = true;  // so that the compiler sees a way back from Throw
template <bool kRecorded>
[[gnu::noinline]] int Throw() {
  if (!g_throws) return 0;
  if constexpr (kRecorded) {
    throw 1;
  } else {
    void* object = __cxa_allocate_exception(sizeof(int));
    *static_cast<int*>(object) = 1;
    __real___cxa_throw(object, const_cast<std::type_info*>(&typeid(int)), nullptr);
  }
}
template <bool kRecorded>
void BM_ThrowAndCatch(benchmark::State& state) {
  auto fn = [] { return Throw<kRecorded>(); };
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(AtDepth(static_cast<int>(state.range(0)), fn));
    } catch (int) {
    }
  }
}
BENCHMARK(BM_ThrowAndCatch<true>)->Arg(8)->Arg(32);
BENCHMARK(BM_ThrowAndCatch<false>)->Arg(8)->Arg(32);

void BM_AllThreadStacks(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(orvane::runtime::AllThreadStacks());
}
BENCHMARK(BM_AllThreadStacks)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
