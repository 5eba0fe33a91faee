#pragma once
// The two sets of contention samples behind MutexProfile() and BlockProfile(), and the sampling
// decisions the kit's lock and condition variable (runtime/mutex.h) ask for on their slow paths.
// Safe to call from any thread; not from inside the allocator.

#include <time.h>

#include <atomic>
#include <cstdint>

namespace orvane::runtime::contention_internal {

// Ticks of the Cycles counts: nanoseconds of the monotonic clock (CyclesPerSecond() = 1e9).
inline int64_t Ticks() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline std::atomic<int64_t> mutex_fraction{0};
inline std::atomic<int64_t> block_rate{0};

// For a contended acquisition: the fraction f in force for about one in f events, else 0.
int64_t SampleMutexEvent();
// For a blocking event of `ticks`: the rate r in force with probability min(1, ticks / r), else 0.
int64_t SampleBlockEvent(int64_t ticks);

// A stack captured for an event, innermost first, the kit's lock frames dropped.
struct EventStack {
  static constexpr int kMax = 64;
  uintptr_t pcs[kMax];
  int depth = 0;
};
// Captures the stack of the caller of the function that calls this (skip = further frames).
void CaptureEventStack(EventStack& out, int skip);

// Records a sampled event, weighted so that the totals stay unbiased whatever the setting: a
// contention sampled at fraction f stands for f events of `ticks` each; a blocking event of d
// ticks sampled at rate r > d (probability d / r) stands for r / d events and r ticks.
void AddMutexEvent(const EventStack& stack, int64_t ticks, int64_t fraction);
void AddBlockEvent(const EventStack& stack, int64_t ticks, int64_t rate);

}  // namespace orvane::runtime::contention_internal
