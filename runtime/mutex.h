#pragma once
// The kit's lock types and condition variable: drop-in replacements of std::mutex,
// std::shared_mutex and std::condition_variable that feed the contention samples of
// runtime/profiling.h.
//
//   runtime::Mutex mu;                       // instead of std::mutex
//   std::lock_guard lock(mu);                // std::lock_guard / unique_lock / scoped_lock work
//   runtime::CondVar cv;                     // instead of std::condition_variable
//   std::unique_lock lock(mu); cv.wait(lock, [&] { return ready; });
//
// Mutex: an acquisition whose first try fails is a contention event; while the mutex profile
// fraction f is above 0 (SetMutexProfileFraction), about one event in f is recorded with the
// waiter's stack and the time it waited. The uncontended path is the same single try as
// std::mutex. SharedMutex records contended exclusive and shared acquisitions alike.
//
// CondVar: every wait but the Idle ones is a blocking event; while the block profile rate r is above 0
// (SetBlockProfileRate), an event that blocked d nanoseconds is recorded with probability
// min(1, d / r), with its full duration and the waiter's stack. Timed waits count the time they
// blocked whether they were woken or timed out.
//
// All three are safe to use from any thread, like their standard counterparts; none may be used
// inside the allocator.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

// The functions that lead to a recording slow path are always inlined, so that the first frame of
// a recorded stack is the caller's whatever the optimisation level.
#define ORVANE_LOCK_INLINE [[gnu::always_inline]] inline

namespace orvane::runtime {

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  ORVANE_LOCK_INLINE void lock() {
    if (__builtin_expect(mu_.try_lock(), 1)) return;
    LockSlow();
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

 private:
  friend class CondVar;
  void LockSlow();
  std::mutex mu_;
};

class SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  ORVANE_LOCK_INLINE void lock() {
    if (__builtin_expect(mu_.try_lock(), 1)) return;
    LockSlow();
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

  ORVANE_LOCK_INLINE void lock_shared() {
    if (__builtin_expect(mu_.try_lock_shared(), 1)) return;
    LockSharedSlow();
  }
  bool try_lock_shared() { return mu_.try_lock_shared(); }
  void unlock_shared() { mu_.unlock_shared(); }

 private:
  void LockSlow();
  void LockSharedSlow();
  std::shared_mutex mu_;
};

// A condition variable for runtime::Mutex. As with std::condition_variable, the lock passed to a
// wait must be held by the caller, and waits may wake spuriously (use the predicate forms).
class CondVar {
 public:
  using Clock = std::chrono::steady_clock;

  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  void wait(std::unique_lock<Mutex>& lock);
  template <class Predicate>
  ORVANE_LOCK_INLINE void wait(std::unique_lock<Mutex>& lock, Predicate ready) {
    while (!ready()) wait(lock);
  }

  std::cv_status wait_until(std::unique_lock<Mutex>& lock, Clock::time_point deadline);
  template <class Predicate>
  ORVANE_LOCK_INLINE bool wait_until(std::unique_lock<Mutex>& lock, Clock::time_point deadline, Predicate ready) {
    while (!ready()) {
      if (wait_until(lock, deadline) == std::cv_status::timeout) return ready();
    }
    return true;
  }

  template <class Rep, class Period>
  ORVANE_LOCK_INLINE std::cv_status wait_for(std::unique_lock<Mutex>& lock,
                                             const std::chrono::duration<Rep, Period>& timeout) {
    return wait_until(lock, Deadline(timeout));
  }
  template <class Rep, class Period, class Predicate>
  ORVANE_LOCK_INLINE bool wait_for(std::unique_lock<Mutex>& lock, const std::chrono::duration<Rep, Period>& timeout,
                                   Predicate ready) {
    return wait_until(lock, Deadline(timeout), std::move(ready));
  }

  // The waits of a thread that sleeps until there is work (a housekeeping loop, a parked
  // worker): not blocking events, so that the block profile shows what callers waited for rather
  // than idle threads. Otherwise as wait, wait_until and wait_for.
  void IdleWait(std::unique_lock<Mutex>& lock);
  std::cv_status IdleWaitUntil(std::unique_lock<Mutex>& lock, Clock::time_point deadline);
  template <class Predicate>
  bool IdleWaitUntil(std::unique_lock<Mutex>& lock, Clock::time_point deadline, Predicate ready) {
    while (!ready()) {
      if (IdleWaitUntil(lock, deadline) == std::cv_status::timeout) return ready();
    }
    return true;
  }
  template <class Rep, class Period, class Predicate>
  bool IdleWaitFor(std::unique_lock<Mutex>& lock, const std::chrono::duration<Rep, Period>& timeout, Predicate ready) {
    return IdleWaitUntil(lock, Deadline(timeout), std::move(ready));
  }

 private:
  template <class Rep, class Period>
  static Clock::time_point Deadline(const std::chrono::duration<Rep, Period>& timeout) {
    // Compared in floating point first, so that timeouts such as hours::max() don't overflow.
    auto now = Clock::now();
    if (timeout <= timeout.zero()) return now;
    if (std::chrono::duration<double>(timeout) >= std::chrono::duration<double>(Clock::time_point::max() - now)) {
      return Clock::time_point::max();
    }
    return now + std::chrono::duration_cast<Clock::duration>(timeout);
  }

  std::condition_variable cv_;
};

}  // namespace orvane::runtime
