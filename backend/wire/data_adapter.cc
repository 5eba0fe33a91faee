#include "backend/wire/data_adapter.h"

#include <string>
#include <utility>

#include "backend/wire/convert_from_protobuf.h"
#include "backend/wire/convert_to_protobuf.h"
#include "backend/error_source.h"
#include "backend/handler_middleware.h"
#include "base/usage_fault.h"
#include "data/arrow_frame.h"
#include "data/frame_json.h"
#include "runtime/mutex.h"

namespace orvane::backend {

dataSDKAdapter::dataSDKAdapter(std::shared_ptr<QueryDataHandler> query_data_handler,
                               std::shared_ptr<QueryChunkedDataHandler> query_chunked_data_handler)
    : queryDataHandler(std::move(query_data_handler)),
      queryChunkedDataHandler(std::move(query_chunked_data_handler)),
      middleware_(dynamic_cast<MiddlewareHandler*>(queryDataHandler.get())) {}

base::Result<pluginv2::QueryDataResponse> dataSDKAdapter::QueryData(const base::Context& ctx,
                                                                    pluginv2::QueryDataRequest&& req) {
  pluginv2::QueryDataResponse out;
  ORVANE_RETURN_IF_ERROR(QueryDataInto(ctx, req, out));
  return out;
}

base::Error dataSDKAdapter::QueryDataInto(const base::Context& ctx, pluginv2::QueryDataRequest& req,
                                          pluginv2::QueryDataResponse& out) {
  if (!queryDataHandler) return NotImplementedError();
  // In place: the server may have parsed the request onto an arena, where a move would copy it.
  // Into a shared record, which a middleware handler's call context then holds rather than a copy
  // of its plugin context.
  auto parsed = std::make_shared<backend::QueryDataRequest>();
  ORVANE_RETURN_IF_ERROR(ConvertFromProtobuf::TakeQueryDataRequest(req, *parsed));
  base::Result<backend::QueryDataResponse> resp =
      middleware_ != nullptr ? middleware_->QueryDataShared(ctx, parsed) : queryDataHandler->QueryData(ctx, *parsed);
  if (!resp.ok()) return enrichWithErrorSourceInfo(resp.error());
  return ConvertToProtobuf::QueryDataResponse(parsed->Format, *resp, out);
}

base::Error dataSDKAdapter::QueryChunkedData(pluginv2::QueryChunkedDataRequest&& req,
                                             ServerStreamSender<pluginv2::QueryChunkedDataResponse>& sender) {
  if (!queryChunkedDataHandler) {
    pluginv2::QueryChunkedDataResponse msg;
    msg.set_status(kStatusNotImplemented.code());
    return sender.Send(msg);
  }
  ORVANE_ASSIGN_OR_RETURN(backend::QueryChunkedDataRequest parsed,
                          ConvertFromProtobuf::QueryChunkedDataRequest(std::move(req)));
  chunkedDataWriter writer(parsed.Format,
                           [&sender](const pluginv2::QueryChunkedDataResponse& msg) { return sender.Send(msg); });
  base::Error err = queryChunkedDataHandler->QueryChunkedData(sender.Context(), parsed, writer);
  if (err) return enrichWithErrorSourceInfo(err);
  return nullptr;
}

chunkedDataWriter::chunkedDataWriter(DataFrameFormat format, WriteFunc write)
    : format_(format), write_(std::move(write)) {
  if (!write_) base::ThrowUsageFault("chunkedDataWriter needs a write function");
}

base::Error chunkedDataWriter::WriteError(const base::Context&, std::string_view ref_id, Status status,
                                          const base::Error& err) {
  runtime::MutexLock lock(mu_);
  pluginv2::QueryChunkedDataResponse msg;
  msg.set_refid(std::string(ref_id));
  msg.set_status(status.code());
  if (err) msg.set_error(err.Message());
  return write_(msg);
}

base::Error chunkedDataWriter::WriteFrame(const base::Context&, std::string_view ref_id, std::string_view frame_id,
                                          data::Frame& frame) {
  runtime::MutexLock lock(mu_);
  if (ref_id.empty()) return base::New("missing refID identifier");
  if (frame_id.empty()) return base::New("missing frame identifier");
  frame.RefID = std::string(ref_id);

  // One message for every frame: its frame bytes keep their capacity from frame to frame, so a
  // chunked answer allocates (and faults in) its largest frame once rather than every frame.
  pluginv2::QueryChunkedDataResponse& msg = frame_msg_;
  msg.set_refid(ref_id.data(), ref_id.size());
  msg.set_frameid(frame_id.data(), frame_id.size());
  msg.set_status(kStatusOK.code());
  msg.set_format(static_cast<pluginv2::DataFrameFormat>(format_));
  std::string& bytes = *msg.mutable_frame();
  if (format_ == DataFrameFormat::kArrow) {
    ORVANE_RETURN_IF_ERROR(data::MarshalArrowInto(frame, bytes));
  } else if (format_ == DataFrameFormat::kJSON) {
    std::string key;
    key.reserve(ref_id.size() + 1 + frame_id.size());
    key.append(ref_id).append("-").append(frame_id);
    // The host keeps the schema of a frame key from its first chunk, so later chunks carry data
    // only. A key is marked only once its schema has been encoded: marked before, a failed first
    // encoding would leave the host with data-only chunks it has no schema for.
    auto it = sent_.find(key);
    const bool first = it == sent_.end();
    bytes.clear();
    ORVANE_RETURN_IF_ERROR(data::AppendFrameJSON(bytes, frame, first ? data::IncludeAll : data::IncludeDataOnly));
    if (first) sent_.insert(std::move(key));
  } else {
    bytes.clear();
  }
  return write_(msg);
}

}  // namespace orvane::backend
