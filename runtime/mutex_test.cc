#include "runtime/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "runtime/contention.h"
#include "runtime/profiling.h"

namespace orvane::runtime {
namespace {

using std::chrono::milliseconds;

// Sums of the records whose stack is `site`'s: innermost frame in the same function as site[0]
// and the same callers.
struct Sum {
  int64_t count = 0, cycles = 0;
};
Sum SumAt(const std::vector<BlockProfileRecord>& records, const CallStack& site) {
  Sum s;
  for (const BlockProfileRecord& r : records) {
    if (r.Stack.empty() || std::llabs(static_cast<int64_t>(r.Stack[0] - site[0])) > 4096) continue;
    bool same = true;
    for (size_t i = 1; i < std::min(r.Stack.size(), site.size()); ++i) same &= r.Stack[i] == site[i];
    if (!same) continue;
    s.count += r.Count;
    s.cycles += r.Cycles;
  }
  return s;
}

double Seconds(int64_t cycles) { return static_cast<double>(cycles) / static_cast<double>(CyclesPerSecond()); }

class ContentionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetMutexProfileFraction(0);
    SetBlockProfileRate(0);
  }
};

// Takes the lock (held by another thread for about 200 ms) and gives its own stack.
template <class Lock>
[[gnu::noinline]] CallStack Contend(Lock lock) {
  CallStack self = CaptureStack();
  lock();
  return self;
}

// Runs `contend` while another thread holds the lock through `hold` for 200 ms (long enough that
// a loaded machine still finds it held).
template <class Hold, class Contend>
CallStack WhileHeld(Hold hold, Contend contend) {
  std::atomic<bool> held{false};
  std::thread holder([&] {
    hold([&] {
      held = true;
      std::this_thread::sleep_for(milliseconds(200));
    });
  });
  while (!held) std::this_thread::yield();
  CallStack site = contend();
  holder.join();
  return site;
}

TEST_F(ContentionTest, ContendedLocksAreRecordedWithTheWaitersStackAndTime) {
  struct Case {
    const char* name;
    int64_t fraction;
    bool shared;     // SharedMutex taken shared while held exclusively
    bool kit_guard;  // taken through MutexLock / SharedLock rather than directly
  };
  for (const Case& c : {Case{"fraction 1", 1, false, false}, Case{"fraction 0", 0, false, false},
                        Case{"shared, fraction 1", 1, true, false}, Case{"MutexLock, fraction 1", 1, false, true},
                        Case{"SharedLock, fraction 1", 1, true, true}}) {
    SCOPED_TRACE(c.name);
    SetMutexProfileFraction(c.fraction);
    Mutex mu;
    SharedMutex smu;
    CallStack site;
    std::vector<BlockProfileRecord> before = MutexProfile();  // records are cumulative
    if (c.shared) {
      site = WhileHeld(
          [&](auto body) {
            std::lock_guard l(smu);
            body();
          },
          [&] {
            return Contend([&] {
              if (c.kit_guard) {
                SharedLock l(smu);
                return;
              }
              smu.lock_shared();
              smu.unlock_shared();
            });
          });
    } else {
      site = WhileHeld(
          [&](auto body) {
            std::lock_guard l(mu);
            body();
          },
          [&] {
            return Contend([&] {
              if (c.kit_guard) {
                MutexLock l(mu);
                return;
              }
              std::lock_guard l(mu);
            });
          });
    }
    Sum s = SumAt(MutexProfile(), site);
    s.count -= SumAt(before, site).count;
    s.cycles -= SumAt(before, site).cycles;
    if (c.fraction == 0) {
      EXPECT_EQ(s.count, 0);
      continue;
    }
    EXPECT_EQ(s.count, 1);
    EXPECT_GT(Seconds(s.cycles), 0.050);
    EXPECT_LT(Seconds(s.cycles), 5.0);
  }
}

template <class Lock>
[[gnu::noinline]] CallStack WaitForFlag(Mutex& mu, CondVar& cv, bool& flag) {
  CallStack self = CaptureStack();
  Lock lock(mu);
  cv.wait(lock, [&] { return flag; });
  return self;
}

template <class Lock>
[[gnu::noinline]] CallStack WaitForTimeout(Mutex& mu, CondVar& cv) {
  CallStack self = CaptureStack();
  Lock lock(mu);
  EXPECT_FALSE(cv.wait_for(lock, milliseconds(20), [] { return false; }));
  return self;
}

