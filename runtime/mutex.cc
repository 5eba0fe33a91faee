#include "runtime/mutex.h"

#include "runtime/contention.h"

namespace orvane::runtime {

namespace ci = contention_internal;

namespace {

// Waits for `acquire` and records the wait when this event is sampled. The stack is taken before
// waiting: the thread has to wait anyway, and the lock is not held longer because of it.
template <class Acquire>
[[gnu::always_inline]] inline void ContendedAcquire(Acquire acquire) {
  const int64_t fraction = ci::SampleMutexEvent();
  if (fraction == 0) {
    acquire();
    return;
  }
  ci::EventStack stack;
  ci::CaptureEventStack(stack, 0);
  int64_t start = ci::Ticks();
  acquire();
  ci::AddMutexEvent(stack, ci::Ticks() - start, fraction);
}

// Records a blocking event of the caller of a CondVar wait.
[[gnu::always_inline]] inline void BlockedFor(int64_t start) {
  int64_t ticks = ci::Ticks() - start;
  const int64_t rate = ci::SampleBlockEvent(ticks);
  if (rate == 0) return;
  ci::EventStack stack;
  ci::CaptureEventStack(stack, 0);
  ci::AddBlockEvent(stack, ticks, rate);
}

}  // namespace

[[gnu::noinline]] void Mutex::LockSlow() {
  ContendedAcquire([this] { mu_.lock(); });
}

[[gnu::noinline]] void SharedMutex::LockSlow() {
  ContendedAcquire([this] { mu_.lock(); });
}

[[gnu::noinline]] void SharedMutex::LockSharedSlow() {
  ContendedAcquire([this] { mu_.lock_shared(); });
}

[[gnu::noinline]] void CondVar::WaitOn(Mutex& mu) {
  std::unique_lock<std::mutex> inner(mu.mu_, std::adopt_lock);
  if (ci::block_rate.load(std::memory_order_relaxed) <= 0) {
    cv_.wait(inner);
    inner.release();
    return;
  }
  int64_t start = ci::Ticks();
  cv_.wait(inner);
  inner.release();
  BlockedFor(start);
}

[[gnu::noinline]] std::cv_status CondVar::WaitOnUntil(Mutex& mu, Clock::time_point deadline) {
  std::unique_lock<std::mutex> inner(mu.mu_, std::adopt_lock);
  bool profiled = ci::block_rate.load(std::memory_order_relaxed) > 0;
  int64_t start = profiled ? ci::Ticks() : 0;
  std::cv_status status = cv_.wait_until(inner, deadline);
  inner.release();
  if (profiled) BlockedFor(start);
  return status;
}

void CondVar::IdleWaitOn(Mutex& mu) {
  std::unique_lock<std::mutex> inner(mu.mu_, std::adopt_lock);
  cv_.wait(inner);
  inner.release();
}

std::cv_status CondVar::IdleWaitOnUntil(Mutex& mu, Clock::time_point deadline) {
  std::unique_lock<std::mutex> inner(mu.mu_, std::adopt_lock);
  const std::cv_status status = cv_.wait_until(inner, deadline);
  inner.release();
  return status;
}

}  // namespace orvane::runtime
