#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/mutex.h"
#include "runtime/profiling.h"

namespace orvane::runtime {
namespace {

// Sums of the records of one object size (the tests use sizes nothing else allocates), optionally
// only those whose stack is `site`'s: innermost frame in the same function as site[0] and the
// same callers.
struct Totals {
  int64_t alloc = 0, freed = 0, records = 0;
  int64_t InUse() const { return alloc - freed; }
};

bool SameSite(const CallStack& stack, const CallStack& site) {
  if (stack.empty() || site.empty()) return false;
  auto distance = static_cast<int64_t>(stack[0]) - static_cast<int64_t>(site[0]);
  if (std::llabs(distance) > 4096) return false;  // one small function (sanitizers make it larger)
  size_t n = std::min(stack.size(), site.size());
  for (size_t i = 1; i < n; ++i) {
    if (stack[i] != site[i]) return false;
  }
  return true;
}

Totals TotalsOf(int64_t size, const CallStack* site = nullptr) {
  Totals t;
  for (const MemProfileRecord& r : MemProfile()) {
    if (r.ObjectSize != size) continue;
    if (site != nullptr && !SameSite(r.Stack, *site)) continue;
    t.alloc += r.AllocObjects;
    t.freed += r.FreeObjects;
    ++t.records;
  }
  return t;
}

// Every test leaves the rate as it found it.
class AllocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!AllocationSamplingAvailable()) GTEST_SKIP() << "allocation sampling is compiled out";
    saved_rate_ = MemProfileRate();
  }
  void TearDown() override {
    if (AllocationSamplingAvailable()) SetMemProfileRate(saved_rate_);
  }
  int64_t saved_rate_ = 0;
};

TEST(AllocAvailability, ProfileIsEmptyWhenCompiledOut) {
  if (AllocationSamplingAvailable()) {
    EXPECT_EQ(MemProfileRate(), 524288);  // the rate at start
  } else {
    EXPECT_TRUE(MemProfile().empty());
  }
}

// ScaleHeapSample's factor: the estimated number of objects per sampled one.
double ScaleFactor(int64_t size, int64_t rate) {
  return 1.0 / (1.0 - std::exp(-static_cast<double>(size) / static_cast<double>(rate)));
}

constexpr int64_t kSizeA = 4096 + 8;     // 4 KiB objects (a size of their own)
constexpr int64_t kSizeB = 1048576 + 8;  // 1 MiB objects

// A: C++ arrays of 4 KiB, freed as they come. Gives its own stack.
[[gnu::noinline]] CallStack AllocateA(int n) {
  CallStack self = CaptureStack();
  for (int i = 0; i < n; ++i) {
    char* p = new char[kSizeA];
    p[0] = static_cast<char>(i);
    asm volatile("" : : "r"(p) : "memory");
    delete[] p;
  }
  return self;
}

// B: malloc of 1 MiB, freed as they come.
[[gnu::noinline]] CallStack AllocateB(int n) {
  CallStack self = CaptureStack();
  for (int i = 0; i < n; ++i) {
    void* p = std::malloc(kSizeB);
    asm volatile("" : : "r"(p) : "memory");
    std::free(p);
  }
  return self;
}

