#include "backend/serve/serve.h"
#include "backend/serve/serve_services.h"

#include <gtest/gtest.h>

#include <functional>

#include "backend/wire/admission_adapter.h"
#include "backend/wire/conversion_adapter.h"
#include "backend/wire/data_adapter.h"
#include "backend/wire/diagnostics_adapter.h"
#include "backend/wire/resource_adapter.h"
#include "backend/wire/stream_adapter.h"
#include "metrics/metrics.h"
#include "metrics/registry.h"
#include "backend/testing/sample_handlers.h"

namespace orvane::backend {
namespace {

class NullMiddleware final : public HandlerMiddleware {
 public:
  std::shared_ptr<Handler> CreateHandlerMiddleware(std::shared_ptr<Handler>) override { return nullptr; }
};

class FakeChunked final : public QueryChunkedDataHandler {
 public:
  base::Error QueryChunkedData(const base::Context&, const QueryChunkedDataRequest&, ChunkedDataWriter&) override {
    return nullptr;
  }
};

TEST(GRPCServeOpts, SampleHandlersGiveDiagnosticsAndDataOnly) {
  auto host = std::make_shared<backend::testing::SampleHandlers>();
  ServeOpts opts;
  opts.CheckHealthHandler = host;
  opts.QueryDataHandler = host;
  base::Result<ServiceServers> servers = GRPCServeOpts(opts);
  ASSERT_TRUE(servers.ok()) << servers.error().Message();
  auto* diag = dynamic_cast<diagnosticsSDKAdapter*>(servers->DiagnosticsServer.get());
  auto* data = dynamic_cast<dataSDKAdapter*>(servers->DataServer.get());
  ASSERT_NE(diag, nullptr);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(diag->metricGatherer, &metrics::DefaultRegistry());
  // Both reach the plugin only through the middleware handler.
  EXPECT_NE(dynamic_cast<MiddlewareHandler*>(diag->checkHealthHandler.get()), nullptr);
  EXPECT_NE(dynamic_cast<MiddlewareHandler*>(data->queryDataHandler.get()), nullptr);
  EXPECT_EQ(data->queryChunkedDataHandler, nullptr);
  EXPECT_EQ(servers->ResourceServer, nullptr);
  EXPECT_EQ(servers->StreamServer, nullptr);
  EXPECT_EQ(servers->AdmissionServer, nullptr);
  EXPECT_EQ(servers->ConversionServer, nullptr);
  EXPECT_FALSE(servers->GRPCServer);

  grpcplugin::PluginSet set = PluginSetFromServiceServers(*servers);
  ASSERT_EQ(set.size(), 2u);
  EXPECT_NE(dynamic_cast<DiagnosticsGRPCPlugin*>(set.at("diagnostics").get()), nullptr);
  EXPECT_NE(dynamic_cast<DataGRPCPlugin*>(set.at("data").get()), nullptr);
  EXPECT_TRUE(dynamic_cast<DataGRPCPlugin*>(set.at("data").get())->Recovery);
}

TEST(GRPCServeOpts, NoHandlerServesDiagnosticsThatAnswerOK) {
  base::Result<ServiceServers> servers = GRPCServeOpts(ServeOpts{});
  ASSERT_TRUE(servers.ok());
  ASSERT_NE(servers->DiagnosticsServer, nullptr);
  EXPECT_EQ(servers->DataServer, nullptr);
  EXPECT_EQ(PluginSetFromServiceServers(*servers).size(), 1u);

  auto health = servers->DiagnosticsServer->CheckHealth(base::Context::Background(), pluginv2::CheckHealthRequest{});
  ASSERT_TRUE(health.ok());
  EXPECT_EQ(health->status(), pluginv2::CheckHealthResponse::OK);
  EXPECT_EQ(health->message(), "");
  auto metrics = servers->DiagnosticsServer->CollectMetrics(base::Context::Background(), {});
  ASSERT_TRUE(metrics.ok()) << metrics.error().Message();
  EXPECT_FALSE(metrics->metrics().prometheus().empty());
}

TEST(GRPCServeOpts, ChunkedHandlerAloneServesNoData) {
  ServeOpts opts;
  opts.QueryChunkedDataHandler = std::make_shared<FakeChunked>();
  base::Result<ServiceServers> servers = GRPCServeOpts(opts);
  ASSERT_TRUE(servers.ok());
  EXPECT_EQ(servers->DataServer, nullptr);

  opts.QueryDataHandler = std::make_shared<backend::testing::SampleHandlers>();
  servers = GRPCServeOpts(opts);
  ASSERT_TRUE(servers.ok());
  auto* data = dynamic_cast<dataSDKAdapter*>(servers->DataServer.get());
  ASSERT_NE(data, nullptr);
  EXPECT_NE(data->queryChunkedDataHandler, nullptr);
}

TEST(GRPCServeOpts, MiddlewareErrorIsWrappedAndReachable) {
  ServeOpts opts;
  opts.HandlerMiddlewares.push_back(nullptr);
  base::Result<ServiceServers> servers = GRPCServeOpts(opts);
  ASSERT_FALSE(servers.ok());
  EXPECT_EQ(servers.error().Message(), "failed to create handler with middlewares: middleware 0 cannot be nil");
  ASSERT_TRUE(servers.error()->Unwrap());
  EXPECT_EQ(servers.error()->Unwrap().Message(), "middleware 0 cannot be nil");

  opts.HandlerMiddlewares = {std::make_shared<NullMiddleware>()};
  servers = GRPCServeOpts(opts);
  ASSERT_FALSE(servers.ok());
  EXPECT_EQ(servers.error().Message(), "failed to create handler with middlewares: middleware 0 created a nil handler");
  // Serve gives the same error at once, before any serving.
  EXPECT_EQ(Serve(opts).Message(), "failed to create handler with middlewares: middleware 0 created a nil handler");
}

// One object giving every kind of handler, to see which adapters the options make.
class EveryHandler final : public CallResourceHandler,
                           public StreamHandler,
                           public AdmissionHandler,
                           public ConversionHandler,
                           public QueryConversionHandler {
 public:
  base::Error CallResource(const base::Context&, const CallResourceRequest&, CallResourceResponseSender&) override {
    return nullptr;
  }
  base::Result<PublishStreamResponse> PublishStream(const base::Context&, const PublishStreamRequest&) override {
    return PublishStreamResponse{};
  }
  base::Error RunStream(const base::Context&, const RunStreamRequest&, StreamSender&) override { return nullptr; }
  base::Result<SubscribeStreamResponse> SubscribeStream(const base::Context&, const SubscribeStreamRequest&) override {
    return SubscribeStreamResponse{};
  }
  base::Result<MutationResponse> MutateAdmission(const base::Context&, const AdmissionRequest&) override {
    return MutationResponse{};
  }
  base::Result<ValidationResponse> ValidateAdmission(const base::Context&, const AdmissionRequest&) override {
    return ValidationResponse{};
  }
  base::Result<ConversionResponse> ConvertObjects(const base::Context&, const ConversionRequest&) override {
    return ConversionResponse{};
  }
  base::Result<QueryConversionResponse> ConvertQueryDataRequest(const base::Context&,
                                                                const QueryDataRequest&) override {
    return QueryConversionResponse{};
  }
};

TEST(GRPCServeOpts, EachHandlerGetsItsAdapterThroughTheMiddlewareHandler) {
  auto every = std::make_shared<EveryHandler>();
  struct Case {
    const char* name;
    std::function<void(ServeOpts&)> give;
    const char* kind;  // the one plugin kind served besides diagnostics
  };
  const std::vector<Case> cases = {
      {"resource", [&](ServeOpts& o) { o.CallResourceHandler = every; }, "resource"},
      {"stream", [&](ServeOpts& o) { o.StreamHandler = every; }, "stream"},
      {"admission", [&](ServeOpts& o) { o.AdmissionHandler = every; }, "admission"},
      {"conversion", [&](ServeOpts& o) { o.ConversionHandler = every; }, "conversion"},
      {"query conversion", [&](ServeOpts& o) { o.QueryConversionHandler = every; }, "conversion"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServeOpts opts;
    c.give(opts);
    base::Result<ServiceServers> servers = GRPCServeOpts(opts);
    ASSERT_TRUE(servers.ok()) << servers.error().Message();
    grpcplugin::PluginSet set = PluginSetFromServiceServers(*servers);
    EXPECT_EQ(set.size(), 2u);
    EXPECT_EQ(set.count(c.kind), 1u);
    EXPECT_EQ(servers->DataServer, nullptr);
  }

  ServeOpts opts;
  opts.CallResourceHandler = every;
  opts.StreamHandler = every;
  opts.AdmissionHandler = every;
  opts.ConversionHandler = every;
  opts.QueryConversionHandler = every;
  base::Result<ServiceServers> servers = GRPCServeOpts(opts);
  ASSERT_TRUE(servers.ok());
  auto* resource = dynamic_cast<ResourceSDKAdapter*>(servers->ResourceServer.get());
  auto* stream = dynamic_cast<StreamSDKAdapter*>(servers->StreamServer.get());
  auto* admission = dynamic_cast<AdmissionSDKAdapter*>(servers->AdmissionServer.get());
  auto* conversion = dynamic_cast<ConversionSDKAdapter*>(servers->ConversionServer.get());
  ASSERT_TRUE(resource && stream && admission && conversion);
  EXPECT_NE(dynamic_cast<MiddlewareHandler*>(resource->handler.get()), nullptr);
  EXPECT_NE(dynamic_cast<MiddlewareHandler*>(stream->handler.get()), nullptr);
  EXPECT_NE(dynamic_cast<MiddlewareHandler*>(admission->handler.get()), nullptr);
  EXPECT_NE(dynamic_cast<MiddlewareHandler*>(conversion->conversionHandler.get()), nullptr);
  // The query conversion handler is called directly, outside the middlewares.
  EXPECT_EQ(conversion->queryConversionHandler.get(), static_cast<QueryConversionHandler*>(every.get()));
  EXPECT_EQ(PluginSetFromServiceServers(*servers).size(), 5u);

  // Only a query conversion handler: no general handler to fall back to.
  ServeOpts only_query;
  only_query.QueryConversionHandler = every;
  servers = GRPCServeOpts(only_query);
  ASSERT_TRUE(servers.ok());
  conversion = dynamic_cast<ConversionSDKAdapter*>(servers->ConversionServer.get());
  ASSERT_NE(conversion, nullptr);
  EXPECT_EQ(conversion->conversionHandler, nullptr);
}

}  // namespace
}  // namespace orvane::backend

namespace orvane::backend {
namespace {

// Every plugin has the outgoing-request families and the proxy histogram from its start, even one
// that never makes an outgoing request: this test makes none, and registering the same names again
// finds them taken.
TEST(Serve, RegistersTheOutgoingFamiliesAtProcessStart) {
  metrics::Registry& r = metrics::DefaultRegistry();
  const std::pair<const char*, const char*> families[] = {
      {"plugins", "datasource_request_total"},       {"plugins", "datasource_request_duration_seconds"},
      {"plugins", "datasource_response_size_bytes"}, {"plugins", "datasource_response_size"},
      {"plugins", "datasource_request_in_flight"},   {"orvane", "secure_socks_requests_duration"},
  };
  for (const auto& [ns, name] : families) {
    base::Error err = r.Register(metrics::NewGauge({.metric_namespace = ns, .name = name, .help = "probe"}, {}));
    EXPECT_NE(base::As<metrics::AlreadyRegisteredError>(err), nullptr) << ns << "_" << name;
  }
}

}  // namespace
}  // namespace orvane::backend
