#include "backend/grpcplugin/inline_calls.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/scope_exit.h"
#include "base/usage_fault.h"
#include "genproto/pluginv2/backend.grpc.pb.h"

namespace orvane::backend::grpcplugin {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Method numbers follow the service's declared order; anything but a unary method of the named
// types is refused, so a kind cannot mark another method async than the one it serves.
TEST(UnaryMethodIndex, NumbersUnaryMethodsAndRefusesTheRest) {
  using google::protobuf::Descriptor;
  struct Case {
    std::string_view service;
    std::string_view method;
    const Descriptor* request;
    const Descriptor* response;
    int index;  // -1: refused
  };
  const Case cases[] = {
      {"pluginv2.Diagnostics", "CollectMetrics", pluginv2::CollectMetricsRequest::descriptor(),
       pluginv2::CollectMetricsResponse::descriptor(), 1},
      {"pluginv2.Stream", "PublishStream", pluginv2::PublishStreamRequest::descriptor(),
       pluginv2::PublishStreamResponse::descriptor(), 2},
      {"pluginv2.AdmissionControl", "MutateAdmission", pluginv2::AdmissionRequest::descriptor(),
       pluginv2::MutationResponse::descriptor(), 1},
      // The response of the other method of the same request.
      {"pluginv2.AdmissionControl", "MutateAdmission", pluginv2::AdmissionRequest::descriptor(),
       pluginv2::ValidationResponse::descriptor(), -1},
      {"pluginv2.Stream", "RunStream", pluginv2::RunStreamRequest::descriptor(), pluginv2::StreamPacket::descriptor(),
       -1},
      {"pluginv2.Data", "QueryDatum", pluginv2::QueryDataRequest::descriptor(),
       pluginv2::QueryDataResponse::descriptor(), -1},
      {"pluginv2.Data", "QueryData", pluginv2::QueryChunkedDataRequest::descriptor(),
       pluginv2::QueryDataResponse::descriptor(), -1},
      {"pluginv2.Nothing", "QueryData", pluginv2::QueryDataRequest::descriptor(),
       pluginv2::QueryDataResponse::descriptor(), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.service) + "/" + std::string(c.method));
    if (c.index >= 0) {
      EXPECT_EQ(UnaryMethodIndex(c.service, c.method, c.request, c.response), c.index);
    } else {
      EXPECT_THROW(UnaryMethodIndex(c.service, c.method, c.request, c.response), base::UsageFault);
    }
  }
  EXPECT_EQ((UnaryMethodIndex<pluginv2::Stream, pluginv2::SubscribeStreamRequest, pluginv2::SubscribeStreamResponse>(
                "SubscribeStream")),
            0);
  try {
    UnaryMethodIndex<pluginv2::Stream, pluginv2::RunStreamRequest, pluginv2::StreamPacket>("RunStream");
    ADD_FAILURE() << "no fault";
  } catch (const base::UsageFault& fault) {
    EXPECT_STREQ(
        fault.what(),
        "pluginv2.Stream has no unary method RunStream from pluginv2.RunStreamRequest to pluginv2.StreamPacket");
  }
}

TEST(PollWindow, KeepsTheLengthWhoseEpochsCostTheLeastCpuPerEvent) {
  using std::chrono::nanoseconds;
  PollWindow window(microseconds(200));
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
  PollWindow off(microseconds(0));
  off.EpochEnded(256, milliseconds(5), nanoseconds(1));
  off.EpochEnded(256, milliseconds(5), nanoseconds(1));
  EXPECT_EQ(off.Chosen(), microseconds(0));
  EXPECT_EQ(PollWindow(microseconds(-5)).Most(), microseconds(0));
}

TEST(PollWindow, AnIdlePluginSleepsAtOnce) {
  PollWindow window(microseconds(200));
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
  const auto fallback = PollWindow::Configured();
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
    EXPECT_EQ(PollWindow::Configured(), c.us ? microseconds(*c.us) : fallback) << '"' << c.value << '"';
  }
}

}  // namespace
}  // namespace orvane::backend::grpcplugin
