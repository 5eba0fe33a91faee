#include "backend/serve.h"

#include <gtest/gtest.h>

#include "backend/data_adapter.h"
#include "backend/diagnostics_adapter.h"
#include "pkg/plugin_host.h"

namespace orvane::backend {
namespace {

// Returns a null handler in place of a wrapped one, to provoke the error for a middleware that
// creates nothing.
class nullMiddleware final : public HandlerMiddleware {
 public:
  std::shared_ptr<Handler> CreateHandlerMiddleware(std::shared_ptr<Handler>) override { return nullptr; }
};

// The smallest chunked handler that can be set in the options. Its answer is never looked at, only
// whether an adapter holds it.
class fakeChunked final : public QueryChunkedDataHandler {
 public:
  base::Error QueryChunkedData(const base::Context&, const QueryChunkedDataRequest&, ChunkedDataWriter&) override {
    return nullptr;
  }
};

// Gives two handlers and expects exactly two servers. The same object fills both options, so what
// is served follows from the options set and not from what the object could do.
TEST(GRPCServeOpts, SampleHandlersGiveDiagnosticsAndDataOnly) {
  auto host = std::make_shared<pkg::PluginHost>();
  ServeOpts opts;
  opts.CheckHealthHandler = host;
  opts.QueryDataHandler = host;
  base::Result<ServiceServers> servers = GRPCServeOpts(opts);
  ASSERT_TRUE(servers.ok()) << servers.error().Message();
  // The servers are held through base pointers, so the casts both check which adapter was made and
  // open its fields to the checks below.
  auto* diag = dynamic_cast<diagnosticsSDKAdapter*>(servers->DiagnosticsServer.get());
  auto* data = dynamic_cast<dataSDKAdapter*>(servers->DataServer.get());
  ASSERT_NE(diag, nullptr);
  ASSERT_NE(data, nullptr);
  // Compares addresses: the adapter has to gather from the process-wide registry itself, not from
  // another registry with the same content.
  EXPECT_EQ(diag->metricGatherer, &metrics::DefaultRegistry());
  // Both reach the plugin only through the middleware handler.
  EXPECT_NE(dynamic_cast<MiddlewareHandler*>(diag->checkHealthHandler.get()), nullptr);
  EXPECT_NE(dynamic_cast<MiddlewareHandler*>(data->queryDataHandler.get()), nullptr);
  // A handler that was not given stays null in the adapter and is not replaced by the middleware
  // handler, although the data server exists.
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
  // Recovery is on although nothing in the options asked for it.
  EXPECT_TRUE(dynamic_cast<DataGRPCPlugin*>(set.at("data").get())->Recovery);
}

// Empty options still give one server. Its health check answers OK with an empty message, and its
// metrics are not empty, both without any plugin code behind them.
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

// The data server depends on the plain query handler. The chunked handler alone makes none, and
// once the plain one is added to the same options, the chunked one is attached too.
TEST(GRPCServeOpts, ChunkedHandlerAloneServesNoData) {
  ServeOpts opts;
  opts.QueryChunkedDataHandler = std::make_shared<fakeChunked>();
  base::Result<ServiceServers> servers = GRPCServeOpts(opts);
  ASSERT_TRUE(servers.ok());
  EXPECT_EQ(servers->DataServer, nullptr);

  opts.QueryDataHandler = std::make_shared<pkg::PluginHost>();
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

  opts.HandlerMiddlewares = {std::make_shared<nullMiddleware>()};
  servers = GRPCServeOpts(opts);
  ASSERT_FALSE(servers.ok());
  EXPECT_EQ(servers.error().Message(),
            "failed to create handler with middlewares: middleware 0 created a nil handler");
  // Serve gives the same error at once, before any serving.
  EXPECT_EQ(Serve(opts).Message(), "failed to create handler with middlewares: middleware 0 created a nil handler");
}

// Handlers whose adapters the kit does not have yet are refused instead of silently not served.
class fakeResource final : public CallResourceHandler {
 public:
  base::Error CallResource(const base::Context&, const CallResourceRequest&, CallResourceResponseSender&) override {
    return nullptr;
  }
};

TEST(GRPCServeOpts, HandlersWithoutAdapterAreRefused) {
  ServeOpts opts;
  opts.CallResourceHandler = std::make_shared<fakeResource>();
  base::Result<ServiceServers> servers = GRPCServeOpts(opts);
  ASSERT_FALSE(servers.ok());
  EXPECT_EQ(servers.error().Message(), "resource calls cannot be served yet");
}

}  // namespace
}  // namespace orvane::backend