// At the production rate the scaled estimate of a known allocation pattern comes back within a
// tolerance of five standard deviations of the sample count (a Poisson count of mean
// n * (1 - exp(-size / rate))), and every sampled object's free is counted exactly once.
TEST_F(AllocTest, ScaledEstimateOfKnownPattern) {
  constexpr int64_t kRate = 524288;
  SetMemProfileRate(kRate);
  struct Case {
    const char* name;
    CallStack (*allocate)(int);
    int n;
    int64_t size;
  };
  const Case cases[] = {
      {"A: 100000 x 4 KiB new[]", AllocateA, 100000, kSizeA},  // ~780 samples expected
      {"B: 400 x 1 MiB malloc", AllocateB, 400, kSizeB},       // ~346 samples expected
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Totals before = TotalsOf(c.size);
    CallStack site = c.allocate(c.n);
    Totals after = TotalsOf(c.size);
    int64_t sampled = after.alloc - before.alloc;
    double expected = c.n / ScaleFactor(c.size, kRate);
    EXPECT_NEAR(static_cast<double>(sampled), expected, 5 * std::sqrt(expected));
    double estimate = static_cast<double>(sampled) * ScaleFactor(c.size, kRate);
    EXPECT_NEAR(estimate, c.n, c.n * 5 / std::sqrt(expected)) << "sampled " << sampled;
    EXPECT_EQ(after.freed - before.freed, sampled) << "frees counted exactly";
    // Every sample is the allocating function's, in one record per (stack, size).
    Totals at_site = TotalsOf(c.size, &site);
    EXPECT_EQ(at_site.alloc, sampled);
    EXPECT_EQ(at_site.records, 1) << "one record per (stack, size)";
  }
}

// The records' stacks name the allocating functions with their file and line once symbolized.
TEST_F(AllocTest, StacksNameTheAllocatingFunctionsWithFileAndLine) {
  SetMemProfileRate(1);
  const struct {
    const char* function;
    CallStack (*allocate)(int);
    int64_t size;
  } cases[] = {{"AllocateA", AllocateA, kSizeA}, {"AllocateB", AllocateB, kSizeB}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    CallStack site = c.allocate(3);
    bool named = false;
    for (const MemProfileRecord& r : MemProfile()) {
      if (r.ObjectSize != c.size || !SameSite(r.Stack, site)) continue;
      for (uintptr_t address : r.Stack) {
        for (const Frame& f : Symbolize(address).Frames) {
          if (f.Function.find(c.function) != std::string::npos && f.File.find("alloc_test.cc") != std::string::npos &&
              f.Line > 0) {
            named = true;
          }
        }
      }
    }
    EXPECT_TRUE(named) << "no record's stack names " << c.function << " at alloc_test.cc:<line>";
  }
}

// Every allocation is sampled at rate 1, so in-use counts are exact: they rise by what is held
// and fall back to zero when everything is freed.
[[gnu::noinline]] CallStack HoldA(std::vector<std::unique_ptr<char[]>>& held) {
  CallStack self = CaptureStack();
  for (int i = 0; i < 1000; ++i) held.emplace_back(new char[kSizeA + 1]);
  return self;
}
[[gnu::noinline]] CallStack HoldB(std::vector<void*>& held) {
  CallStack self = CaptureStack();
  for (int i = 0; i < 100; ++i) held.push_back(std::malloc(kSizeB + 1));
  return self;
}

TEST_F(AllocTest, InUseExactAtRateOne) {
  std::vector<std::unique_ptr<char[]>> a;
  std::vector<void*> b;
  a.reserve(1000);
  b.reserve(100);
  SetMemProfileRate(1);
  CallStack site_a = HoldA(a);
  CallStack site_b = HoldB(b);
  SetMemProfileRate(0);
  Totals ta = TotalsOf(kSizeA + 1, &site_a);
  Totals tb = TotalsOf(kSizeB + 1, &site_b);
  EXPECT_EQ(ta.alloc, 1000);
  EXPECT_EQ(ta.InUse(), 1000);
  EXPECT_EQ(tb.alloc, 100);
  EXPECT_EQ(tb.InUse(), 100);
  // A's and B's stacks differ; neither starts inside the allocator hooks.
  EXPECT_NE(site_a, site_b);

  a.clear();  // frees with sampling off: a sampled object's free counts whatever the rate
  for (void* p : b) std::free(p);
  EXPECT_EQ(TotalsOf(kSizeA + 1, &site_a).InUse(), 0);
  EXPECT_EQ(TotalsOf(kSizeB + 1, &site_b).InUse(), 0);
  EXPECT_EQ(TotalsOf(kSizeA + 1, &site_a).alloc, 1000);
}

