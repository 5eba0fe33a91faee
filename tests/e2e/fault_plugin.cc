// A plugin for the end-to-end fault tests: the quillet handlers, plus handlers that hold a call
// open so that the tests can break it from the host's side.
//
//   QueryData, a query with refId "block": waits until the call's context ends (the host went
//     away, cancelled the call or its deadline passed), then logs "handler context ended" with the
//     context's error and fails the query with it.
//   QueryChunkedData: sends one small frame every 5 ms per query until the context ends or a
//     write fails, then logs "chunked handler ended" with the reason and the frames sent.
//   RunStream: sends {"n":<count>} every 5 ms until the context ends or a send fails, then logs
//     "stream handler ended" with the reason and the packets sent. Subscribing and publishing
//     are allowed.
// Everything else is answered as quillet answers it.
#include <chrono>
#include <memory>
#include <string>

#include "backend/chunked.h"
#include "backend/log/default_logger.h"
#include "backend/stream.h"
#include "backend/serve/serve.h"
#include "data/frame.h"
#include "pkg/plugin_host.h"

namespace {

using namespace orvane;

class BlockingQueries final : public backend::QueryDataHandler {
 public:
  explicit BlockingQueries(std::shared_ptr<pkg::PluginHost> host) : host_(std::move(host)) {}

  base::Result<backend::QueryDataResponse> QueryData(const base::Context& ctx,
                                                     const backend::QueryDataRequest& req) override {
    for (const auto& q : req.Queries) {
      if (q.RefID != "block") continue;
      while (!ctx.WaitFor(std::chrono::milliseconds(20))) {
      }
      base::Error err = ctx.Err();
      backend::log::DefaultLogger().Info("handler context ended", "error", err.Message(), "refId", q.RefID);
      return err;
    }
    return host_->QueryData(ctx, req);
  }

 private:
  std::shared_ptr<pkg::PluginHost> host_;
};

class EndlessChunks final : public backend::QueryChunkedDataHandler {
 public:
  base::Error QueryChunkedData(const base::Context& ctx, const backend::QueryChunkedDataRequest& req,
                               backend::ChunkedDataWriter& writer) override {
    int64_t sent = 0;
    base::Error reason;
    while (!reason) {
      for (const auto& q : req.Queries) {
        auto frame = data::NewFrame("chunk", data::NewField("n", std::nullopt, std::vector<int64_t>{sent}));
        std::string frame_id = std::to_string(sent);
        reason = writer.WriteFrame(ctx, q.RefID.empty() ? "A" : q.RefID, frame_id, *frame);
        if (reason) break;
        ++sent;
      }
      if (!reason && ctx.WaitFor(std::chrono::milliseconds(5))) reason = ctx.Err();
    }
    backend::log::DefaultLogger().Info("chunked handler ended", "error", reason.Message(), "sent", sent);
    return reason;
  }
};

class EndlessStream final : public backend::StreamHandler {
 public:
  base::Result<backend::SubscribeStreamResponse> SubscribeStream(const base::Context&,
                                                                 const backend::SubscribeStreamRequest&) override {
    return backend::SubscribeStreamResponse{};
  }
  base::Result<backend::PublishStreamResponse> PublishStream(const base::Context&,
                                                             const backend::PublishStreamRequest&) override {
    return backend::PublishStreamResponse{};
  }
  base::Error RunStream(const base::Context& ctx, const backend::RunStreamRequest&,
                        backend::StreamSender& sender) override {
    int64_t sent = 0;
    base::Error reason;
    while (!reason) {
      std::string packet = "{\"n\":";
      packet += std::to_string(sent);
      packet += "}";
      reason = sender.SendJSON(packet);
      if (reason) break;
      ++sent;
      if (ctx.WaitFor(std::chrono::milliseconds(5))) reason = ctx.Err();
    }
    backend::log::DefaultLogger().Info("stream handler ended", "error", reason.Message(), "sent", sent);
    return reason;
  }
};

}  // namespace

int main() {
  auto host = std::make_shared<pkg::PluginHost>();
  backend::ServeOpts opts;
  opts.CheckHealthHandler = host;
  opts.QueryDataHandler = std::make_shared<BlockingQueries>(host);
  opts.QueryChunkedDataHandler = std::make_shared<EndlessChunks>();
  opts.StreamHandler = std::make_shared<EndlessStream>();
  if (base::Error err = backend::Serve(opts)) {
    backend::log::DefaultLogger().Error(err.Message());
    return 1;
  }
  return 0;
}
