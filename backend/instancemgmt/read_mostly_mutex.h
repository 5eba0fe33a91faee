// ReadMostlyMutex: a reader/writer lock for data that is read on every call and written rarely
// (the instance tables, the lock of each key).
//
// A reader announces itself in one of several counters, chosen by its thread, each on a cache line
// of its own, so that readers on different cores do not pull one line back and forth as they do
// with a single-word lock; the writer flag is only read. A writer takes the writers' mutex, raises
// the flag and waits for the counters to drain; readers that meet a raised flag step back and wait
// on the writers' mutex until the writer is done. Writers are therefore preferred, and a reader
// waits without spinning while a writer holds the lock (the writer may hold it for as long as making
// an instance takes). The writer spins (yielding) only while readers finish their short sections.
//
// Meets the SharedMutex requirements (runtime::SharedLock, runtime::MutexLock, and the standard
// guards). Not recursive; a shared lock must be released by the thread that took it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "base/thread_annotations.h"
#include "runtime/mutex.h"

namespace orvane::backend::instancemgmt {

class ORVANE_CAPABILITY("mutex") ReadMostlyMutex {
 public:
  ReadMostlyMutex() = default;
  ReadMostlyMutex(const ReadMostlyMutex&) = delete;
  ReadMostlyMutex& operator=(const ReadMostlyMutex&) = delete;

  void lock_shared() ORVANE_ACQUIRE_SHARED() {
    std::atomic<int64_t>& readers = stripes_[ThreadStripe()].readers;
    for (;;) {
      readers.fetch_add(1, std::memory_order_seq_cst);
      if (!writer_.load(std::memory_order_seq_cst)) return;
      readers.fetch_sub(1, std::memory_order_release);
      // The writer holds writers_ for its whole section: wait there, not in a spin.
      runtime::MutexLock wait(writers_);
    }
  }
  void unlock_shared() ORVANE_RELEASE_SHARED() {
    stripes_[ThreadStripe()].readers.fetch_sub(1, std::memory_order_release);
  }

  // A writer holds writers_ from lock() to unlock(), across the caller's section, which the
  // analysis cannot follow: these two are not analysed.
  void lock() ORVANE_ACQUIRE();
  void unlock() ORVANE_RELEASE() ORVANE_NO_THREAD_SAFETY_ANALYSIS {
    writer_.store(false, std::memory_order_release);
    writers_.unlock();
  }

 private:
  static constexpr size_t kStripes = 16;
  struct alignas(64) Stripe {
    std::atomic<int64_t> readers{0};
  };

  // This thread's counter: fixed per thread, spread over the stripes.
  static size_t ThreadStripe() {
    static thread_local const size_t stripe = ComputeThreadStripe();
    return stripe;
  }
  static size_t ComputeThreadStripe();

  Stripe stripes_[kStripes];
  alignas(64) std::atomic<bool> writer_{false};
  runtime::Mutex writers_;
};

}  // namespace orvane::backend::instancemgmt
