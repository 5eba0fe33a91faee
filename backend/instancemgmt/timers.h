// Clocks and one-shot timers of the instance managers.
//
// The managers read time through a `Clock` and schedule delayed work (the delayed disposal of a
// replaced instance, the expiring cache's sweep) through a `TimerFactory`, so that tests drive time
// by hand (manual_timers.h) instead of waiting seconds or hours.
//
// `TimerScheduler` is the real factory: one small thread that runs every timer's function in turn,
// at or after its due time, in due-time order. The thread is joined when the scheduler is
// destroyed; functions still waiting then are dropped without running (their captures are destroyed
// in the destroying thread).
//
// Thread-safety: every operation may be called from any thread, also from inside a timer function.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/time.h"

namespace orvane::backend::instancemgmt {

// A monotonic clock.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  virtual ~Clock() = default;

  virtual TimePoint Now() const = 0;
  // A reading that may lag Now by a few milliseconds but costs much less on the real clock: for
  // expiries counted in minutes, read on every call.
  virtual TimePoint CoarseNow() const { return Now(); }
};

// The process's steady clock. Never destroyed.
const Clock& SystemClock();

// A scheduled function. Dropping the handle does not stop the timer.
class Timer {
 public:
  Timer() = default;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  virtual ~Timer() = default;

  // Keeps the function from running; true when it had not started yet (it is then dropped).
  // When the function is running on another thread, waits until it has returned, so that after
  // Stop the function is neither running nor going to run. Called from inside the function
  // itself, it returns false at once.
  virtual bool Stop() = 0;
};

class TimerFactory {
 public:
  TimerFactory() = default;
  TimerFactory(const TimerFactory&) = delete;
  TimerFactory& operator=(const TimerFactory&) = delete;
  virtual ~TimerFactory() = default;

  // Runs `fn` once, on the factory's own task, when `delay` has passed (at once for a delay of
  // zero or less). `fn` must not throw.
  virtual std::shared_ptr<Timer> AfterFunc(base::Duration delay, std::function<void()> fn) = 0;
};

// The real timers: one thread, made here and joined by the destructor.
class TimerScheduler final : public TimerFactory {
 public:
  TimerScheduler();
  ~TimerScheduler() override;

  // TimerFactory
  std::shared_ptr<Timer> AfterFunc(base::Duration delay, std::function<void()> fn) override;

 private:
  struct State;
  class Handle;
  std::shared_ptr<State> state_;
};

}  // namespace orvane::backend::instancemgmt
