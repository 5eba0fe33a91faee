#pragma once
// PlainMutex: std::mutex as a lock the thread-safety analysis knows (base/thread_annotations.h),
// and nothing more. For the profilers' own locks, whose contention must not be recorded: the
// contention records are kept under one of them, and the others are taken while a profile is
// read or a thread is listed. Everywhere else the kit's lock is runtime::Mutex.

#include <mutex>

#include "base/thread_annotations.h"

namespace orvane::runtime {

class ORVANE_CAPABILITY("mutex") PlainMutex {
 public:
  constexpr PlainMutex() noexcept = default;
  PlainMutex(const PlainMutex&) = delete;
  PlainMutex& operator=(const PlainMutex&) = delete;

  void lock() ORVANE_ACQUIRE() { mu_.lock(); }
  bool try_lock() ORVANE_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void unlock() ORVANE_RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

}  // namespace orvane::runtime
