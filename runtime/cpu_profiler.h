#pragma once
// The CPU profiler (StartCPUProfile / StopCPUProfile in runtime/profiling.h).
//
// While a profile runs, every thread of the process has a timer on its own CPU-time clock
// (timer_create on the thread's CPU clock, delivered to that thread alone with SIGEV_THREAD_ID),
// so a thread is sampled in proportion to the CPU it uses and an idle thread costs nothing. A
// control thread lists /proc/self/task every kRefreshInterval, arms timers for new threads and
// drops those of ended ones, and drains the samples; threads that live shorter than that may go
// unsampled.
//
// The kernel checks CPU-time timers once per scheduler tick (250 or 1000 a second on common
// kernels), so a thread gets at most one signal per tick; the expirations a signal stands for
// beyond the first (the timer's overrun) are kept with the sample. A sample's Count is thus the
// number of stacks taken and its Nanos the CPU time they stand for, which stays right at rates
// above the tick rate.
//
// The SIGPROF handler walks the interrupted stack with runtime/stack.h (no allocation, no lock,
// safe inside the allocator and inside the compiler's unwinder) into a slot of a preallocated
// ring, claimed with one atomic exchange; when no slot is free within a few probes the sample is
// counted as lost. The handler stays installed after the first profile, since timer signals may
// still be queued when a profile stops, and ignores signals not sent by the current profile's
// timers. SA_RESTART is set; system calls that never restart (epoll_wait, nanosleep) may give
// EINTR in a thread that is interrupted while it waits, which cannot happen to a thread that
// doesn't run (its CPU clock stands still).

#include <chrono>

#include "runtime/profiling.h"

namespace orvane::runtime {

inline constexpr int kCpuSampleDepth = 128;  // frames kept per sample
inline constexpr int kCpuRingSlots = 4096;
inline constexpr std::chrono::milliseconds kRefreshInterval{50};
inline constexpr int kMaxCpuProfileHz = 100000;

}  // namespace orvane::runtime
