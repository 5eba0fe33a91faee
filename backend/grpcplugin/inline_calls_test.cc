#include "backend/grpcplugin/inline_calls.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/scope_exit.h"

namespace orvane::backend::grpcplugin {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(PollWindow, KeepsTheLengthWhoseEpochsCostTheLeastCpuPerEvent) {
  using std::chrono::nanoseconds;
  pollWindow window(microseconds(200));
  auto epoch = [&](int64_t cpu_ns_per_event, milliseconds wall = milliseconds(5)) {
    window.EpochEnded(256, wall, nanoseconds(cpu_ns_per_event * 256));
    return window.Chosen();
  };
  // Each length is tried first (none, a quarter, the longest), then the cheapest is kept.
  EXPECT_EQ(window.Chosen(), microseconds(0));
  EXPECT_EQ(epoch(9000), microseconds(50));
  EXPECT_EQ(epoch(7000), microseconds(200));
  EXPECT_EQ(epoch(8000), microseconds(50));
  // Epochs of an idle plugin are not scored: the quarter stays the cheapest.
  EXPECT_EQ(epoch(1, milliseconds(1500)), microseconds(50));
  // A dear epoch moves the quarter's score (7000 * 0.75 + 20000 * 0.25 = 10250) past the longest's.
  EXPECT_EQ(epoch(20000), microseconds(200));
  // Every 32nd epoch tries another length (scored as dear here); the rest keep the cheapest.
  int explored = 0;
  for (int i = 0; i < 64; ++i) {
    const bool exploring = window.Chosen() != microseconds(200);
    if (exploring) ++explored;
    epoch(exploring ? 30000 : 8000);
  }
  EXPECT_EQ(explored, 2);
  EXPECT_EQ(window.Chosen(), microseconds(200));
  // The same epochs with looking off change nothing.
  pollWindow off(microseconds(0));
  off.EpochEnded(256, milliseconds(5), nanoseconds(1));
  off.EpochEnded(256, milliseconds(5), nanoseconds(1));
  EXPECT_EQ(off.Chosen(), microseconds(0));
  EXPECT_EQ(pollWindow(microseconds(-5)).Most(), microseconds(0));
}

TEST(PollWindow, AnIdlePluginSleepsAtOnce) {
  pollWindow window(microseconds(200));
  for (int64_t cpu : {9, 1, 1, 1}) window.EpochEnded(256, milliseconds(5), std::chrono::nanoseconds(cpu * 256));
  ASSERT_NE(window.Chosen(), microseconds(0));
  EXPECT_EQ(window.Current(), microseconds(0));  // idle from the start
  struct Step {
    int64_t waited_us;
    bool looks;  // whether the next wait begins with a look
  };
  const std::vector<Step> steps = {
      {150, true},     // an event soon after the one before
      {5000, true},    // a slow host: still calls coming
      {20000, false},  // a long sleep: idle
      {300, false},    // not yet close again
      {200, true},     // within the longest window
  };
  for (const Step& s : steps) {
    window.Waited(microseconds(s.waited_us));
    EXPECT_EQ(window.Current() == window.Chosen(), s.looks) << s.waited_us;
  }
}

TEST(PollWindow, TheEnvironmentSetsTheLongestWindow) {
  constexpr const char* kName = "ORVANE_PLUGIN_POLL_WINDOW_US";
  std::optional<std::string> old;
  if (const char* v = std::getenv(kName)) old = v;
  base::ScopeExit restore([&] { old ? setenv(kName, old->c_str(), 1) : unsetenv(kName); });

  unsetenv(kName);
  const auto fallback = pollWindow::Configured();
  EXPECT_TRUE(fallback == microseconds(0) || fallback == microseconds(200)) << fallback.count();

  struct Case {
    const char* value;
    std::optional<int64_t> us;  // nullopt: the default, as when unset
  };
  const std::vector<Case> cases = {
      {"0", 0},           {"75", 75},           {"10000", 10000},       {"99999999", 10000},  // at most 10 ms
      {"", std::nullopt}, {"-1", std::nullopt}, {"20us", std::nullopt}, {"abc", std::nullopt},
  };
  for (const Case& c : cases) {
    setenv(kName, c.value, 1);
    EXPECT_EQ(pollWindow::Configured(), c.us ? microseconds(*c.us) : fallback) << '"' << c.value << '"';
  }
}

}  // namespace
}  // namespace orvane::backend::grpcplugin
