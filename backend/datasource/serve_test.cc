#include "backend/datasource/serve.h"

#include <gtest/gtest.h>

#include "backend/testing/sample_handlers.h"

namespace orvane::backend {
namespace {

TEST(DatasourceServe, ForwardsHandlersWithoutMiddlewares) {
  auto host = std::make_shared<backend::testing::SampleHandlers>();
  datasource::ServeOpts opts;
  opts.CheckHealthHandler = host;
  opts.QueryDataHandler = host;
  opts.GRPCSettings = {.MaxReceiveMsgSize = 5, .MaxSendMsgSize = 7};
  ServeOpts out = datasource::BackendServeOpts(opts);
  EXPECT_EQ(out.CheckHealthHandler, host);
  EXPECT_EQ(out.QueryDataHandler, host);
  EXPECT_EQ(out.CallResourceHandler, nullptr);
  EXPECT_EQ(out.QueryConversionHandler, nullptr);
  EXPECT_TRUE(out.HandlerMiddlewares.empty());
  EXPECT_EQ(out.GRPCSettings.MaxReceiveMsgSize, 5);
  EXPECT_EQ(out.GRPCSettings.MaxSendMsgSize, 7);

  base::Result<std::shared_ptr<Handler>> h = out.HandlerWithMiddlewares();
  ASSERT_TRUE(h.ok());
  auto* head = dynamic_cast<MiddlewareHandler*>(h->get());
  ASSERT_NE(head, nullptr);
  auto* handlers = dynamic_cast<Handlers*>(head->handler().get());
  ASSERT_NE(handlers, nullptr);
  EXPECT_EQ(handlers->QueryDataHandler, host);
  EXPECT_EQ(handlers->CheckHealthHandler, host);
  EXPECT_EQ(handlers->CollectMetricsHandler, nullptr);
}

}  // namespace
}  // namespace orvane::backend
