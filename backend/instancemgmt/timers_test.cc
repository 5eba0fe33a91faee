/*
 * Checks the real scheduler with delays of milliseconds and the manual timers with exact times.
 * The real thread's progress is never assumed: the tests poll an atomic counter through Eventually
 * or block on a promise, and hour-long delays stand for timers that must still be waiting when the
 * test ends. Weak pointers to captured values show when a dropped function is destroyed, which is
 * how the tests tell a released function from one that merely did not run.
 */
#include "backend/instancemgmt/timers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/instancemgmt/manual_timers.h"

namespace orvane::backend::instancemgmt {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Waits (boundedly) until `done` holds; the tests' real delays are milliseconds.
template <class F>
bool Eventually(F done) {
  // The loop gives up after 10000 sleeps of at least 1 ms each, so a condition that never holds
  // fails the test after ten seconds or more instead of hanging it.
  for (int i = 0; i < 10000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(1));
  }
  // One more look, since the loop's last act was to sleep.
  return done();
}

// The coarse reading is the same monotonic clock, at most a few kernel ticks behind.
TEST(SystemClock, CoarseNowLagsNowByAFewMillisecondsAtMost) {
  const Clock& clock = SystemClock();
  for (int i = 0; i < 100; ++i) {
    const Clock::TimePoint before = clock.Now();
    const Clock::TimePoint coarse = clock.CoarseNow();
    const Clock::TimePoint after = clock.Now();
    EXPECT_LE(coarse, after);
    // The coarse reading can be older than `before`, so the lower bound leaves 50 ms of slack,
    // several times the length of a kernel tick.
    EXPECT_GT(coarse, before - milliseconds(50));
  }
}

TEST(TimerScheduler, RunsFunctionsInDueOrderOnItsOwnThread) {
  TimerScheduler timers;
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> ran{0};
  std::thread::id runner;
  auto record = [&](int n) {
    return [&, n] {
      std::lock_guard lock(mu);
      order.push_back(n);
      runner = std::this_thread::get_id();
      // Counted after the push and under the lock: a count of 4 means that all four numbers are in
      // `order`, and locking `mu` afterwards waits for the last function to let go.
      ran.fetch_add(1);
    };
  };
  // Scheduled as 3, 1, 2, 0, so running in order of scheduling would not give the expected result.
  timers.AfterFunc(milliseconds(30), record(3));
  timers.AfterFunc(milliseconds(10), record(1));
  timers.AfterFunc(milliseconds(20), record(2));
  timers.AfterFunc(milliseconds(-5), record(0));  // a negative delay runs at once
  ASSERT_TRUE(Eventually([&] { return ran.load() == 4; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_NE(runner, std::this_thread::get_id());
}

TEST(TimerScheduler, StopBeforeRunningDropsTheFunction) {
  TimerScheduler timers;
  std::atomic<bool> ran{false};
  auto capture = std::make_shared<int>(0);
  std::weak_ptr<int> watch = capture;
  // Once `capture` is moved in, the function owns the only strong reference, so `watch` expires
  // exactly when the function is destroyed.
  std::shared_ptr<Timer> t = timers.AfterFunc(seconds(3600), [&ran, c = std::move(capture)] { ran = true; });
  EXPECT_TRUE(t->Stop());
  EXPECT_TRUE(watch.expired());  // the captures are released by Stop
  // The task has left the map and is not running, so a second Stop has nothing to drop or wait
  // for.
  EXPECT_FALSE(t->Stop());
  EXPECT_FALSE(ran.load());
}

TEST(TimerScheduler, StopWaitsForARunningFunction) {
  TimerScheduler timers;
  std::promise<void> started;
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  std::shared_ptr<Timer> t = timers.AfterFunc(milliseconds(0), [&] {
    started.set_value();
    while (!release.load()) std::this_thread::yield();
    finished = true;
  });
  // Stop must find the function already running; called earlier it could drop the task and return
  // true.
  started.get_future().wait();
  // Another thread has to set `release`, because this one blocks in Stop until the function
  // returns.
  std::thread releaser([&] {
    std::this_thread::sleep_for(milliseconds(20));
    release = true;
  });
  EXPECT_FALSE(t->Stop());
  EXPECT_TRUE(finished.load());
  releaser.join();
}

TEST(TimerScheduler, FunctionsMayScheduleAndStopFromTheirOwnTask) {
  TimerScheduler timers;
  std::atomic<int> ran{0};
  std::shared_ptr<Timer> self;
  std::mutex mu;
  std::promise<bool> stop_result;
  {
    // Held across the assignment: the function may start before `self` is set, and then waits for
    // this lock instead of reading a null handle.
    std::lock_guard lock(mu);
    self = timers.AfterFunc(milliseconds(1), [&] {
      std::shared_ptr<Timer> me;
      {
        std::lock_guard l(mu);
        me = self;
      }
      // Waiting here would never end, since the worker clears the running mark only after this
      // function returns.
      stop_result.set_value(me->Stop());  // from inside: returns at once
      timers.AfterFunc(milliseconds(1), [&] { ran.fetch_add(1); });
    });
  }
  EXPECT_FALSE(stop_result.get_future().get());
  EXPECT_TRUE(Eventually([&] { return ran.load() == 1; }));
}

TEST(TimerScheduler, DestructionDropsWaitingFunctionsUnrun) {
  std::atomic<bool> ran{false};
  auto capture = std::make_shared<int>(0);
  std::weak_ptr<int> watch = capture;
  // Declared outside the block so that it outlives the scheduler; the handle refers to the
  // scheduler's state only weakly.
  std::shared_ptr<Timer> t;
  {
    TimerScheduler timers;
    t = timers.AfterFunc(seconds(3600), [&ran, c = std::move(capture)] { ran = true; });
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(ran.load());
  EXPECT_FALSE(t->Stop());  // a handle that outlives its scheduler is harmless
}

TEST(ManualTimers, AdvanceRunsDueTimersInOrderAtTheirTimes) {
  ManualTimers timers;
  const Clock::TimePoint start = timers.Now();
  std::vector<std::pair<int, base::Duration>> ran;
  auto record = [&](int n) { return [&, n] { ran.emplace_back(n, timers.Now() - start); }; };
  timers.AfterFunc(seconds(5), record(2));
  timers.AfterFunc(seconds(1), [&] {
    record(1)();
    timers.AfterFunc(seconds(1), record(11));  // due at 2s: runs in the same Advance
  });
  std::shared_ptr<Timer> stopped = timers.AfterFunc(seconds(3), record(99));
  EXPECT_TRUE(stopped->Stop());
  timers.AfterFunc(seconds(10), record(3));

  timers.Advance(seconds(5));
  // Inside a function Now reads that timer's due time, not the target of the Advance. The timer
  // due exactly at the target, 5s, still runs.
  EXPECT_EQ(ran, (std::vector<std::pair<int, base::Duration>>{{1, seconds(1)}, {11, seconds(2)}, {2, seconds(5)}}));
  EXPECT_EQ(timers.Now() - start, seconds(5));
  EXPECT_EQ(timers.Pending(), 1u);
  timers.Advance(seconds(4));
  // Now is 9s, one second short of the last timer.
  EXPECT_EQ(ran.size(), 3u);
  timers.Advance(seconds(1));
  EXPECT_EQ(ran.back(), (std::pair<int, base::Duration>{3, seconds(10)}));
}

}  // namespace
}  // namespace orvane::backend::instancemgmt
