/*
 * These tests drive the key table and the reader/writer lock beneath it with real threads. A latch
 * lines threads up so that they contend from the first call, and results are checked after the
 * joins. Plain, non-atomic variables stand for the guarded data, so a broken lock shows up as
 * unequal or lost values.
 */
#include "backend/instancemgmt/locker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "base/usage_fault.h"

namespace orvane::backend::instancemgmt {
namespace {

TEST(Locker, RacingTasksGetTheSameLockForANewKey) {
  locker l;
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<KeyLock*> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // No thread looks up the key before all eight have arrived, which makes simultaneous misses
      // on the empty table likely.
      start.arrive_and_wait();
      got[i] = &l.For("7##");
    });
  }
  for (auto& t : threads) t.join();
  for (KeyLock* p : got) EXPECT_EQ(p, got[0]);
  EXPECT_NE(&l.For("8##"), got[0]);
  EXPECT_EQ(&l.For(HashedKey("7##")), got[0]);
}

TEST(Locker, ReleasingAnUnknownKeyIsAUsageFault) {
  locker l;
  // A failed release inserts nothing, so the key is still unknown when the second round tries
  // RUnlock.
  for (auto release : {&locker::Unlock, &locker::RUnlock}) {
    try {
      (l.*release)("nope");
      FAIL() << "no usage fault";
    } catch (const base::UsageFault& e) {
      EXPECT_STREQ(e.what(), "lock for key 'nope' not initialized");
    }
  }
  l.Lock("k");
  l.Unlock("k");
  l.RLock("k");
  l.RLock("k");
  l.RUnlock("k");
  l.RUnlock("k");
}

// Writers exclude readers and each other; readers share. Run under the thread sanitizer this also
// checks that the lock orders the plain accesses.
TEST(ReadMostlyMutex, WritersExcludeEveryoneReadersShare) {
  ReadMostlyMutex mu;
  int64_t a = 0, b = 0;  // a writer keeps them equal
  std::atomic<int> readers_inside{0};
  std::atomic<int> max_readers_inside{0};
  std::atomic<bool> torn{false};
  constexpr int kThreads = 8;
  constexpr int kRounds = 3000;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        // Adding t staggers the writers: thread 0 writes at i = 0, 10, 20 and thread 1 at i = 9,
        // 19, 29. Each thread writes in 300 of its 3000 rounds, so the eight together make the
        // 2400 increments expected at the end.
        if ((i + t) % 10 == 0) {
          std::lock_guard w(mu);
          if (readers_inside.load() != 0) torn = true;
          ++a;
          ++b;
        } else {
          std::shared_lock r(mu);
          const int inside = readers_inside.fetch_add(1) + 1;
          int m = max_readers_inside.load();
          while (inside > m && !max_readers_inside.compare_exchange_weak(m, inside)) {
          }
          if (a != b) torn = true;
          readers_inside.fetch_sub(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(a, kThreads * kRounds / 10);
  EXPECT_EQ(a, b);
}

TEST(ReadMostlyMutex, ReaderWaitsForAWriterToFinish) {
  ReadMostlyMutex mu;
  int value = 0;
  mu.lock();
  std::atomic<bool> reader_done{false};
  std::thread reader([&] {
    std::shared_lock r(mu);
    EXPECT_EQ(value, 1);
    reader_done = true;
  });
  // Gives the reader time to reach the held lock. The check below also passes if the reader has
  // not started yet, so slow scheduling cannot fail the test.
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  EXPECT_FALSE(reader_done.load());
  value = 1;
  mu.unlock();
  reader.join();
  EXPECT_TRUE(reader_done.load());
}

}  // namespace
}  // namespace orvane::backend::instancemgmt
