// The JSON form of query answers: QueryDataResponse as {"results":{"<refId>":<DataResponse>,...}}
// and DataResponse as {"error":..,"errorSource":..,"status":..,"frames":[<frame documents>]}, with
// their reading and the deep copies made by writing and reading back.
//
//   QueryDataResponse resp;
//   resp.Responses["A"].Frames.push_back(frame);
//   base::Result<std::string> doc = MarshalJSON(resp);
//   // {"results":{"A":{"status":200,"frames":[{"schema":{...},"data":{...}}]}}}
//
// Offered to plugins and to anything that exchanges query results as JSON; nothing on the gRPC
// path uses it (answers travel as protocol messages with Arrow frames). Frames are written and
// read as frame JSON documents (data/frame_json.h). Strings are JSON strings with "<", ">" and "&"
// escaped. Members are read by exact name; the first unexpected member, duplicate "results" or
// unreadable frame stops the reading with the reader's positional error, and what was read before
// stays in the target.
//
// Pure functions over caller-owned values: reentrant; a response must not change while it is
// written or copied.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "backend/data.h"
#include "base/any.h"
#include "base/error.h"
#include "base/result.h"

namespace orvane::json {
class Reader;
class Writer;
}  // namespace orvane::json

namespace orvane::backend {

// --- Writing ----------------------------------------------------------------------------------

// Writes the JSON form as the next value of `w` (strings escaped whatever the writer's mode,
// which is put back). Fails only with the error of a frame that cannot be written (Frame JSON:
// "frame has different field lengths, ...", "unsupported value: NaN", ...); the writer then holds
// what was written before that frame, so a caller that goes on must restore it.
//
// "error" and "errorSource" are written when Error is not null (the source as stored, "" when
// unset); "status" when the answer has an effective status (EffectiveStatus); "frames" when the
// answer has a frames list (HasFramesList: "frames":[] for a present empty one), a null entry as
// null.
base::Error WriteJSON(json::Writer& w, const DataResponse& response);
// {"results":{...}} with the answers in ascending byte order of their keys; Format is not written.
base::Error WriteJSON(json::Writer& w, const QueryDataResponse& response);

// The JSON form as bytes and the error of the first frame that cannot be written (null when all
// could be): on an error, the bytes written before that frame.
base::ValueWithError<std::string> MarshalJSON(const DataResponse& response);
base::ValueWithError<std::string> MarshalJSON(const QueryDataResponse& response);

// Appends the JSON form to `out`. On error `out` keeps the bytes written before the failing frame.
base::Error AppendJSON(std::string& out, const DataResponse& response);
base::Error AppendJSON(std::string& out, const QueryDataResponse& response);

// --- Reading ----------------------------------------------------------------------------------

// Reads the next value of `r` into `response` (null leaves it as it is): "error" (a string; the
// Error becomes a plain error with that message), "errorSource", "status" (a 32-bit integer) and
// "frames" (an array of frame documents, which marks the list present even when empty, or null;
// frames are appended), each null-tolerant. Any
// other member fails with "bind l2: unexpected field: <name>, error found in ...". False on
// failure (`r` holds the error).
bool ReadJSON(json::Reader& r, DataResponse& response);
// Reads {"results":{...}} into `response` (null leaves it as it is). "results" replaces the
// Responses map with the answers read (a later answer under the same key replaces an earlier one);
// a second "results" fails with "read results: already found results, ...", another member with
// "bind l1: unexpected field: <name>, ...". Format is not read.
bool ReadJSON(json::Reader& r, QueryDataResponse& response);

// Reads one whole JSON text (nothing but whitespace may follow) as ReadJSON does.
base::Error UnmarshalJSON(DataResponse& response, std::string_view data);
base::Error UnmarshalJSON(QueryDataResponse& response, std::string_view data);

// --- Copies and emptiness ---------------------------------------------------------------------

// A copy made by writing `response` to JSON and reading it back: the error becomes a plain error
// with the same message (its chain is lost), the status becomes the effective status, the error
// source is kept only with an error, and the frames are rebuilt from their documents. A response
// that cannot be written gives an empty copy.
DataResponse DeepCopy(const DataResponse& response);
// A new response filled by DeepCopyInto; its Format is the default.
QueryDataResponse DeepCopy(const QueryDataResponse& response);
// Replaces out's answers with the deep copies of in's (out's Format stays).
void DeepCopyInto(const QueryDataResponse& in, QueryDataResponse& out);

// Emptiness for containers that leave out empty members: no frames list (not even an empty one)
// and no error; no map of answers (not even an empty present one, see ResponsesPresent).
bool IsEmpty(const DataResponse& response);
bool IsEmpty(const QueryDataResponse& response);

// Shared responses held in a base::Any, written by json::WriteAny in their JSON form without a copy
// of the response: base::Any(DataResponseJSON{std::make_shared<DataResponse>(r)}). (A response
// held by value, base::Any(r), is written the same way; see WriteJSONValue in backend/data.h.) A
// null pointer is written as null; WriteAny gives false when a frame cannot be written.
struct DataResponseJSON final : base::JsonMarshaler {
  explicit DataResponseJSON(std::shared_ptr<const DataResponse> r) : response(std::move(r)) {}
  bool MarshalJSON(json::Writer& w) const override;
  std::shared_ptr<const DataResponse> response;
};
struct QueryDataResponseJSON final : base::JsonMarshaler {
  explicit QueryDataResponseJSON(std::shared_ptr<const QueryDataResponse> r) : response(std::move(r)) {}
  bool MarshalJSON(json::Writer& w) const override;
  std::shared_ptr<const QueryDataResponse> response;
};

}  // namespace orvane::backend
