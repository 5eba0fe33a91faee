// The diagnostics adapter in process: health checks through the middleware handler, the refused
// health status, and the metrics call parsed back from its text.
#include "backend/wire/diagnostics_adapter.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "backend/handler_middleware.h"
#include "base/usage_fault.h"
#include "metrics/metrics.h"
#include "backend/testing/sample_handlers.h"

namespace orvane::backend {
namespace {

pluginv2::CheckHealthRequest HealthRequest() {
  pluginv2::CheckHealthRequest req;
  req.mutable_plugincontext()->set_pluginid("orvane-quillet-datasource");
  return req;
}

class FixedHealth final : public CheckHealthHandler {
 public:
  explicit FixedHealth(base::Result<CheckHealthResult> r) : r_(std::move(r)) {}
  base::Result<CheckHealthResult> CheckHealth(const base::Context& ctx, const CheckHealthRequest& req) override {
    endpoint = EndpointFromContext(ctx).String();
    headers = req.Headers;
    return r_;
  }
  std::string endpoint;
  FlatHeaders headers;

 private:
  base::Result<CheckHealthResult> r_;
};

std::shared_ptr<MiddlewareHandler> Chain(std::shared_ptr<CheckHealthHandler> h) {
  auto handlers = std::make_shared<Handlers>();
  handlers->CheckHealthHandler = std::move(h);
  return std::make_shared<MiddlewareHandler>(handlers);
}

TEST(DiagnosticsAdapter, CheckHealthWithoutHandlerIsOK) {
  metrics::Registry registry;
  diagnosticsSDKAdapter adapter(&registry, nullptr);
  base::Result<pluginv2::CheckHealthResponse> r = adapter.CheckHealth(base::Context(), {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status(), pluginv2::CheckHealthResponse::OK);
  EXPECT_TRUE(r->message().empty());
  EXPECT_TRUE(r->jsondetails().empty());
}

TEST(DiagnosticsAdapter, CheckHealthThroughTheChainToTheSample) {
  metrics::Registry registry;
  diagnosticsSDKAdapter adapter(&registry, Chain(std::make_shared<backend::testing::SampleHandlers>()));
  base::Result<pluginv2::CheckHealthResponse> r = adapter.CheckHealth(base::Context(), HealthRequest());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status(), pluginv2::CheckHealthResponse::OK);
  EXPECT_EQ(r->message(), "quillet datasource just works but does nothing");
}

TEST(DiagnosticsAdapter, CheckHealthMapsEveryStatusAndPassesErrorsUnchanged) {
  metrics::Registry registry;
  for (auto [status, want] : std::vector<std::pair<HealthStatus, pluginv2::CheckHealthResponse::HealthStatus>>{
           {HealthStatus::kUnknown, pluginv2::CheckHealthResponse::UNKNOWN},
           {HealthStatus::kOk, pluginv2::CheckHealthResponse::OK},
           {HealthStatus::kError, pluginv2::CheckHealthResponse::ERROR}}) {
    auto h = std::make_shared<FixedHealth>(CheckHealthResult{status, "msg", R"({"k":1})"});
    pluginv2::CheckHealthRequest req = HealthRequest();
    (*req.mutable_headers())["http_X-Trace"] = "t";
    base::Result<pluginv2::CheckHealthResponse> r =
        diagnosticsSDKAdapter(&registry, Chain(h)).CheckHealth(base::Context(), std::move(req));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status(), want);
    EXPECT_EQ(r->message(), "msg");
    EXPECT_EQ(r->jsondetails(), R"({"k":1})");
    EXPECT_EQ(h->endpoint, "checkHealth");
    EXPECT_EQ(h->headers, (FlatHeaders{{"http_X-Trace", "t"}}));
  }

  // A handler error, even one with a source, is given back as it is.
  base::Error err = DownstreamError(base::New("cannot reach backend"));
  base::Result<pluginv2::CheckHealthResponse> r =
      diagnosticsSDKAdapter(&registry, Chain(std::make_shared<FixedHealth>(err)))
          .CheckHealth(base::Context(), HealthRequest());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), err);
}

TEST(DiagnosticsAdapter, UnsupportedHealthStatusIsAUsageFault) {
  metrics::Registry registry;
  auto h = std::make_shared<FixedHealth>(CheckHealthResult{HealthStatus{3}, "?", {}});
  diagnosticsSDKAdapter adapter(&registry, Chain(h));
  try {
    (void)adapter.CheckHealth(base::Context(), HealthRequest());
    FAIL() << "no usage fault";
  } catch (const base::UsageFault& fault) {
    EXPECT_STREQ(fault.what(), "unsupported protobuf health status type in sdk");
  }
}

