// The protocol adapter of the Data service: wire data requests in, the kit's handlers called,
// wire answers out.
//
// The serving frame makes one `dataSDKAdapter` over the middleware handler when the plugin answers
// data queries, and puts it into the data plugin kind (plugin_kinds.h):
//
//   auto data = std::make_shared<backend::dataSDKAdapter>(handler, chunked ? handler : nullptr);
//
// QueryData converts the request, calls the handler and converts its answer (frames as the
// request's format asks); a handler error goes back enriched with its error source
// (enrichWithErrorSourceInfo), so the host sees who was at fault. QueryChunkedData streams the
// answer frame by frame through a `chunkedDataWriter`; without a chunked handler it answers with
// one message of status 501.
//
// Thread-safety: the adapter is not changed after it is made; any number of calls run through it
// at once. A chunkedDataWriter serialises its operations, so a handler may write from several
// tasks of its call.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "backend/chunked.h"
#include "backend/data.h"
#include "backend/handler_middleware.h"
#include "backend/wire/plugin_kinds.h"
#include "genproto/pluginv2/backend.pb.h"
#include "runtime/mutex.h"

namespace orvane::backend {

class dataSDKAdapter final : public DataServer {
 public:
  // Either handler may be null: the adapter then answers that kind of call itself.
  dataSDKAdapter(std::shared_ptr<QueryDataHandler> query_data_handler,
                 std::shared_ptr<QueryChunkedDataHandler> query_chunked_data_handler);

  // DataServer
  // The converted answer, or: the request's conversion error; the handler's error after
  // enrichWithErrorSourceInfo (an answer given with it is dropped); the answer's conversion error
  // ("frame can not be nil", "unsupported data frame format", an encoding error). Without a
  // query handler: the gRPC error Unimplemented, "not implemented".
  base::Result<pluginv2::QueryDataResponse> QueryData(const base::Context& ctx,
                                                      pluginv2::QueryDataRequest&& req) override;
  // The same, converting `req` in place and writing the answer into `out` (an empty message,
  // possibly on the arena of the call), as the plugin server calls it.
  base::Error QueryDataInto(const base::Context& ctx, pluginv2::QueryDataRequest& req,
                            pluginv2::QueryDataResponse& out) override;
  // Without a chunked handler: sends one message holding only status 501 and gives the send's
  // result. Else converts the request and calls the handler with the stream's context and a
  // chunkedDataWriter for the request's format that sends on `sender`; gives the handler's error
  // after enrichWithErrorSourceInfo, or the request's conversion error.
  base::Error QueryChunkedData(pluginv2::QueryChunkedDataRequest&& req,
                               ServerStreamSender<pluginv2::QueryChunkedDataResponse>& sender) override;

  const std::shared_ptr<QueryDataHandler> queryDataHandler;
  const std::shared_ptr<QueryChunkedDataHandler> queryChunkedDataHandler;

 private:
  // queryDataHandler when it is the kit's middleware handler (as the serving frame makes it),
  // which can share the converted request with the call's context instead of copying from it.
  MiddlewareHandler* const middleware_;
};

// The kit's ChunkedDataWriter for one chunked query call: every frame and every error becomes one
// wire message, sent through `write`. Each operation, send included, runs alone under a lock.
class chunkedDataWriter final : public ChunkedDataWriter {
 public:
  using WriteFunc = std::function<base::Error(const pluginv2::QueryChunkedDataResponse&)>;

  // `write` must not be null.
  chunkedDataWriter(DataFrameFormat format, WriteFunc write);

  // ChunkedDataWriter
  // Sends refId, status and the error's text (when `err` is not null); nothing is checked.
  base::Error WriteError(const base::Context& ctx, std::string_view ref_id, Status status,
                         const base::Error& err) override;
  // Errors: "missing refID identifier", "missing frame identifier" (nothing sent). Sets the
  // frame's RefID, then sends refId, frameId, status 200, the format and the frame: an Arrow IPC
  // file, or with format JSON the frame JSON document (schema and data the first time the key
  // "<refID>-<frameID>" is met, data only afterwards); with any other format no frame bytes. An
  // encoding error is given back and nothing is sent; the key then still counts as unmet, so its
  // next frame carries the schema.
  base::Error WriteFrame(const base::Context& ctx, std::string_view ref_id, std::string_view frame_id,
                         data::Frame& frame) override;

 private:
  runtime::Mutex mu_;
  std::set<std::string, std::less<>> sent_ ORVANE_GUARDED_BY(mu_);       // frame keys whose schema went out
  pluginv2::QueryChunkedDataResponse frame_msg_ ORVANE_GUARDED_BY(mu_);  // the message of every frame
  const DataFrameFormat format_;
  const WriteFunc write_;
};

}  // namespace orvane::backend