// The C library's own allocations (strdup inside libc) are seen too.
TEST_F(AllocTest, SeesAllocationsInsideTheCLibrary) {
  std::string text(4321, 'x');
  SetMemProfileRate(1);
  char* copy = strdup(text.c_str());
  SetMemProfileRate(0);
  Totals t = TotalsOf(4322);
  EXPECT_EQ(t.alloc, 1);
  EXPECT_EQ(t.InUse(), 1);
  free(copy);
  EXPECT_EQ(TotalsOf(4322).InUse(), 0);
}

// Each allocation form, sampled at rate 1: the block is usable, aligned, its usable size covers
// the request, and its free is counted once.
TEST_F(AllocTest, EveryFormStaysCorrectWhenSampled) {
  struct alignas(256) Aligned {
    char bytes[5000 + 256 - 5000 % 256];
  };
  struct Case {
    const char* name;
    size_t size;
    size_t align;
    void* (*allocate)(size_t);
    void (*release)(void*);
  };
  const Case cases[] = {
      {"malloc", 5001, 16, [](size_t n) { return std::malloc(n); }, std::free},
      {"calloc", 5002, 16, [](size_t n) { return std::calloc(1, n); }, std::free},
      {"aligned_alloc", 5003 + 4096 - 5003 % 4096, 4096, [](size_t n) { return std::aligned_alloc(4096, n); },
       std::free},
      {"posix_memalign", 5004, 128,
       [](size_t n) {
         void* p = nullptr;
         return posix_memalign(&p, 128, n) == 0 ? p : nullptr;
       },
       std::free},
      {"memalign", 5005, 512, [](size_t n) { return memalign(512, n); }, std::free},
      {"valloc", 5006, 4096, [](size_t n) { return valloc(n); }, std::free},
      {"pvalloc", 5007, 4096, [](size_t n) { return pvalloc(n); }, std::free},
      {"new", 5008, 16, [](size_t n) { return ::operator new(n); }, [](void* p) { ::operator delete(p); }},
      {"new[] nothrow", 5009, 16, [](size_t n) { return ::operator new[](n, std::nothrow); },
       [](void* p) { ::operator delete[](p); }},
      {"sized delete", 5010, 16, [](size_t n) { return ::operator new(n); },
       [](void* p) { ::operator delete(p, 5010); }},
      {"aligned new", sizeof(Aligned), 256, [](size_t) -> void* { return new Aligned; },
       [](void* p) { delete static_cast<Aligned*>(p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Totals before = TotalsOf(static_cast<int64_t>(c.size));
    SetMemProfileRate(1);
    void* p = c.allocate(c.size);
    SetMemProfileRate(0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.align, 0u);
    EXPECT_GE(malloc_usable_size(p), c.size);
    std::memset(p, 0x5a, c.size);
    Totals held = TotalsOf(static_cast<int64_t>(c.size));
    EXPECT_EQ(held.alloc - before.alloc, 1);
    EXPECT_EQ(held.InUse() - before.InUse(), 1);
    c.release(p);
    Totals after = TotalsOf(static_cast<int64_t>(c.size));
    EXPECT_EQ(after.freed - before.freed, 1);
    EXPECT_EQ(after.InUse(), before.InUse());
  }
}

TEST_F(AllocTest, ReallocMovesTheSampleAndKeepsFailuresAlive) {
  SetMemProfileRate(1);
  auto* p = static_cast<char*>(std::malloc(6001));
  std::memset(p, 'a', 6001);
  auto* q = static_cast<char*>(std::realloc(p, 60002));  // grows: a new sampled object
  SetMemProfileRate(0);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q[6000], 'a');
  EXPECT_GE(malloc_usable_size(q), 60002u);
  EXPECT_EQ(TotalsOf(6001).InUse(), 0);  // the old object counts as freed
  EXPECT_EQ(TotalsOf(6001).alloc, 1);
  EXPECT_EQ(TotalsOf(60002).InUse(), 1);

  // A failing realloc leaves the object alive and sampled: its free still counts once.
  // (through a pointer, so the compiler does not take q for freed)
  void* (*volatile try_realloc)(void*, size_t) = std::realloc;
  EXPECT_EQ(try_realloc(q, SIZE_MAX / 2), nullptr);
  EXPECT_EQ(TotalsOf(60002).InUse(), 1);
  EXPECT_EQ(q[6000], 'a');

  // realloc to 0 frees.
  EXPECT_EQ(std::realloc(q, 0), nullptr);
  EXPECT_EQ(TotalsOf(60002).InUse(), 0);
  EXPECT_EQ(TotalsOf(60002).freed, 1);
}

// A sampled object's address handed out again to an unsampled object: that object's free must
// not count a second time.
TEST_F(AllocTest, ReusedAddressIsNotCountedTwice) {
  SetMemProfileRate(1);
  void* p = std::malloc(7001);
  asm volatile("" : : "r"(p) : "memory");  // keeps the compiler from dropping the pair
  SetMemProfileRate(0);
  std::free(p);
  void* q = std::malloc(7001);  // usually the same block again
  asm volatile("" : : "r"(q) : "memory");
  std::free(q);
  Totals t = TotalsOf(7001);
  EXPECT_EQ(t.alloc, 1);
  EXPECT_EQ(t.freed, 1);
}

// Sixteen threads for a few seconds: allocating, handing objects to each other through queues
// under the kit's lock and condition variable, and changing the rate meanwhile. Afterwards every
// sampled object of the run's own sizes is freed, so allocations and frees match exactly.
TEST(AllocStress, SixteenThreadsKeepExactAccounting) {
  constexpr int kThreads = 16;
  constexpr int64_t kFirstSize = 9001, kSizes = 64;  // sizes of this test only
  const int64_t saved_rate = MemProfileRate();
  const int64_t saved_fraction = SetMutexProfileFraction(1);
  SetBlockProfileRate(1000);

  struct Queue {
    Mutex mu;
    CondVar cv;
    std::deque<void*> items;
    bool closed = false;
  };
  std::vector<Queue> queues(kThreads);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> operations{0};

  auto worker = [&](int index) {
    std::mt19937_64 random(index);
    Queue& mine = queues[index];
    Queue& next = queues[(index + 1) % kThreads];
    int64_t n = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      size_t size = static_cast<size_t>(kFirstSize + random() % kSizes);
      void* p = (n % 3 == 0) ? ::operator new(size) : std::malloc(size);
      if (n % 3 == 0) {
        ::operator delete(p);
      } else if (n % 3 == 1) {
        std::free(p);
      } else {
        std::lock_guard lock(next.mu);
        next.items.push_back(p);
        next.cv.notify_one();
      }
      if (n % 64 == 0) {  // take what others handed over
        std::unique_lock lock(mine.mu);
        mine.cv.wait_for(lock, std::chrono::microseconds(50), [&] { return !mine.items.empty(); });
        while (!mine.items.empty()) {
          std::free(mine.items.front());
          mine.items.pop_front();
        }
      }
      if (index == 0 && n % 10000 == 0) SetMemProfileRate((n / 10000) % 4 == 3 ? 0 : 4096);
      ++n;
    }
    operations.fetch_add(n);
  };

  SetMemProfileRate(4096);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(worker, i);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  stop = true;
  for (auto& t : threads) t.join();
  for (Queue& q : queues) {
    for (void* p : q.items) std::free(p);
    q.items.clear();
  }
  SetMemProfileRate(saved_rate);
  SetMutexProfileFraction(saved_fraction);
  SetBlockProfileRate(0);

  EXPECT_GT(operations.load(), 100000);
  if (AllocationSamplingAvailable()) {
    Totals all;
    for (int64_t s = kFirstSize; s < kFirstSize + kSizes; ++s) {
      Totals t = TotalsOf(s);
      all.alloc += t.alloc;
      all.freed += t.freed;
    }
    EXPECT_GT(all.alloc, 1000);
    EXPECT_EQ(all.alloc, all.freed);
  }
  int64_t contended = 0;
  for (const BlockProfileRecord& r : MutexProfile()) contended += r.Count;
  EXPECT_GT(contended, 0);
}

}  // namespace
}  // namespace orvane::runtime
