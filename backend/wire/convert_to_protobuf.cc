#include "backend/wire/convert_to_protobuf.h"

#include <string>
#include <utility>

#include "base/error.h"
#include "data/arrow_frame.h"
#include "data/frame_json.h"

namespace orvane::backend {

namespace {

base::Result<std::string> EncodeFrame(DataFrameFormat format, const data::Frame& frame) {
  switch (format) {
    case DataFrameFormat::kArrow:
      return data::MarshalArrow(frame);
    case DataFrameFormat::kJSON:
      return data::FrameToJSON(frame, data::IncludeAll);
  }
  return base::New("unsupported data frame format");
}

}  // namespace

base::Result<pluginv2::QueryDataResponse> ConvertToProtobuf::QueryDataResponse(DataFrameFormat format,
                                                                               backend::QueryDataResponse& resp) {
  pluginv2::QueryDataResponse out;
  ORVANE_RETURN_IF_ERROR(QueryDataResponse(format, resp, out));
  return out;
}

base::Error ConvertToProtobuf::QueryDataResponse(DataFrameFormat format, backend::QueryDataResponse& resp,
                                                 pluginv2::QueryDataResponse& out) {
  auto& responses = *out.mutable_responses();
  for (auto& [ref_id, answer] : resp.Responses) {
    for (const std::shared_ptr<data::Frame>& frame : answer.Frames) {
      if (!frame) return base::New("frame can not be nil");
      if (frame->RefID.empty()) frame->RefID = ref_id;
    }
    if (format != DataFrameFormat::kArrow && format != DataFrameFormat::kJSON) {
      return base::New("unsupported data frame format");
    }

    pluginv2::DataResponse& wire = responses[ref_id];
    wire.set_format(static_cast<pluginv2::DataFrameFormat>(format));
    wire.mutable_frames()->Reserve(static_cast<int>(answer.Frames.size()));
    for (const std::shared_ptr<data::Frame>& frame : answer.Frames) {
      ORVANE_ASSIGN_OR_RETURN(std::string bytes, EncodeFrame(format, *frame));
      // The encoder's buffer becomes the wire field as it is: no copy of the frame's bytes.
      wire.add_frames(std::move(bytes));
    }
    if (answer.Error) wire.set_error(answer.Error.Message());
    if (std::optional<Status> status = answer.EffectiveStatus()) wire.set_status(status->code());
    if (!answer.ErrorSource.empty()) wire.set_errorsource(answer.ErrorSource.text());
  }
  return nullptr;
}

}  // namespace orvane::backend
