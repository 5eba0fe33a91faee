/*
 * Gives the three stream requests their header accessors and turns a handler's output into
 * packets. The accessors pass the request's own map to the shared flat-header functions, so the
 * naming rules are the same for all three. Frames and checked JSON are prepared first and reach
 * the packet sender only if that succeeds; its error goes back to the handler unchanged.
 */
#include "backend/stream.h"

#include "base/usage_fault.h"
#include "json/reader.h"

namespace orvane::backend {

void SubscribeStreamRequest::SetHTTPHeader(std::string_view name, std::string_view value) {
  SetFlatHTTPHeader(Headers, name, value);
}
HTTPHeader SubscribeStreamRequest::GetHTTPHeaders() const { return GetFlatHTTPHeaders(Headers); }
std::string SubscribeStreamRequest::GetHTTPHeader(std::string_view name) const {
  return GetFlatHTTPHeader(Headers, name);
}
void SubscribeStreamRequest::DeleteHTTPHeader(std::string_view name) { DeleteFlatHTTPHeader(Headers, name); }

void PublishStreamRequest::SetHTTPHeader(std::string_view name, std::string_view value) {
  SetFlatHTTPHeader(Headers, name, value);
}
HTTPHeader PublishStreamRequest::GetHTTPHeaders() const { return GetFlatHTTPHeaders(Headers); }
std::string PublishStreamRequest::GetHTTPHeader(std::string_view name) const {
  return GetFlatHTTPHeader(Headers, name);
}
void PublishStreamRequest::DeleteHTTPHeader(std::string_view name) { DeleteFlatHTTPHeader(Headers, name); }

void RunStreamRequest::SetHTTPHeader(std::string_view name, std::string_view value) {
  SetFlatHTTPHeader(Headers, name, value);
}
HTTPHeader RunStreamRequest::GetHTTPHeaders() const { return GetFlatHTTPHeaders(Headers); }
std::string RunStreamRequest::GetHTTPHeader(std::string_view name) const { return GetFlatHTTPHeader(Headers, name); }
void RunStreamRequest::DeleteHTTPHeader(std::string_view name) { DeleteFlatHTTPHeader(Headers, name); }

namespace {
// For senders made over a packet sender owned elsewhere.
void NoDelete(StreamPacketSender*) {}
}  // namespace

StreamSender::StreamSender(std::shared_ptr<StreamPacketSender> packet_sender)
    : packetSender_(std::move(packet_sender)) {
  // The send methods dereference the pointer without a check, so null is refused here.
  if (!packetSender_) base::ThrowUsageFault("StreamSender made without a packet sender");
}

// The deleter that does nothing lets a borrowed sender sit in the same shared pointer as an owned
// one; the last copy to go leaves it alone.
StreamSender::StreamSender(StreamPacketSender& packet_sender) : packetSender_(&packet_sender, NoDelete) {}

base::Error StreamSender::SendFrame(const data::Frame& frame, data::FrameInclude include) {
  ORVANE_ASSIGN_OR_RETURN(std::string bytes, data::FrameToJSON(frame, include));
  return packetSender_->Send(StreamPacket{json::RawMessage{std::move(bytes)}});
}

base::Error StreamSender::SendJSON(std::string_view data) {
  json::Reader reader(data);
  // Skip takes one value and ReadEnd demands that nothing follows: "{" fails the first, "1 2" the
  // second. The original text is then sent, not a re-encoded form.
  if (!reader.Skip() || !reader.ReadEnd()) return base::New("invalid JSON data");
  return SendBytes(data);
}

base::Error StreamSender::SendBytes(std::string_view data) {
  // The packet gets its own copy of the bytes, so the view need only last for this call.
  return packetSender_->Send(StreamPacket{json::RawMessage{std::string(data)}});
}

}  // namespace orvane::backend
