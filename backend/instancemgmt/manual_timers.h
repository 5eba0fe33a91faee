// ManualTimers: a clock and a timer factory whose time moves only when a test says so.
//
//   auto timers = std::make_shared<instancemgmt::ManualTimers>();
//   auto im = instancemgmt::NewInstanceManagerWrapper(provider, {.clock = timers, .timers = timers});
//   ...
//   timers->Advance(std::chrono::seconds(5));   // runs every timer that falls due, in order
//
// Timer functions run in the thread that calls Advance, one after another, each with the clock set
// to its due time; timers that they schedule run in the same Advance when they fall due before its
// end. Now, AfterFunc and Stop may be called from any thread; Stop of a function that is running
// right now in another thread does not wait for it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "backend/instancemgmt/timers.h"
#include "runtime/mutex.h"

namespace orvane::backend::instancemgmt {

class ManualTimers final : public Clock, public TimerFactory {
 public:
  ManualTimers();
  ~ManualTimers() override;

  // Clock
  TimePoint Now() const override;

  // TimerFactory
  std::shared_ptr<Timer> AfterFunc(base::Duration delay, std::function<void()> fn) override;

  // Moves the clock forward by `d`, running the timers that fall due on the way.
  void Advance(base::Duration d);
  // The number of timers waiting to run.
  size_t Pending() const;

 private:
  struct State {
    mutable runtime::Mutex mu;
    TimePoint now ORVANE_GUARDED_BY(mu);
    uint64_t next_id ORVANE_GUARDED_BY(mu) = 1;
    std::map<std::pair<TimePoint, uint64_t>, std::function<void()>> tasks ORVANE_GUARDED_BY(mu);
  };
  class Handle;
  std::shared_ptr<State> state_;
};

}  // namespace orvane::backend::instancemgmt
