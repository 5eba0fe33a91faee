#include "backend/wire/resource_adapter.h"

#include <gtest/gtest.h>

#include "backend/handler_middleware.h"
#include "backend/testing/recording_stream.h"

namespace orvane::backend {
namespace {

using RecordingStream = testing::RecordingStream<pluginv2::CallResourceResponse>;

// Answers with as many parts as the path says, echoing the request in the first; stops at the
// first send that fails and gives its error.
class PartsHandler final : public CallResourceHandler {
 public:
  base::Error CallResource(const base::Context& ctx, const CallResourceRequest& req,
                           CallResourceResponseSender& sender) override {
    endpoint = EndpointFromContext(ctx).String();
    seen = req;
    const int parts = std::stoi(req.Path);
    for (int i = 0; i < parts; ++i) {
      CallResourceResponse resp;
      resp.Status = i == 0 ? 201 : 0;
      if (i == 0) resp.Headers = {{"Content-Type", {"application/json"}}, {"X-Many", {"a", "b"}}};
      resp.Body = std::to_string(i + 1);
      ORVANE_RETURN_IF_ERROR(sender.Send(resp));
    }
    return nullptr;
  }
  std::string endpoint;
  CallResourceRequest seen;
};

pluginv2::CallResourceRequest Request(const std::string& path) {
  pluginv2::CallResourceRequest req;
  req.mutable_plugincontext()->set_pluginid("p");
  req.set_path(path);
  req.set_method("POST");
  req.set_url("/api/plugins/p/resources/" + path + "?x=1");
  req.set_body("hello");
  (*req.mutable_headers())["Accept"].add_values("text/plain");
  (*req.mutable_headers())["Accept"].add_values("application/json");
  return req;
}

TEST(ResourceAdapter, WithoutHandlerAnswers501WithAnEmptyBody) {
  ResourceSDKAdapter adapter(nullptr);
  RecordingStream stream;
  EXPECT_FALSE(adapter.CallResource(Request("1"), stream));
  ASSERT_EQ(stream.sent.size(), 1u);
  pluginv2::CallResourceResponse only_code;
  only_code.set_code(501);
  EXPECT_EQ(stream.sent[0].SerializeAsString(), only_code.SerializeAsString());

  RecordingStream broken;
  broken.fail_after = 0;
  EXPECT_EQ(adapter.CallResource(Request("1"), broken).Message(), "stream broken");
}

TEST(ResourceAdapter, EveryPartGoesOutInOrder) {
  auto handler = std::make_shared<PartsHandler>();
  auto handlers = std::make_shared<Handlers>();
  handlers->CallResourceHandler = handler;
  ResourceSDKAdapter adapter(std::make_shared<MiddlewareHandler>(handlers));

  for (int parts : {0, 1, 3}) {
    SCOPED_TRACE(parts);
    RecordingStream stream;
    EXPECT_FALSE(adapter.CallResource(Request(std::to_string(parts)), stream));
    ASSERT_EQ(stream.sent.size(), static_cast<size_t>(parts));
    for (int i = 0; i < parts; ++i) EXPECT_EQ(stream.sent[i].body(), std::to_string(i + 1));
    if (parts > 0) {
      const pluginv2::CallResourceResponse& first = stream.sent[0];
      EXPECT_EQ(first.code(), 201);
      EXPECT_EQ(first.headers().at("Content-Type").values(0), "application/json");
      ASSERT_EQ(first.headers().at("X-Many").values_size(), 2);
      EXPECT_EQ(first.headers().at("X-Many").values(1), "b");
    }
  }
  EXPECT_EQ(handler->endpoint, "callResource");
  EXPECT_EQ(handler->seen.Method, "POST");
  EXPECT_EQ(handler->seen.URL, "/api/plugins/p/resources/3?x=1");
  EXPECT_EQ(handler->seen.Body, "hello");
  EXPECT_EQ(handler->seen.Headers.at("Accept"), (std::vector<std::string>{"text/plain", "application/json"}));

  // A failing send reaches the handler, whose error ends the call.
  RecordingStream broken;
  broken.fail_after = 1;
  EXPECT_EQ(adapter.CallResource(Request("3"), broken).Message(), "stream broken");
  EXPECT_EQ(broken.sent.size(), 1u);
}

}  // namespace
}  // namespace orvane::backend
