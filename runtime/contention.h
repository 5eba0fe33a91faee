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

// For a contended acquisition: true for about one in `fraction` events.
bool SampleMutexEvent();
// For a blocking event of `ticks`: true with probability min(1, ticks / rate).
bool SampleBlockEvent(int64_t ticks);

// A stack captured for an event, innermost first, the kit's lock frames dropped.
struct EventStack {
  static constexpr int kMax = 64;
  uintptr_t pcs[kMax];
  int depth = 0;
};
// Captures the stack of the caller of the function that calls this (skip = further frames).
void CaptureEventStack(EventStack& out, int skip);

void AddMutexEvent(const EventStack& stack, int64_t ticks);
void AddBlockEvent(const EventStack& stack, int64_t ticks);

}  // namespace orvane::runtime::contention_internal