// Sample lines of the text format ("name{labels} value") by series, and the "# TYPE" lines.
struct Parsed {
  std::map<std::string, std::string> samples;
  std::map<std::string, std::string> types;
  std::vector<std::string> family_order;
};

Parsed ParseText(const std::string& text) {
  Parsed p;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("# TYPE ", 0) == 0) {
      std::istringstream fields(line.substr(7));
      std::string name, type;
      fields >> name >> type;
      p.types[name] = type;
      p.family_order.push_back(name);
    } else if (!line.empty() && line[0] != '#') {
      size_t space = line.rfind(' ');
      p.samples[line.substr(0, space)] = line.substr(space + 1);
    }
  }
  return p;
}

TEST(DiagnosticsAdapter, CollectMetricsWritesEveryGatheredFamily) {
  metrics::Registry registry;
  auto calls = registry.MustRegister(metrics::NewCounter(
      {.name = "grpc_server_handled_total", .help = "Total number of RPCs completed."}, {"grpc_method", "grpc_code"}));
  auto active = registry.MustRegister(
      metrics::NewGauge({.metric_namespace = "plugins", .name = "active_instances", .help = "Active instances."}));
  auto latency = registry.MustRegister(metrics::NewHistogram(
      {.name = "grpc_server_handling_seconds", .help = "Latency.", .buckets = {0.1, 1}}, {"grpc_method"}));
  calls->WithLabelValues({"QueryData", "OK"}).Add(3);
  calls->WithLabelValues({"CheckHealth", "Unknown"}).Inc();
  active->WithLabelValues({}).Set(2);
  latency->WithLabelValues({"QueryData"}).Observe(0.05);
  latency->WithLabelValues({"QueryData"}).Observe(0.5);

  diagnosticsSDKAdapter adapter(&registry, nullptr);
  // The request is not read: one without a plugin context is answered like any other.
  base::Result<pluginv2::CollectMetricsResponse> r = adapter.CollectMetrics(base::Context(), {});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  Parsed p = ParseText(r->metrics().prometheus());
  EXPECT_EQ(p.family_order, (std::vector<std::string>{"grpc_server_handled_total", "grpc_server_handling_seconds",
                                                      "plugins_active_instances"}));
  EXPECT_EQ(p.types["grpc_server_handled_total"], "counter");
  EXPECT_EQ(p.types["grpc_server_handling_seconds"], "histogram");
  EXPECT_EQ(p.types["plugins_active_instances"], "gauge");
  EXPECT_EQ(p.samples[R"(grpc_server_handled_total{grpc_code="OK",grpc_method="QueryData"})"], "3");
  EXPECT_EQ(p.samples[R"(grpc_server_handled_total{grpc_code="Unknown",grpc_method="CheckHealth"})"], "1");
  EXPECT_EQ(p.samples["plugins_active_instances"], "2");
  EXPECT_EQ(p.samples[R"(grpc_server_handling_seconds_bucket{grpc_method="QueryData",le="0.1"})"], "1");
  EXPECT_EQ(p.samples[R"(grpc_server_handling_seconds_bucket{grpc_method="QueryData",le="1"})"], "2");
  EXPECT_EQ(p.samples[R"(grpc_server_handling_seconds_bucket{grpc_method="QueryData",le="+Inf"})"], "2");
  EXPECT_EQ(p.samples[R"(grpc_server_handling_seconds_sum{grpc_method="QueryData"})"], "0.55");
  EXPECT_EQ(p.samples[R"(grpc_server_handling_seconds_count{grpc_method="QueryData"})"], "2");
}

class FailingGatherer final : public metrics::Gatherer {
 public:
  base::Result<std::vector<metrics::MetricFamily>> Gather() const override { return base::New("collector broke"); }
};

TEST(DiagnosticsAdapter, CollectMetricsGivesTheGatherersError) {
  FailingGatherer gatherer;
  EXPECT_EQ(diagnosticsSDKAdapter(&gatherer, nullptr).CollectMetrics(base::Context(), {}).error().Message(),
            "collector broke");
  EXPECT_EQ(diagnosticsSDKAdapter(nullptr, nullptr).CollectMetrics(base::Context(), {}).error().Message(),
            "metricGatherer cannot be nil");

  // A family that cannot be written in the text format: the writer's error.
  class BadName final : public metrics::Gatherer {
   public:
    base::Result<std::vector<metrics::MetricFamily>> Gather() const override {
      metrics::MetricFamily f;
      f.name = "bad-name";
      f.metrics.emplace_back();
      return std::vector<metrics::MetricFamily>{f};
    }
  } bad;
  EXPECT_EQ(diagnosticsSDKAdapter(&bad, nullptr).CollectMetrics(base::Context(), {}).error().Message(),
            "invalid metric name \"bad-name\"");
}

}  // namespace
}  // namespace orvane::backend
