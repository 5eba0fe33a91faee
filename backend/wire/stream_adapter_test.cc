#include "backend/wire/stream_adapter.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "backend/handler_middleware.h"
#include "backend/testing/recording_stream.h"
#include "base/usage_fault.h"
#include "data/frame.h"

namespace orvane::backend {
namespace {

using RecordingStream = testing::RecordingStream<pluginv2::StreamPacket>;

// Answers by path; RunStream sends what the test asks for and can keep its sender.
class PathStreams final : public StreamHandler {
 public:
  base::Result<SubscribeStreamResponse> SubscribeStream(const base::Context& ctx,
                                                        const SubscribeStreamRequest& req) override {
    endpoint = EndpointFromContext(ctx).String();
    if (req.Path == "fail") return base::New("subscribe failed");
    if (req.Path == "denied") return SubscribeStreamResponse{SubscribeStreamStatus::kPermissionDenied, std::nullopt};
    return SubscribeStreamResponse{SubscribeStreamStatus::kOk, InitialData(json::RawMessage{R"({"hello":"world"})"})};
  }
  base::Result<PublishStreamResponse> PublishStream(const base::Context& ctx,
                                                    const PublishStreamRequest& req) override {
    endpoint = EndpointFromContext(ctx).String();
    if (req.Path != "ok") return PublishStreamResponse{PublishStreamStatus::kNotFound, {}};
    return PublishStreamResponse{PublishStreamStatus::kOk, req.Data};
  }
  base::Error RunStream(const base::Context& ctx, const RunStreamRequest& req, StreamSender& sender) override {
    endpoint = EndpointFromContext(ctx).String();
    if (req.Path == "throw") base::ThrowUsageFault("index out of range");
    if (req.Path == "keep") {
      kept = std::make_unique<StreamSender>(sender);
      return nullptr;
    }
    auto frame = data::NewFrame("count", data::NewField("n", std::nullopt, std::vector<int64_t>{7}));
    ORVANE_RETURN_IF_ERROR(sender.SendFrame(*frame, data::IncludeAll));
    ORVANE_RETURN_IF_ERROR(sender.SendFrame(*frame, data::IncludeDataOnly));
    ORVANE_RETURN_IF_ERROR(sender.SendJSON(req.Data.view()));
    return base::New("stream failed");
  }