// With either lock a CondVar takes: the kit's UniqueLock or std::unique_lock.
TEST_F(ContentionTest, CondVarWaitsAreBlockingEvents) {
  for (auto [rate, kit_lock] : {std::pair{1, false}, std::pair{0, false}, std::pair{1, true}}) {
    SCOPED_TRACE(std::to_string(rate) + (kit_lock ? ", UniqueLock" : ", std::unique_lock"));
    SetBlockProfileRate(rate);
    Mutex mu;
    CondVar cv;
    bool flag = false;
    std::vector<BlockProfileRecord> before = BlockProfile();  // records are cumulative
    std::thread notifier([&] {
      std::this_thread::sleep_for(milliseconds(30));
      std::lock_guard lock(mu);
      flag = true;
      cv.notify_all();
    });
    CallStack woken =
        kit_lock ? WaitForFlag<UniqueLock<Mutex>>(mu, cv, flag) : WaitForFlag<std::unique_lock<Mutex>>(mu, cv, flag);
    notifier.join();
    CallStack timed =
        kit_lock ? WaitForTimeout<UniqueLock<Mutex>>(mu, cv) : WaitForTimeout<std::unique_lock<Mutex>>(mu, cv);

    Sum w = SumAt(BlockProfile(), woken);
    Sum t = SumAt(BlockProfile(), timed);
    w.count -= SumAt(before, woken).count;
    w.cycles -= SumAt(before, woken).cycles;
    t.count -= SumAt(before, timed).count;
    t.cycles -= SumAt(before, timed).cycles;
    if (rate == 0) {
      EXPECT_EQ(w.count, 0);
      EXPECT_EQ(t.count, 0);
      continue;
    }
    EXPECT_GE(w.count, 1);  // spurious wake-ups add events
    EXPECT_GT(Seconds(w.cycles), 0.005);
    EXPECT_GE(t.count, 1);
    EXPECT_GE(Seconds(t.cycles), 0.019);
  }
}

[[gnu::noinline]] CallStack IdleFor(Mutex& mu, CondVar& cv) {
  CallStack self = CaptureStack();
  std::unique_lock lock(mu);
  EXPECT_FALSE(cv.IdleWaitFor(lock, milliseconds(20), [] { return false; }));
  EXPECT_EQ(cv.IdleWaitUntil(lock, CondVar::Clock::now() + milliseconds(5)), std::cv_status::timeout);
  return self;
}

// A thread's sleep until there is work is no blocking event, at any rate.
TEST_F(ContentionTest, IdleWaitsAreNotBlockingEvents) {
  SetBlockProfileRate(1);
  Mutex mu;
  CondVar cv;
  const CallStack site = IdleFor(mu, cv);
  EXPECT_EQ(SumAt(BlockProfile(), site).count, 0);
}

