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

TEST(PollWindow, GrowsWhileCallsFollowCloselyAndShrinksToNothingWhenTheyDoNot) {
  struct Step {
    int64_t waited_us;  // look plus sleep before the event came
    int64_t window_us;  // the window after it
  };
  const std::vector<Step> steps = {
      {5000, 0},   // a long gap at the start: stays off
      {150, 25},   // the next event came soon: an eighth of the longest
      {10, 50},    // and again: doubles
      {200, 100},  // exactly the longest still counts as soon
      {90, 200},   //
      {30, 200},   // never past the longest
      {201, 100},  // a longer gap halves
      {9000, 50},  //
      {9000, 25},  //
      {9000, 0},   // below an eighth: off
      {9000, 0},   //
      {1, 25},     // back on when calls come close again
  };
  pollWindow window(microseconds(200));
  EXPECT_EQ(window.Current(), microseconds(0));
  for (size_t i = 0; i < steps.size(); ++i) {
    window.Slept(microseconds(steps[i].waited_us));
    EXPECT_EQ(window.Current(), microseconds(steps[i].window_us)) << "step " << i;
  }

  pollWindow off(microseconds(0));
  off.Slept(microseconds(1));
  EXPECT_EQ(off.Current(), microseconds(0));
  EXPECT_EQ(pollWindow(microseconds(-5)).Most(), microseconds(0));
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
