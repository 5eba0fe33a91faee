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

class FrameBytes final : public PacketBytes {
 public:
  FrameBytes(const data::Frame& frame, data::FrameInclude include) : frame_(frame), include_(include) {}
  base::Error AppendTo(std::string& out) const override { return data::AppendFrameJSON(out, frame_, include_); }

 private:
  const data::Frame& frame_;
  const data::FrameInclude include_;
};

class ViewBytes final : public PacketBytes {
 public:
  explicit ViewBytes(std::string_view bytes) : bytes_(bytes) {}
  base::Error AppendTo(std::string& out) const override {
    out.append(bytes_);
    return nullptr;
  }

 private:
  const std::string_view bytes_;
};
}  // namespace

base::Error StreamPacketSender::SendAppended(const PacketBytes& bytes) {
  StreamPacket packet;
  ORVANE_RETURN_IF_ERROR(bytes.AppendTo(packet.Data.bytes));
  return Send(packet);
}

StreamSender::StreamSender(std::shared_ptr<StreamPacketSender> packet_sender)
    : packetSender_(std::move(packet_sender)) {
  // The send methods dereference the pointer without a check, so null is refused here.
  if (!packetSender_) base::ThrowUsageFault("StreamSender made without a packet sender");
}

// The deleter that does nothing lets a borrowed sender sit in the same shared pointer as an owned
// one; the last copy to go leaves it alone.
StreamSender::StreamSender(StreamPacketSender& packet_sender) : packetSender_(&packet_sender, NoDelete) {}

base::Error StreamSender::SendFrame(const data::Frame& frame, data::FrameInclude include) {
  return packetSender_->SendAppended(FrameBytes(frame, include));
}

base::Error StreamSender::SendJSON(std::string_view data) {
  json::Reader reader(data);
  // Skip takes one value and ReadEnd demands that nothing follows: "{" fails the first, "1 2" the
  // second. The original text is then sent, not a re-encoded form.
  if (!reader.Skip() || !reader.ReadEnd()) return base::New("invalid JSON data");
  return SendBytes(data);
}

base::Error StreamSender::SendBytes(std::string_view data) { return packetSender_->SendAppended(ViewBytes(data)); }

}  // namespace orvane::backend
