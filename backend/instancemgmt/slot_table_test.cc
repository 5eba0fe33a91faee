#include "backend/instancemgmt/slot_table.h"

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace orvane::backend::instancemgmt {
namespace {

struct TestSlot {
  explicit TestSlot(const HashedKey& k) : key(k.key) {}
  bool Matches(const HashedKey& k) const { return key == k.key; }
  const std::string& Key() const { return key; }
  const std::string key;
};

// Threads that race to make the same new keys, while the table grows under them, all end up with
// one slot per key, and readers that probe without the lock find every slot made before.
TEST(SlotTable, RacingThreadsShareOneSlotPerKeyAcrossGrowth) {
  SlotTable<TestSlot> table;
  constexpr int kThreads = 8;
  constexpr int kKeys = 300;  // several doublings of the bucket array
  std::latch start(kThreads);
  std::vector<std::vector<TestSlot*>> got(kThreads, std::vector<TestSlot*>(kKeys));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kKeys; ++i) {
        const int k = (i + t * 37) % kKeys;  // each thread in its own order
        const std::string key = std::to_string(k) + "##";
        got[t][k] = &table.FindOrMake(HashedKey(key));
        for (int j = 0; j <= i; ++j) {  // everything this thread made is found without the lock
          const std::string earlier = std::to_string((j + t * 37) % kKeys) + "##";
          ASSERT_NE(table.Find(HashedKey(earlier)), nullptr) << earlier;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int k = 0; k < kKeys; ++k) {
    const std::string key = std::to_string(k) + "##";
    TestSlot* s = table.Find(HashedKey(key));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Key(), key);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got[t][k], s) << key;
  }
  EXPECT_EQ(table.Find(HashedKey("absent")), nullptr);
  int n = 0;
  table.ForEach([&](const TestSlot&) { ++n; });
  EXPECT_EQ(n, kKeys);
}

// Number keys find the slot made for them, whatever the bits of the number.
TEST(SlotTable, NumberKeys) {
  struct NumberSlot {
    NumberSlot(const NumberKey& k, int tag) : value(k.value), tag(tag) {}
    bool Matches(const NumberKey& k) const { return value == k.value; }
    const uint64_t value;
    const int tag;
  };
  SlotTable<NumberSlot, NumberKey> table;
  const uint64_t numbers[] = {0, 1, 7, 16, 32, 1ull << 32, ~0ull, 0x8000000000000000ull};
  int tag = 0;
  for (uint64_t n : numbers) EXPECT_EQ(table.FindOrMake(NumberKey(n), tag++).value, n);
  tag = 0;
  for (uint64_t n : numbers) {
    NumberSlot* s = table.Find(NumberKey(n));
    ASSERT_NE(s, nullptr) << n;
    EXPECT_EQ(s->tag, tag++);
    EXPECT_EQ(&table.FindOrMake(NumberKey(n), -1), s);  // found, not made again
  }
  EXPECT_EQ(table.Find(NumberKey(2)), nullptr);
}

}  // namespace
}  // namespace orvane::backend::instancemgmt
