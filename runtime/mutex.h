#pragma once
// The kit's lock types and condition variable: drop-in replacements of std::mutex,
// std::shared_mutex and std::condition_variable that feed the contention samples of
// runtime/profiling.h.
//
//   runtime::Mutex mu;                       // instead of std::mutex
//   bool ready ORVANE_GUARDED_BY(mu) = false;
//   runtime::MutexLock lock(mu);             // instead of std::lock_guard
//   runtime::CondVar cv;                     // instead of std::condition_variable
//   runtime::UniqueLock lock(mu); cv.wait(lock, [&]() ORVANE_REQUIRES(mu) { return ready; });
//
// The lock types are capabilities for Clang's thread-safety analysis (base/thread_annotations.h),
// and MutexLock, SharedLock and UniqueLock are the guards it understands; the standard guards
// (std::lock_guard, std::unique_lock, std::scoped_lock) still work, but the analysis cannot see
// what they hold. A predicate that reads guarded members says so (ORVANE_REQUIRES above): the
// analysis checks lambdas apart from the function that calls them.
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

#include "base/thread_annotations.h"

// The functions that lead to a recording slow path are always inlined, so that the first frame of
// a recorded stack is the caller's whatever the optimisation level.
#define ORVANE_LOCK_INLINE [[gnu::always_inline]] inline

namespace orvane::runtime {

class ORVANE_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  ORVANE_LOCK_INLINE void lock() ORVANE_ACQUIRE() {
    if (__builtin_expect(mu_.try_lock(), 1)) return;
    LockSlow();
  }
  bool try_lock() ORVANE_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void unlock() ORVANE_RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  void LockSlow();
  std::mutex mu_;
};

class ORVANE_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  ORVANE_LOCK_INLINE void lock() ORVANE_ACQUIRE() {
    if (__builtin_expect(mu_.try_lock(), 1)) return;
    LockSlow();
  }
  bool try_lock() ORVANE_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void unlock() ORVANE_RELEASE() { mu_.unlock(); }

  ORVANE_LOCK_INLINE void lock_shared() ORVANE_ACQUIRE_SHARED() {
    if (__builtin_expect(mu_.try_lock_shared(), 1)) return;
    LockSharedSlow();
  }
  bool try_lock_shared() ORVANE_TRY_ACQUIRE_SHARED(true) { return mu_.try_lock_shared(); }
  void unlock_shared() ORVANE_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  void LockSlow();
  void LockSharedSlow();
  std::shared_mutex mu_;
};

// Holds `mu` exclusively from construction to the end of the scope (as std::lock_guard). For
// Mutex, SharedMutex and any other lock type with lock() and unlock().
template <class M>
class ORVANE_SCOPED_CAPABILITY MutexLock {
 public:
  ORVANE_LOCK_INLINE explicit MutexLock(M& mu) ORVANE_ACQUIRE(mu) : mu_(mu) { mu.lock(); }
  ~MutexLock() ORVANE_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  M& mu_;
};

// Holds `mu` shared from construction to the end of the scope, unless given back earlier (as
// std::shared_lock). For SharedMutex and any other lock type with lock_shared() and
// unlock_shared().
template <class M>
class ORVANE_SCOPED_CAPABILITY SharedLock {
 public:
  ORVANE_LOCK_INLINE explicit SharedLock(M& mu) ORVANE_ACQUIRE_SHARED(mu) : mu_(mu) { mu.lock_shared(); }
  ~SharedLock() ORVANE_RELEASE() {
    if (owns_) mu_.unlock_shared();
  }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

  void unlock() ORVANE_RELEASE() {
    owns_ = false;
    mu_.unlock_shared();
  }

 private:
  M& mu_;
  bool owns_ = true;
};

// Holds `mu` exclusively from construction, may give it back and take it again before the end of
// the scope (as std::unique_lock), and is the lock a CondVar waits with.
template <class M>
class ORVANE_SCOPED_CAPABILITY UniqueLock {
 public:
  ORVANE_LOCK_INLINE explicit UniqueLock(M& mu) ORVANE_ACQUIRE(mu) : mu_(mu) { mu.lock(); }
  ~UniqueLock() ORVANE_RELEASE() {
    if (owns_) mu_.unlock();
  }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  ORVANE_LOCK_INLINE void lock() ORVANE_ACQUIRE() {
    mu_.lock();
    owns_ = true;
  }
  void unlock() ORVANE_RELEASE() {
    owns_ = false;
    mu_.unlock();
  }
  bool owns_lock() const noexcept { return owns_; }
  M* mutex() const noexcept { return &mu_; }

