// The host watch: reports a changed parent once, never a parent that stays, and never a plugin
// started by init; its destructor ends the task promptly.
#include "backend/grpcplugin/host_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace orvane::backend::grpcplugin {
namespace {

using namespace std::chrono_literals;

bool WaitFor(const std::atomic<int>& n, int want) {
  for (int i = 0; i < 500 && n.load() < want; ++i) std::this_thread::sleep_for(2ms);
  return n.load() >= want;
}

TEST(HostWatch, ReportsANewParentOnce) {
  std::atomic<pid_t> parent{4242};
  std::atomic<int> gone{0};
  HostWatch watch([&] { ++gone; }, 1ms, [&] { return parent.load(); });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(gone.load(), 0);  // the same parent all along
  parent = 1;                 // the host died: init took the plugin over
  ASSERT_TRUE(WaitFor(gone, 1));
  parent = 77;
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(gone.load(), 1);
}

TEST(HostWatch, StartedByInitOrStoppedEarlyReportsNothing) {
  std::atomic<int> gone{0};
  std::atomic<pid_t> parent{1};
  {
    HostWatch watch([&] { ++gone; }, 1ms, [&] { return parent.load(); });
    parent = 99;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(gone.load(), 0);

  const auto start = std::chrono::steady_clock::now();
  {
    HostWatch watch([&] { ++gone; }, std::chrono::milliseconds(60'000));
  }                                                          // the real parent
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // the destructor does not wait out the interval
  EXPECT_EQ(gone.load(), 0);
}

}  // namespace
}  // namespace orvane::backend::grpcplugin
