// Streams of live data: the records of the subscribe, publish and run calls, and the senders
// through which a running stream answers.
//
// The stream adapter converts the host's calls into these records and calls the plugin's
// `StreamHandler`, which must be safe to call concurrently. RunStream lasts as long as the
// handler runs; its call context is cancelled when the host cancels the stream or goes away, so a
// long-running handler watches it (ctx.Err(), ctx.WaitFor) and returns. Sends from several tasks
// at once must be serialised by the handler (the kit's packet sender happens to serialise them,
// but a handler should not rely on the order of unsynchronised sends).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "backend/common.h"
#include "backend/http_headers.h"
#include "base/context.h"
#include "base/result.h"
#include "data/frame.h"
#include "data/frame_json.h"
#include "json/raw_message.h"

namespace orvane::backend {

// The three stream requests share one shape. Headers use the flat "http_" prefix scheme (see
// http_headers.h); the conversion from the wire always makes the map.
struct SubscribeStreamRequest {
  backend::PluginContext PluginContext;
  std::string Path;       // the path of the stream
  json::RawMessage Data;  // sent by the host, may be empty
  FlatHeaders Headers;

  void SetHTTPHeader(std::string_view name, std::string_view value);
  HTTPHeader GetHTTPHeaders() const;
  std::string GetHTTPHeader(std::string_view name) const;
  void DeleteHTTPHeader(std::string_view name);
};

struct PublishStreamRequest {
  backend::PluginContext PluginContext;
  std::string Path;
  json::RawMessage Data;
  FlatHeaders Headers;

  void SetHTTPHeader(std::string_view name, std::string_view value);
  HTTPHeader GetHTTPHeaders() const;
  std::string GetHTTPHeader(std::string_view name) const;
  void DeleteHTTPHeader(std::string_view name);
};

struct RunStreamRequest {
  backend::PluginContext PluginContext;
  std::string Path;
  json::RawMessage Data;
  FlatHeaders Headers;

  void SetHTTPHeader(std::string_view name, std::string_view value);
  HTTPHeader GetHTTPHeaders() const;
  std::string GetHTTPHeader(std::string_view name) const;
  void DeleteHTTPHeader(std::string_view name);
};

enum class SubscribeStreamStatus : int32_t {
  kOk = 0,
  kNotFound = 1,
  kPermissionDenied = 2,
};

enum class PublishStreamStatus : int32_t {
  kOk = 0,
  kNotFound = 1,
  kPermissionDenied = 2,
};

// The data sent to a subscriber when it joins a stream: bytes of JSON.
class InitialData {
 public:
  explicit InitialData(json::RawMessage data) : data_(std::move(data)) {}
  const json::RawMessage& Data() const { return data_; }

 private:
  json::RawMessage data_;
};

struct SubscribeStreamResponse {
  SubscribeStreamStatus Status = SubscribeStreamStatus::kOk;
  std::optional<backend::InitialData> InitialData;
};

struct PublishStreamResponse {
  PublishStreamStatus Status = PublishStreamStatus::kOk;
  json::RawMessage Data;
};

// One message of a running stream.
struct StreamPacket {
  json::RawMessage Data;
};

// The bytes of one packet, written on demand into a buffer of the packet sender's choosing.
class PacketBytes {
 public:
  // Appends the packet's bytes to `out`; on error the packet is not sent.
  virtual base::Error AppendTo(std::string& out) const = 0;

 protected:
  ~PacketBytes() = default;
};

class StreamPacketSender {
 public:
  virtual ~StreamPacketSender() = default;
  virtual base::Error Send(const StreamPacket& packet) = 0;
  // Sends one packet of the bytes `bytes` appends to an empty buffer, or gives its error and sends
  // nothing. By default the bytes are gathered into a StreamPacket for Send; the kit's own packet
  // sender writes them straight into the wire message it reuses, so that a packet costs neither an
  // allocation nor a copy of its own.
  virtual base::Error SendAppended(const PacketBytes& bytes);
};

// What RunStream sends through. Copies share one packet sender, so a handler may hand a copy to
// another task; the stream adapter's packet sender refuses sends once its stream has ended, so a
// copy kept past the call gives an error instead of writing to a stream that is gone.
class StreamSender {
 public:
  explicit StreamSender(std::shared_ptr<StreamPacketSender> packet_sender);
  // Refers to `packet_sender` without owning it: it must outlive every copy of the sender.
  explicit StreamSender(StreamPacketSender& packet_sender);

  // Sends the frame's JSON document with the parts `include` selects (IncludeAll,
  // IncludeDataOnly or IncludeSchemaOnly) as one packet; an encoding error is given back and
  // nothing is sent.
  base::Error SendFrame(const data::Frame& frame, data::FrameInclude include);
  // Sends `data` as one packet when it is exactly one valid JSON value; otherwise gives
  // "invalid JSON data" and sends nothing.
  base::Error SendJSON(std::string_view data);
  // Sends `data` as one packet, unchecked.
  base::Error SendBytes(std::string_view data);

 private:
  std::shared_ptr<StreamPacketSender> packetSender_;
};

class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  virtual base::Result<PublishStreamResponse> PublishStream(const base::Context& ctx,
                                                            const PublishStreamRequest& req) = 0;
  virtual base::Error RunStream(const base::Context& ctx, const RunStreamRequest& req, StreamSender& sender) = 0;
  virtual base::Result<SubscribeStreamResponse> SubscribeStream(const base::Context& ctx,
                                                                const SubscribeStreamRequest& req) = 0;
};

}  // namespace orvane::backend