  std::string endpoint;
  std::unique_ptr<StreamSender> kept;
};

std::shared_ptr<MiddlewareHandler> Chain(std::shared_ptr<StreamHandler> h) {
  auto handlers = std::make_shared<Handlers>();
  handlers->StreamHandler = std::move(h);
  return std::make_shared<MiddlewareHandler>(handlers);
}

template <class Request>
Request WithPath(const std::string& path, const std::string& data = "") {
  Request req;
  req.mutable_plugincontext()->set_pluginid("p");
  req.set_path(path);
  req.set_data(data);
  return req;
}

TEST(StreamAdapter, WithoutHandlerEveryCallIsUnimplemented) {
  StreamSDKAdapter adapter(nullptr);
  RecordingStream stream;
  const std::vector<base::Error> errors = {
      adapter.SubscribeStream(base::Context(), WithPath<pluginv2::SubscribeStreamRequest>("ok")).error(),
      adapter.PublishStream(base::Context(), WithPath<pluginv2::PublishStreamRequest>("ok")).error(),
      adapter.RunStream(WithPath<pluginv2::RunStreamRequest>("ok"), stream),
  };
  for (const base::Error& err : errors) {
    ASSERT_NE(base::FindGrpcStatus(err), nullptr);
    EXPECT_EQ(base::FindGrpcStatus(err)->code, 12);
    EXPECT_EQ(base::FindGrpcStatus(err)->message, "not implemented");
  }
  EXPECT_TRUE(stream.sent.empty());
}

TEST(StreamAdapter, SubscribeAndPublishAnswerWithTheHandlersStatus) {
  auto handler = std::make_shared<PathStreams>();
  StreamSDKAdapter adapter(Chain(handler));

  auto ok = adapter.SubscribeStream(base::Context(), WithPath<pluginv2::SubscribeStreamRequest>("ok"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->status(), pluginv2::SubscribeStreamResponse::OK);
  EXPECT_EQ(ok->data(), R"({"hello":"world"})");
  EXPECT_EQ(handler->endpoint, "subscribeStream");
  auto denied = adapter.SubscribeStream(base::Context(), WithPath<pluginv2::SubscribeStreamRequest>("denied"));
  ASSERT_TRUE(denied.ok());
  EXPECT_EQ(denied->status(), pluginv2::SubscribeStreamResponse::PERMISSION_DENIED);
  EXPECT_TRUE(denied->data().empty());  // no initial data
  EXPECT_EQ(
      adapter.SubscribeStream(base::Context(), WithPath<pluginv2::SubscribeStreamRequest>("fail")).error().Message(),
      "subscribe failed");

  auto published = adapter.PublishStream(base::Context(), WithPath<pluginv2::PublishStreamRequest>("ok", "[1]"));
  ASSERT_TRUE(published.ok());
  EXPECT_EQ(published->status(), pluginv2::PublishStreamResponse::OK);
  EXPECT_EQ(published->data(), "[1]");
  EXPECT_EQ(handler->endpoint, "publishStream");
  auto missing = adapter.PublishStream(base::Context(), WithPath<pluginv2::PublishStreamRequest>("x", "[1]"));
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status(), pluginv2::PublishStreamResponse::NOT_FOUND);
  EXPECT_TRUE(missing->data().empty());

  // A request the host sends without its plugin context is refused before the handler.
  handler->endpoint.clear();
  EXPECT_EQ(adapter.SubscribeStream(base::Context(), pluginv2::SubscribeStreamRequest()).error().Message(),
            "missing pluginContext in request");
  EXPECT_TRUE(handler->endpoint.empty());
}

TEST(StreamAdapter, RunStreamSendsThroughTheStreamAndGivesTheHandlersError) {
  auto handler = std::make_shared<PathStreams>();
  StreamSDKAdapter adapter(Chain(handler));
  RecordingStream stream;
  base::Error err = adapter.RunStream(WithPath<pluginv2::RunStreamRequest>("count", R"({"x":1})"), stream);
  EXPECT_EQ(err.Message(), "stream failed");
  EXPECT_EQ(handler->endpoint, "runStream");
  ASSERT_EQ(stream.sent.size(), 3u);
  EXPECT_EQ(stream.sent[0].data(),
            R"({"schema":{"name":"count","fields":[{"name":"n","type":"number","typeInfo":{"frame":"int64"}}]},)"
            R"("data":{"values":[[7]]}})");
  EXPECT_EQ(stream.sent[1].data(), R"({"data":{"values":[[7]]}})");
  EXPECT_EQ(stream.sent[2].data(), R"({"x":1})");

  // Request data that is not JSON: SendJSON refuses it and nothing more is sent.
  RecordingStream bad;
  EXPECT_EQ(adapter.RunStream(WithPath<pluginv2::RunStreamRequest>("count", "{"), bad).Message(), "invalid JSON data");
  EXPECT_EQ(bad.sent.size(), 2u);
}

TEST(StreamAdapter, SenderKeptPastItsStreamRefusesToSend) {
  auto handler = std::make_shared<PathStreams>();
  StreamSDKAdapter adapter(Chain(handler));
  {
    RecordingStream stream;
    EXPECT_FALSE(adapter.RunStream(WithPath<pluginv2::RunStreamRequest>("keep"), stream));
  }  // the stream is gone
  ASSERT_NE(handler->kept, nullptr);
  EXPECT_EQ(handler->kept->SendBytes("{}").Message(), "stream has ended");
  EXPECT_EQ(handler->kept->SendJSON("{}").Message(), "stream has ended");

  // Also when the handler ended by throwing.
  RecordingStream stream;
  EXPECT_THROW(adapter.RunStream(WithPath<pluginv2::RunStreamRequest>("throw"), stream).IgnoreError(),
               base::UsageFault);
}

TEST(RunStreamServer, AFrameThatFailsToEncodeSendsNothingAndLeavesNoBytesBehind) {
  // The frame's schema is written before its meta fails, so bytes of it reach the buffer.
  auto bad = data::NewFrame("bad", data::NewField("n", std::nullopt, std::vector<double>{1}));
  bad->Meta = std::make_shared<data::FrameMeta>();
  data::QueryStat stat;
  stat.Value = std::numeric_limits<double>::quiet_NaN();
  bad->Meta->Stats.push_back(stat);

  // The kit's packet sender, which reuses its buffer, and a handler's own, which takes the default.
  class Packets final : public StreamPacketSender {
   public:
    base::Error Send(const StreamPacket& packet) override {
      sent.push_back(packet.Data.bytes);
      return nullptr;
    }
    std::vector<std::string> sent;
  };
  RecordingStream stream;
  auto kit = std::make_shared<runStreamServer>(stream);
  auto own = std::make_shared<Packets>();
  const auto sent = [&](const std::shared_ptr<StreamPacketSender>& p) {
    std::vector<std::string> out;
    if (p == kit) {
      for (const auto& m : stream.sent) out.push_back(m.data());
    } else {
      out = own->sent;
    }
    return out;
  };
  for (const std::shared_ptr<StreamPacketSender>& packets :
       {std::shared_ptr<StreamPacketSender>(kit), std::shared_ptr<StreamPacketSender>(own)}) {
    StreamSender sender(packets);
    EXPECT_EQ(sender.SendFrame(*bad, data::IncludeAll).Message(), "unsupported value: NaN");
    EXPECT_TRUE(sent(packets).empty());
    EXPECT_FALSE(sender.SendBytes("{}"));
    EXPECT_FALSE(sender.SendJSON("[1]"));
    EXPECT_EQ(sent(packets), (std::vector<std::string>{"{}", "[1]"}));
  }
}

TEST(RunStreamServer, CloseWaitsForASendInProgress) {
  // A stream whose send blocks until released, to catch Close racing a send.
  class SlowStream final : public ServerStreamSender<pluginv2::StreamPacket> {
   public:
    const base::Context& Context() const override { return ctx_; }
    base::Error Send(const pluginv2::StreamPacket&) override {
      entered = true;
      while (!release) std::this_thread::yield();
      ++sent;
      return nullptr;
    }
    std::atomic<bool> entered{false}, release{false};
    std::atomic<int> sent{0};

   private:
    base::Context ctx_;
  };
  SlowStream stream;
  auto server = std::make_shared<runStreamServer>(stream);
  std::thread sender([&] { EXPECT_FALSE(server->Send(StreamPacket{json::RawMessage{"1"}})); });
  while (!stream.entered) std::this_thread::yield();
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    server->Close();
    closed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(closed);  // still inside the send
  stream.release = true;
  sender.join();
  closer.join();
  EXPECT_EQ(stream.sent, 1);
  EXPECT_EQ(server->Send(StreamPacket{json::RawMessage{"2"}}).Message(), "stream has ended");
}

}  // namespace
}  // namespace orvane::backend
