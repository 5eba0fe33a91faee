// The protocol adapter of the Stream service: subscribe, publish and run calls of live channels.
//
// The serving frame makes one `StreamSDKAdapter` over the middleware handler when the plugin gives
// a stream handler, and puts it into the stream plugin kind (plugin_kinds.h):
//
//   auto stream = std::make_shared<backend::StreamSDKAdapter>(handler);
//
// SubscribeStream and PublishStream convert the request, call the handler and answer with its
// status (and initial data or data). RunStream hands the handler a `StreamSender` over the call's
// response stream and lasts as long as the handler runs; the handler's call context is the
// stream's, cancelled when the host cancels the stream or goes away. Without a handler every call
// gives the gRPC error Unimplemented, "not implemented".
//
// Thread-safety: the adapter is not changed after it is made; any number of calls run through it
// at once.
#pragma once

#include <memory>
#include <mutex>

#include "backend/wire/plugin_kinds.h"
#include "backend/stream.h"
#include "genproto/pluginv2/backend.pb.h"
#include "runtime/mutex.h"

namespace orvane::backend {

class StreamSDKAdapter final : public StreamServer {
 public:
  // `handler` may be null: every call then gives Unimplemented.
  explicit StreamSDKAdapter(std::shared_ptr<StreamHandler> handler);

  // StreamServer
  // The handler's error, or its status with the initial data's bytes (when it gave any).
  base::Result<pluginv2::SubscribeStreamResponse> SubscribeStream(const base::Context& ctx,
                                                                  pluginv2::SubscribeStreamRequest&& req) override;
  // The handler's error, or its status and data.
  base::Result<pluginv2::PublishStreamResponse> PublishStream(const base::Context& ctx,
                                                              pluginv2::PublishStreamRequest&& req) override;
  // Calls the handler with the stream's context, the request and a StreamSender over `sender`,
  // and gives its error. Senders the handler kept refuse to send once this returns.
  base::Error RunStream(pluginv2::RunStreamRequest&& req, ServerStreamSender<pluginv2::StreamPacket>& sender) override;

  const std::shared_ptr<StreamHandler> handler;
};

// The packet sender of one RunStream call: each packet becomes one wire StreamPacket on the call's
// stream. Close (called by the adapter when the call ends) cuts it off from the stream; a send
// after that gives "stream has ended" instead of touching a stream that is gone. A send and Close
// run one at a time, so Close waits for a send in progress.
class runStreamServer final : public StreamPacketSender {
 public:
  explicit runStreamServer(ServerStreamSender<pluginv2::StreamPacket>& server);

  // StreamPacketSender
  base::Error Send(const StreamPacket& packet) override;
  // Writes the bytes into the wire message's own buffer, which keeps its capacity between sends.
  base::Error SendAppended(const PacketBytes& bytes) override;

  void Close();

 private:
  runtime::Mutex mu_;
  ServerStreamSender<pluginv2::StreamPacket>* server_ ORVANE_GUARDED_BY(mu_)
      ORVANE_PT_GUARDED_BY(mu_);                           // null once closed
  pluginv2::StreamPacket message_ ORVANE_GUARDED_BY(mu_);  // reused between sends
};

}  // namespace orvane::backend
