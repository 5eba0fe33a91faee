// The response conversion of data answers: a `QueryDataResponse` record turned into the wire
// answer, with every frame encoded for the host.
//
//   base::Result<pluginv2::QueryDataResponse> wire =
//       backend::ConvertToProtobuf::QueryDataResponse(req.Format, resp);
//
// Each frame is written once, straight into the bytes that the wire message keeps: an Arrow IPC
// file (format Arrow) or a frame JSON document (format JSON).
//
// Thread-safe for distinct records. The conversion writes the answer's key into the RefID of
// frames that have none, so the same frame object must not be in two answers converted at once.
#pragma once

#include "backend/data.h"
#include "base/result.h"
#include "genproto/pluginv2/backend.pb.h"

namespace orvane::backend {

struct ConvertToProtobuf {
  // The wire answer for `resp`, answering a request that asked for `format`. For each entry
  // (key K, answer D): frames without a RefID get K (the caller's frames change); the frames are
  // encoded in order by `format`; `error` is D's error text when it has one; `status` is D's
  // effective status (see EffectiveStatus; not written when there is none); `errorSource` is D's
  // source text; `format` is `format`. Errors, which fail the whole conversion (no partial answer):
  // "frame can not be nil", "unsupported data frame format" (any format but Arrow and JSON, when
  // there is at least one entry), and the encoder's error for a frame that cannot be encoded.
  static base::Result<pluginv2::QueryDataResponse> QueryDataResponse(DataFrameFormat format,
                                                                     backend::QueryDataResponse& resp);
  // The same into `out`, which must be empty; it may live on an arena, where the answer's map
  // entries and frame list then go too. On an error `out` holds what was converted before it.
  static base::Error QueryDataResponse(DataFrameFormat format, backend::QueryDataResponse& resp,
                                       pluginv2::QueryDataResponse& out);
};

}  // namespace orvane::backend
