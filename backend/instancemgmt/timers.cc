#include "backend/instancemgmt/timers.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <time.h>
#include <utility>
#include <vector>

#include "base/no_destructor.h"
#include "runtime/mutex.h"
#include "runtime/threads.h"

namespace orvane::backend::instancemgmt {

namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  // The kernel's last tick of the same monotonic clock (libstdc++'s steady_clock reads
  // CLOCK_MONOTONIC), without reading the time-stamp counter.
  TimePoint CoarseNow() const override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return TimePoint(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
};

}  // namespace

const Clock& SystemClock() {
  static const base::NoDestructor<SteadyClock> clock;
  return *clock;
}

// Due time first, then the order of scheduling, so that timers due at the same instant run in the
// order they were made.
using TaskKey = std::pair<Clock::TimePoint, uint64_t>;

struct TimerScheduler::State {
  runtime::Mutex mu;
  std::condition_variable_any wake;  // the worker waits on it for new or earlier tasks
  runtime::CondVar finished;         // Stop waits on it for a running function
  std::map<TaskKey, std::function<void()>> tasks ORVANE_GUARDED_BY(mu);
  uint64_t next_id ORVANE_GUARDED_BY(mu) = 1;
  uint64_t running_id ORVANE_GUARDED_BY(mu) = 0;  // the task whose function runs now; 0 when none
  std::thread::id worker_id;
  std::jthread worker;  // last: joined before the rest of the state goes away
};

class TimerScheduler::Handle final : public Timer {
 public:
  Handle(std::weak_ptr<State> state, TaskKey key) : state_(std::move(state)), key_(key) {}

  bool Stop() override {
    std::shared_ptr<State> st = state_.lock();
    if (!st) return false;
    std::function<void()> dropped;
    runtime::UniqueLock lock(st->mu);
    auto it = st->tasks.find(key_);
    if (it != st->tasks.end()) {
      dropped = std::move(it->second);
      st->tasks.erase(it);
      lock.unlock();  // the function's captures are destroyed outside the lock
      return true;
    }
    if (std::this_thread::get_id() != st->worker_id) {
      st->finished.wait(lock, [&]() ORVANE_REQUIRES(st->mu) { return st->running_id != key_.second; });
    }
    return false;
  }

 private:
  std::weak_ptr<State> state_;
  TaskKey key_;
};

TimerScheduler::TimerScheduler() : state_(std::make_shared<State>()) {
  State* st = state_.get();
  runtime::UniqueLock lock(st->mu);
  st->worker = runtime::StartThread("timers", [st](std::stop_token stop) {
    runtime::UniqueLock lock(st->mu);
    while (!stop.stop_requested()) {
      if (st->tasks.empty()) {
        st->wake.wait(lock, stop, [&]() ORVANE_REQUIRES(st->mu) { return !st->tasks.empty(); });
        continue;
      }
      auto first = st->tasks.begin();
      const TaskKey key = first->first;
      if (std::chrono::steady_clock::now() < key.first) {
        // Wakes early when a task that is due sooner arrives.
        st->wake.wait_until(lock, stop, key.first, [&]() ORVANE_REQUIRES(st->mu) {
          return st->tasks.empty() || st->tasks.begin()->first != key;
        });
        continue;
      }
      std::function<void()> fn = std::move(first->second);
      st->tasks.erase(first);
      st->running_id = key.second;
      lock.unlock();
      fn();
      fn = nullptr;  // captures die before Stop may return
      lock.lock();
      st->running_id = 0;
      st->finished.notify_all();
    }
  });
  st->worker_id = st->worker.get_id();
}

TimerScheduler::~TimerScheduler() {
  state_->worker.request_stop();
  state_->worker.join();
  std::map<TaskKey, std::function<void()>> left;
  {
    runtime::MutexLock lock(state_->mu);
    left.swap(state_->tasks);
  }
  // `left` is destroyed here, outside the lock: a capture's destructor may stop another timer.
}

std::shared_ptr<Timer> TimerScheduler::AfterFunc(base::Duration delay, std::function<void()> fn) {
  const Clock::TimePoint due = std::chrono::steady_clock::now() + std::max(delay, base::Duration::zero());
  TaskKey key;
  {
    runtime::MutexLock lock(state_->mu);
    key = TaskKey(due, state_->next_id++);
    state_->tasks.emplace(key, std::move(fn));
  }
  state_->wake.notify_one();
  return std::make_shared<Handle>(state_, key);
}

}  // namespace orvane::backend::instancemgmt
