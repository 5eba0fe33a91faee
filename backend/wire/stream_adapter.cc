#include "backend/wire/stream_adapter.h"

#include <utility>

#include "backend/wire/convert_from_protobuf.h"
#include "backend/handler_middleware.h"
#include "base/scope_exit.h"
#include "runtime/mutex.h"

namespace orvane::backend {

StreamSDKAdapter::StreamSDKAdapter(std::shared_ptr<StreamHandler> h) : handler(std::move(h)) {}

base::Result<pluginv2::SubscribeStreamResponse> StreamSDKAdapter::SubscribeStream(
    const base::Context& ctx, pluginv2::SubscribeStreamRequest&& req) {
  if (!handler) return NotImplementedError();
  ORVANE_ASSIGN_OR_RETURN(backend::SubscribeStreamRequest parsed,
                          ConvertFromProtobuf::SubscribeStreamRequest(std::move(req)));
  ORVANE_ASSIGN_OR_RETURN(backend::SubscribeStreamResponse resp, handler->SubscribeStream(ctx, parsed));
  pluginv2::SubscribeStreamResponse out;
  out.set_status(static_cast<pluginv2::SubscribeStreamResponse::Status>(resp.Status));
  if (resp.InitialData) out.set_data(resp.InitialData->Data().bytes);
  return out;
}

base::Result<pluginv2::PublishStreamResponse> StreamSDKAdapter::PublishStream(const base::Context& ctx,
                                                                              pluginv2::PublishStreamRequest&& req) {
  if (!handler) return NotImplementedError();
  ORVANE_ASSIGN_OR_RETURN(backend::PublishStreamRequest parsed,
                          ConvertFromProtobuf::PublishStreamRequest(std::move(req)));
  ORVANE_ASSIGN_OR_RETURN(backend::PublishStreamResponse resp, handler->PublishStream(ctx, parsed));
  pluginv2::PublishStreamResponse out;
  out.set_status(static_cast<pluginv2::PublishStreamResponse::Status>(resp.Status));
  out.set_data(std::move(resp.Data.bytes));
  return out;
}

base::Error StreamSDKAdapter::RunStream(pluginv2::RunStreamRequest&& req,
                                        ServerStreamSender<pluginv2::StreamPacket>& sender) {
  if (!handler) return NotImplementedError();
  ORVANE_ASSIGN_OR_RETURN(backend::RunStreamRequest parsed, ConvertFromProtobuf::RunStreamRequest(std::move(req)));
  auto packets = std::make_shared<runStreamServer>(sender);
  // Also when the handler throws: the stream is gone once the call has ended.
  base::ScopeExit close([&packets] { packets->Close(); });
  StreamSender stream_sender(packets);
  return handler->RunStream(sender.Context(), parsed, stream_sender);
}

runStreamServer::runStreamServer(ServerStreamSender<pluginv2::StreamPacket>& server) : server_(&server) {}

base::Error runStreamServer::Send(const StreamPacket& packet) {
  runtime::MutexLock lock(mu_);
  if (server_ == nullptr) return base::New("stream has ended");
  message_.set_data(packet.Data.bytes);
  return server_->Send(message_);
}

base::Error runStreamServer::SendAppended(const PacketBytes& bytes) {
  runtime::MutexLock lock(mu_);
  if (server_ == nullptr) return base::New("stream has ended");
  std::string& data = *message_.mutable_data();
  data.clear();
  ORVANE_RETURN_IF_ERROR(bytes.AppendTo(data));
  return server_->Send(message_);
}

void runStreamServer::Close() {
  runtime::MutexLock lock(mu_);
  server_ = nullptr;
}

}  // namespace orvane::backend
