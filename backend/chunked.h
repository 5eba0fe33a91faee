// Chunked data queries: the answer arrives frame by frame through a `ChunkedDataWriter` instead of
// as one response.
//
// The data adapter converts the host's call into a `QueryChunkedDataRequest`, makes the kit's
// writer for the call and calls the plugin's `QueryChunkedDataHandler`. The kit's writer serialises
// its operations, so a handler may write from several tasks at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "backend/common.h"
#include "backend/data.h"
#include "backend/http_headers.h"
#include "backend/status.h"
#include "base/context.h"
#include "base/error.h"
#include "data/frame.h"

namespace orvane::backend {

// The same members as QueryDataRequest, with the same meanings.
struct QueryChunkedDataRequest {
  backend::PluginContext PluginContext;
  FlatHeaders Headers;
  std::vector<DataQuery> Queries;
  DataFrameFormat Format = DataFrameFormat::kArrow;

  void SetHTTPHeader(std::string_view name, std::string_view value);
  HTTPHeader GetHTTPHeaders() const;
  std::string GetHTTPHeader(std::string_view name) const;
  void DeleteHTTPHeader(std::string_view name);
};

class ChunkedDataWriter {
 public:
  virtual ~ChunkedDataWriter() = default;
  // Sends the failure of query `ref_id` with `status`; `err` may be null.
  virtual base::Error WriteError(const base::Context& ctx, std::string_view ref_id, Status status,
                                 const base::Error& err) = 0;
  // Sends `frame` as the part `frame_id` of the answer to query `ref_id`; sets the frame's RefID.
  virtual base::Error WriteFrame(const base::Context& ctx, std::string_view ref_id, std::string_view frame_id,
                                 data::Frame& frame) = 0;
};

class QueryChunkedDataHandler {
 public:
  virtual ~QueryChunkedDataHandler() = default;
  virtual base::Error QueryChunkedData(const base::Context& ctx, const QueryChunkedDataRequest& req,
                                       ChunkedDataWriter& writer) = 0;
};

}  // namespace orvane::backend
