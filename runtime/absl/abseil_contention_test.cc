#include "runtime/absl/abseil_contention.h"

#include <grpc/grpc.h>
#include <grpc/support/sync.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "runtime/profiling.h"
#include "runtime/testing/stacks.h"

namespace test_abseil {

// Releases the lock the test holds, after others have queued on it: the frame the mutex
// profile names as the cause of the wait.
[[gnu::noinline]] void HoldThenRelease(gpr_mu* mu, std::atomic<bool>& held) {
  gpr_mu_lock(mu);
  held = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  gpr_mu_unlock(mu);
  asm volatile("" ::: "memory");
}

}  // namespace test_abseil

namespace orvane::runtime {
namespace {

// Sanitizer builds link Debian's shared abseil, out of whose release path the walk does not
// step yet: their stacks end in abseil's frame. Plugins are static and walk through it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif

using testing::StackNames;

// Contention in gRPC's own lock type (gpr_mu, an absl::Mutex) shows in the mutex profile with the
// stack of the holder that released it and about the time the waiter waited; nothing shows with
// the fraction at 0.
TEST(AbseilContention, GrpcLocksShowInTheMutexProfile) {
  RecordAbseilContention();
  for (int64_t fraction : {0, 1}) {
    SCOPED_TRACE(fraction);
    SetMutexProfileFraction(fraction);
    gpr_mu mu;
    gpr_mu_init(&mu);
    std::atomic<bool> held{false};
    std::thread holder([&] { test_abseil::HoldThenRelease(&mu, held); });
    while (!held) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // into the holder's sleep
    const auto start = std::chrono::steady_clock::now();
    gpr_mu_lock(&mu);
    const auto waited = std::chrono::steady_clock::now() - start;
    gpr_mu_unlock(&mu);
    holder.join();
    gpr_mu_destroy(&mu);
    SetMutexProfileFraction(0);

    int64_t count = 0, cycles = 0;
    for (const BlockProfileRecord& r : MutexProfile()) {
      if (!StackNames(r.Stack, kSanitizerBuild ? "absl::" : "test_abseil::HoldThenRelease")) continue;
      count += r.Count;
      cycles += r.Cycles;
    }
    if (fraction == 0) {
      EXPECT_EQ(count, 0);
      continue;
    }
    EXPECT_EQ(count, 1);
    const double seconds = static_cast<double>(cycles) / static_cast<double>(CyclesPerSecond());
    EXPECT_GT(seconds, 0.5 * std::chrono::duration<double>(waited).count());
    EXPECT_LT(seconds, 2.0 * std::chrono::duration<double>(waited).count() + 0.05);
  }
}

// A lock inside gRPC itself: grpc_init and grpc_shutdown take the library's initialisation
// mutex, so threads calling them at once contend in gRPC's own code, which the profile names.
TEST(AbseilContention, ContentionInsideGrpcShowsWithItsStack) {
  RecordAbseilContention();
  grpc_init();  // held throughout, so that no shutdown below is the last one
  SetMutexProfileFraction(1);
  const size_t before = MutexProfile().size();
  std::atomic<bool> seen{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000 && !seen.load(std::memory_order_relaxed); ++i) {
        grpc_init();
        grpc_shutdown();
        if (i % 256 == 0 && MutexProfile().size() > before) seen = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  SetMutexProfileFraction(0);
  grpc_shutdown();
  if (kSanitizerBuild) GTEST_SKIP() << "the walk ends in shared abseil's frame";
  bool in_grpc = false;
  for (const BlockProfileRecord& r : MutexProfile()) {
    in_grpc = in_grpc || StackNames(r.Stack, "grpc_init") || StackNames(r.Stack, "grpc_shutdown");
  }
  EXPECT_TRUE(in_grpc);
}

}  // namespace
}  // namespace orvane::runtime
