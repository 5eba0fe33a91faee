/*
 * Checks when cache entries expire, get evicted and are swept, mostly on a hand-driven clock that
 * makes each instant exact. The fixture uses a one-hour expiration and a two-hour sweep, so an
 * entry can be expired yet still held. The last test uses a real timer to cover eviction from
 * another thread and shutdown.
 */
#include "backend/instancemgmt/expiring_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "backend/instancemgmt/manual_timers.h"

namespace orvane::backend::instancemgmt {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

class ExpiringCacheTest : public ::testing::Test {
 protected:
  std::optional<int> Get(std::string_view key) const { return cache_.Get(HashedKey(key)); }

  // Declared before the cache, and so destroyed after it: the cache refers to the timers until its
  // destructor has stopped the sweep. The same object serves as clock and timer factory.
  ManualTimers timers_;
  std::vector<std::pair<std::string, int>> evicted_;
  ExpiringCache<int> cache_{hours(1), hours(2), timers_, timers_, [this](const std::string& key, int value) {
                              evicted_.emplace_back(key, value);
                              // Runs outside the cache's lock: the cache may be used from here.
                              EXPECT_FALSE(cache_.Get(HashedKey(key)).has_value());
                            }};
};

TEST_F(ExpiringCacheTest, GetFindsOnlyEntriesThatHaveNotExpired) {
  cache_.Set("k", 1);
  EXPECT_EQ(Get("k"), 1);
  timers_.Advance(hours(1));
  EXPECT_EQ(Get("k"), 1);  // expires once now is later than the expiry instant
  timers_.Advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(Get("k"), std::nullopt);
  // The expired entry is still counted because the first sweep is due only at two hours.
  EXPECT_EQ(cache_.ItemCount(), 1u);
  EXPECT_TRUE(evicted_.empty());
  EXPECT_EQ(Get("absent"), std::nullopt);
}

// The second Set moves the expiry from minute 60 to minute 110, so the entry is still found at
// minute 100.
TEST_F(ExpiringCacheTest, SetReplacesWithoutEvictionAndRestartsTheExpiry) {
  cache_.Set("k", 1);
  timers_.Advance(minutes(50));
  cache_.Set("k", 2);
  timers_.Advance(minutes(50));
  EXPECT_EQ(Get("k"), 2);
  EXPECT_TRUE(evicted_.empty());
}

TEST_F(ExpiringCacheTest, TouchMovesTheExpiryOnlyForTheValueFound) {
  cache_.Set("k", 1);
  timers_.Advance(minutes(50));
  // Touched at minute 50, the entry now expires at minute 110: it is found at minute 100 and gone
  // at minute 111.
  EXPECT_TRUE(cache_.Touch(HashedKey("k"), 1));
  EXPECT_FALSE(cache_.Touch(HashedKey("k"), 2));
  EXPECT_FALSE(cache_.Touch(HashedKey("absent"), 1));
  timers_.Advance(minutes(50));
  EXPECT_EQ(Get("k"), 1);
  timers_.Advance(minutes(11));
  EXPECT_EQ(Get("k"), std::nullopt);
  EXPECT_EQ(cache_.ItemCount(), 1u);  // Touch never stores an entry
}

// At minute 70 "old" is past its expiry at 60, while "live", stored again at 30, lasts until 90.
// Deleting "old" twice reports it once, and a key never stored reports nothing.
TEST_F(ExpiringCacheTest, DeleteEvictsOnceExpiredOrNot) {
  cache_.Set("live", 1);
  cache_.Set("old", 2);
  timers_.Advance(minutes(30));
  cache_.Set("live", 3);
  timers_.Advance(minutes(40));  // "old" has expired, "live" has not
  cache_.Delete(HashedKey("live"));
  cache_.Delete(HashedKey("old"));
  cache_.Delete(HashedKey("old"));
  cache_.Delete(HashedKey("never"));
  EXPECT_EQ(evicted_, (std::vector<std::pair<std::string, int>>{{"live", 3}, {"old", 2}}));
  EXPECT_EQ(cache_.ItemCount(), 0u);
}

// A key's item stays while its entry comes and goes, and the item-taking forms act on the same
// entry as the by-key ones.
TEST_F(ExpiringCacheTest, ItemsOutliveTheirEntries) {
  const auto& item = cache_.FindOrMake(HashedKey("k"));
  EXPECT_EQ(cache_.Find(HashedKey("k")), &item);
  EXPECT_EQ(cache_.Find(HashedKey("other")), nullptr);
  EXPECT_EQ(cache_.Get(item, cache_.NowTicks()), std::nullopt);
  // An item without an entry holds a zero value, which equals the 0 passed here; only its presence
  // flag makes Touch fail.
  EXPECT_FALSE(cache_.Touch(item, 0, cache_.NowTicks()));
  EXPECT_EQ(cache_.ItemCount(), 0u);

  cache_.Set(item, 1);
  EXPECT_EQ(Get("k"), 1);
  cache_.Delete(item);
  cache_.Delete(item);
  EXPECT_EQ(evicted_, (std::vector<std::pair<std::string, int>>{{"k", 1}}));
  EXPECT_EQ(Get("k"), std::nullopt);

  cache_.Set("k", 2);  // by key: the same item again
  EXPECT_EQ(cache_.Get(item, cache_.NowTicks()), 2);
  EXPECT_TRUE(cache_.Touch(item, 2, cache_.NowTicks()));
  timers_.Advance(hours(2));  // expired, and swept
  EXPECT_EQ(evicted_, (std::vector<std::pair<std::string, int>>{{"k", 1}, {"k", 2}}));
  EXPECT_EQ(cache_.Find(HashedKey("k")), &item);
  EXPECT_EQ(cache_.ItemCount(), 0u);
}

TEST_F(ExpiringCacheTest, SweepRunsAtItsIntervalAndEvictsExpiredEntries) {
  cache_.Set("a", 1);
  timers_.Advance(minutes(90));
  cache_.Set("b", 2);
  timers_.Advance(minutes(29));
  EXPECT_TRUE(evicted_.empty());  // "a" expired at 1h, the first sweep is due at 2h
  timers_.Advance(minutes(1));
  EXPECT_EQ(evicted_, (std::vector<std::pair<std::string, int>>{{"a", 1}}));
  timers_.Advance(hours(2));  // "b" expired at 2h30m, swept at 4h
  EXPECT_EQ(evicted_, (std::vector<std::pair<std::string, int>>{{"a", 1}, {"b", 2}}));
  // Each sweep arms the next one when it finishes, so exactly one timer is waiting.
  EXPECT_EQ(timers_.Pending(), 1u);
}

TEST(ExpiringCache, DestructionStopsTheSweepAndZeroIntervalHasNone) {
  ManualTimers timers;
  {
    ExpiringCache<int> cache(hours(1), hours(2), timers, timers, nullptr);
    EXPECT_EQ(timers.Pending(), 1u);
  }
  EXPECT_EQ(timers.Pending(), 0u);
  ExpiringCache<int> no_sweep(hours(1), hours(0), timers, timers, nullptr);
  EXPECT_EQ(timers.Pending(), 0u);
}

TEST(ExpiringCache, SweepOnARealTimerStopsWithTheCache) {
  TimerScheduler timers;
  // Atomic because the sweep increments it on a timer thread while this thread polls it.
  std::atomic<int> evicted{0};
  {
    ExpiringCache<int> cache(std::chrono::nanoseconds(0), std::chrono::milliseconds(1), SystemClock(), timers,
                             [&](const std::string&, int) { evicted.fetch_add(1); });
    cache.Set("k", 1);
    // Stops at the first eviction; the bound of 10000 one-millisecond waits keeps a failing run
    // from hanging.
    for (int i = 0; i < 10000 && evicted.load() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Read after the cache is gone: its destructor waits for a running sweep, so no callback can
  // still change the count.
  EXPECT_EQ(evicted.load(), 1);
}

}  // namespace
}  // namespace orvane::backend::instancemgmt