// The sampling decisions keep their promised rates: about one in f contention events, and a
// blocking event of d ticks with probability d / r (always when d >= r).
TEST_F(ContentionTest, SamplingDecisionsKeepTheirRates) {
  constexpr int kEvents = 40000;
  struct Case {
    const char* name;
    int64_t fraction, block_rate, ticks;
    double expected;  // share of events recorded
  };
  const Case cases[] = {
      {"fraction 1", 1, 0, 0, 1.0},        {"fraction 4", 4, 0, 0, 0.25},
      {"fraction 0", 0, 0, 0, 0.0},        {"block d = r / 10", 0, 1000, 100, 0.1},
      {"block d = r", 0, 1000, 1000, 1.0}, {"block rate 1", 0, 1, 1, 1.0},
      {"block off", 0, 0, 1000000, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetMutexProfileFraction(c.fraction);
    SetBlockProfileRate(c.block_rate);
    int recorded = 0;
    for (int i = 0; i < kEvents; ++i) {
      recorded += (c.block_rate != 0 || c.ticks != 0 ? contention_internal::SampleBlockEvent(c.ticks)
                                                     : contention_internal::SampleMutexEvent()) != 0;
    }
    double p = c.expected;
    EXPECT_NEAR(recorded, kEvents * p, 5 * std::sqrt(kEvents * p * (1 - p)) + 0.5);
  }
}

// Takes `mu` `n` times while a holder keeps it for a moment each time; adds the waits it saw.
[[gnu::noinline]] CallStack ContendRepeatedly(Mutex& mu, std::atomic<int>& held, std::atomic<int>& done, int n,
                                              int64_t& measured) {
  CallStack self = CaptureStack();
  for (int i = 1; i <= n; ++i) {
    while (held.load() != i) std::this_thread::yield();
    const int64_t start = contention_internal::Ticks();
    mu.lock();
    measured += contention_internal::Ticks() - start;
    mu.unlock();
    done.store(i);
  }
  return self;
}

// `n` timed waits of about 100 us each; adds the time they took.
[[gnu::noinline]] CallStack WaitRepeatedly(Mutex& mu, CondVar& cv, int n, int64_t& measured) {
  CallStack self = CaptureStack();
  std::unique_lock lock(mu);
  for (int i = 0; i < n; ++i) {
    const int64_t start = contention_internal::Ticks();
    cv.wait_for(lock, std::chrono::microseconds(100));
    measured += contention_internal::Ticks() - start;
  }
  return self;
}

// A sampled event stands for all the events it was chosen from: at fraction 10 and at a block
// rate ten times the typical wait, the totals still match the waits the test measured (within
// the spread of the sampling), as they do when every event is recorded.
TEST_F(ContentionTest, TotalsAreUnbiasedAtAnyRate) {
  constexpr int kMutexEvents = 600;
  for (int64_t fraction : {1, 10}) {
    SCOPED_TRACE("mutex fraction " + std::to_string(fraction));
    SetMutexProfileFraction(fraction);
    Mutex mu;
    std::atomic<int> held{0}, done{0};
    std::thread holder([&] {
      for (int i = 1; i <= kMutexEvents; ++i) {
        mu.lock();
        held.store(i);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        mu.unlock();
        while (done.load() != i) std::this_thread::yield();
      }
    });
    const std::vector<BlockProfileRecord> before = MutexProfile();
    int64_t measured = 0;
    const CallStack site = ContendRepeatedly(mu, held, done, kMutexEvents, measured);
    holder.join();
    const int64_t count = SumAt(MutexProfile(), site).count - SumAt(before, site).count;
    const int64_t cycles = SumAt(MutexProfile(), site).cycles - SumAt(before, site).cycles;
    const double ratio = static_cast<double>(cycles) / static_cast<double>(measured);
    if (fraction == 1) {
      // A loaded machine may run the waiter only after the holder let go: then it never waits.
      EXPECT_GE(count, kMutexEvents * 9 / 10);
      EXPECT_LE(count, kMutexEvents);
      EXPECT_GT(ratio, 0.8);
      EXPECT_LE(ratio, 1.0);
    } else {
      EXPECT_NEAR(count, kMutexEvents, kMutexEvents / 2);
      EXPECT_GT(ratio, 0.5);
      EXPECT_LT(ratio, 1.6);
    }
  }
  SetMutexProfileFraction(0);

  constexpr int kWaits = 500;
  for (int64_t rate : {int64_t{1}, int64_t{1'000'000}}) {
    SCOPED_TRACE("block rate " + std::to_string(rate));
    SetBlockProfileRate(rate);
    Mutex mu;
    CondVar cv;
    const std::vector<BlockProfileRecord> before = BlockProfile();
    int64_t measured = 0;
    const CallStack site = WaitRepeatedly(mu, cv, kWaits, measured);
    const int64_t count = SumAt(BlockProfile(), site).count - SumAt(before, site).count;
    const int64_t cycles = SumAt(BlockProfile(), site).cycles - SumAt(before, site).cycles;
    const double ratio = static_cast<double>(cycles) / static_cast<double>(measured);
    if (rate == 1) {
      EXPECT_GE(count, kWaits);  // spurious wake-ups add events
      EXPECT_GT(ratio, 0.8);
      EXPECT_LE(ratio, 1.0);
    } else {
      EXPECT_GT(ratio, 0.5);
      EXPECT_LT(ratio, 1.6);
    }
  }
}

// Timeouts at the ends of the range neither overflow into the past nor wait.
TEST_F(ContentionTest, TimedWaitsTakeAnyTimeout) {
  Mutex mu;
  CondVar cv;
  std::unique_lock lock(mu);
  EXPECT_FALSE(cv.wait_for(lock, std::chrono::hours(-1), [] { return false; }));
  EXPECT_FALSE(cv.wait_for(lock, std::chrono::nanoseconds(0), [] { return false; }));
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::hours::max(), [] { return true; }));
  bool woken = false;
  std::thread waker([&] {
    std::this_thread::sleep_for(milliseconds(10));
    std::lock_guard l(mu);
    woken = true;
    cv.notify_all();
  });
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::hours::max(), [&] { return woken; }));
  lock.unlock();
  waker.join();
}

TEST_F(ContentionTest, FractionSettingGivesThePreviousOne) {
  EXPECT_EQ(SetMutexProfileFraction(5), 0);   // off at start (and after every test)
  EXPECT_EQ(SetMutexProfileFraction(-1), 5);  // negative leaves it
  EXPECT_EQ(SetMutexProfileFraction(-7), 5);
  EXPECT_EQ(SetMutexProfileFraction(0), 5);
  EXPECT_EQ(CyclesPerSecond(), 1000000000);
}

}  // namespace
}  // namespace orvane::runtime
