#include "runtime/absl/abseil_contention.h"

#include <absl/base/internal/cycleclock.h>
#include <absl/synchronization/mutex.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <thread>

#include "runtime/contention.h"

namespace orvane::runtime {
namespace {

namespace ci = contention_internal;

// Nanoseconds per cycle of abseil's clock as its library counts them, 0 until known. The unit
// is the processor's counter shifted by a constant that depends on how the library was built
// (NDEBUG), not on how the kit is, so it is measured once instead of read from abseil's header.
std::atomic<double> g_ns_per_cycle{0};
// The calibration's own mutex: its one release gives the cycles of a wait of known length.
std::atomic<const void*> g_calibration_mutex{nullptr};
std::atomic<int64_t> g_calibration_cycles{0};

// Called by abseil on the releasing thread, after the lock is free again.
[[gnu::noinline]] void OnContendedRelease(const char*, const void* mutex, int64_t wait_cycles) {
  if (mutex == g_calibration_mutex.load(std::memory_order_acquire)) {
    g_calibration_cycles.store(wait_cycles, std::memory_order_release);
    return;
  }
  const double ns_per_cycle = g_ns_per_cycle.load(std::memory_order_relaxed);
  if (ns_per_cycle == 0 || wait_cycles <= 0) return;
  const int64_t fraction = ci::SampleMutexEvent();
  if (fraction == 0) return;
  ci::EventStack stack;
  ci::CaptureEventStack(stack, 0);  // from abseil's release path on
  ci::AddMutexEvent(stack, std::llround(static_cast<double>(wait_cycles) * ns_per_cycle), fraction);
}

// One contended acquisition of a known length, timed by both clocks. abseil's unit is the
// processor's counter shifted right by a few bits; the frequency its header gives this file is
// that counter shifted by this build's constant, so the measurement is snapped to the nearest
// power-of-two multiple of it.
double MeasureNsPerCycle() {
  absl::Mutex mu;
  g_calibration_mutex.store(&mu, std::memory_order_release);
  std::atomic<bool> held{false};
  std::chrono::steady_clock::time_point start, released;
  std::thread holder([&] {
    mu.Lock();
    held = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    released = std::chrono::steady_clock::now();
    mu.Unlock();
  });
  while (!held) std::this_thread::yield();
  start = std::chrono::steady_clock::now();
  mu.Lock();
  mu.Unlock();
  holder.join();
  g_calibration_mutex.store(nullptr, std::memory_order_release);
  const int64_t cycles = g_calibration_cycles.load(std::memory_order_acquire);
  const double ns = std::chrono::duration<double, std::nano>(released - start).count();
  if (cycles <= 0 || ns <= 0) return 0;
  const double measured = ns / static_cast<double>(cycles);
  const double header_ns = 1e9 / absl::base_internal::CycleClock::Frequency();
  double best = measured;
  double best_error = INFINITY;
  for (int shift = -4; shift <= 4; ++shift) {
    const double candidate = std::ldexp(header_ns, shift);
    const double error = std::fabs(std::log(measured / candidate));
    if (error < best_error) best = candidate, best_error = error;
  }
  return best_error < 0.3 ? best : measured;
}

}  // namespace

void RecordAbseilContention() {
  static const bool registered = [] {
    absl::RegisterMutexTracer(OnContendedRelease);
    g_ns_per_cycle.store(MeasureNsPerCycle(), std::memory_order_relaxed);
    return true;
  }();
  (void)registered;
}

}  // namespace orvane::runtime