 private:
  M& mu_;
  bool owns_ = true;
};

// A condition variable for runtime::Mutex. As with std::condition_variable, the lock passed to a
// wait must be held by the caller, and waits may wake spuriously (use the predicate forms). The
// lock is a runtime::UniqueLock<Mutex> or a std::unique_lock<Mutex>.
//
// The predicate forms call the predicate with the lock held, which the analysis cannot follow
// through the lock argument: they are not analysed, and a predicate that reads guarded members
// states the lock it needs (ORVANE_REQUIRES) so that its own body is checked.
class CondVar {
 public:
  using Clock = std::chrono::steady_clock;

  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  template <class Lock>
  ORVANE_LOCK_INLINE void wait(Lock& lock) {
    WaitOn(MutexOf(lock));
  }
  template <class Lock, class Predicate>
  ORVANE_LOCK_INLINE void wait(Lock& lock, Predicate ready) ORVANE_NO_THREAD_SAFETY_ANALYSIS {
    while (!ready()) wait(lock);
  }

  template <class Lock>
  ORVANE_LOCK_INLINE std::cv_status wait_until(Lock& lock, Clock::time_point deadline) {
    return WaitOnUntil(MutexOf(lock), deadline);
  }
  template <class Lock, class Predicate>
  ORVANE_LOCK_INLINE bool wait_until(Lock& lock, Clock::time_point deadline,
                                     Predicate ready) ORVANE_NO_THREAD_SAFETY_ANALYSIS {
    while (!ready()) {
      if (wait_until(lock, deadline) == std::cv_status::timeout) return ready();
    }
    return true;
  }

  template <class Lock, class Rep, class Period>
  ORVANE_LOCK_INLINE std::cv_status wait_for(Lock& lock, const std::chrono::duration<Rep, Period>& timeout) {
    return wait_until(lock, Deadline(timeout));
  }
  template <class Lock, class Rep, class Period, class Predicate>
  ORVANE_LOCK_INLINE bool wait_for(Lock& lock, const std::chrono::duration<Rep, Period>& timeout, Predicate ready) {
    return wait_until(lock, Deadline(timeout), std::move(ready));
  }

  // The waits of a thread that sleeps until there is work (a housekeeping loop, a parked
  // worker): not blocking events, so that the block profile shows what callers waited for rather
  // than idle threads. Otherwise as wait, wait_until and wait_for.
  template <class Lock>
  void IdleWait(Lock& lock) {
    IdleWaitOn(MutexOf(lock));
  }
  template <class Lock>
  std::cv_status IdleWaitUntil(Lock& lock, Clock::time_point deadline) {
    return IdleWaitOnUntil(MutexOf(lock), deadline);
  }
  template <class Lock, class Predicate>
  bool IdleWaitUntil(Lock& lock, Clock::time_point deadline, Predicate ready) ORVANE_NO_THREAD_SAFETY_ANALYSIS {
    while (!ready()) {
      if (IdleWaitUntil(lock, deadline) == std::cv_status::timeout) return ready();
    }
    return true;
  }
  template <class Lock, class Rep, class Period, class Predicate>
  bool IdleWaitFor(Lock& lock, const std::chrono::duration<Rep, Period>& timeout, Predicate ready) {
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

  static Mutex& MutexOf(UniqueLock<Mutex>& lock) { return *lock.mutex(); }
  static Mutex& MutexOf(std::unique_lock<Mutex>& lock) { return *lock.mutex(); }

  // Each waits with `mu` held by the caller. The blocking ones are never inlined, so that they
  // are the frame below the caller's in a recorded stack.
  void WaitOn(Mutex& mu);
  std::cv_status WaitOnUntil(Mutex& mu, Clock::time_point deadline);
  void IdleWaitOn(Mutex& mu);
  std::cv_status IdleWaitOnUntil(Mutex& mu, Clock::time_point deadline);

  std::condition_variable cv_;
};

}  // namespace orvane::runtime
