// Data queries: the request and answer records of a query call and the `QueryDataHandler`
// interface that a data source implements.
//
// The data adapter converts the host's query into a `QueryDataRequest`, the handler answers every
// query under its `RefID` in a `QueryDataResponse`, and the adapter converts that back (writing the
// key into frames without a RefID, so the handler must not share a frame between calls). Handler
// objects serve all calls at once and must be safe to call concurrently.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common.h"
#include "backend/error_source.h"
#include "backend/http_headers.h"
#include "backend/status.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "data/frame.h"
#include "json/raw_message.h"
#include "json/typed.h"

namespace orvane::json {
class Writer;
}  // namespace orvane::json

namespace orvane::backend {

// The time span of a query.
struct TimeRange {
  base::Time From;
  base::Time To;

  // To minus From; negative when To lies before From.
  base::Duration Duration() const { return To.Sub(From); }

  friend bool operator==(const TimeRange&, const TimeRange&) = default;
};

struct DataQuery {
  std::string RefID;      // the key of its answer in QueryDataResponse
  std::string QueryType;  // chosen by the query editor; no meaning to the kit
  int64_t MaxDataPoints = 0;
  base::Duration Interval{0};  // suggested interval between points (whole milliseconds)
  backend::TimeRange TimeRange;
  json::RawMessage JSON;  // the whole query model as the host sent it

  // The query model as a described struct (json/typed.h); an empty model decodes as {}.
  template <class T>
  base::Result<T> DecodeModel() const {
    return json::Decode<T>(JSON.empty() ? std::string_view("{}") : JSON.view());
  }

  friend bool operator==(const DataQuery&, const DataQuery&) = default;
};

// How frames travel back to the host. Any other value makes the response conversion fail.
enum class DataFrameFormat : int32_t {
  kArrow = 0,  // "ARROW", the default
  kJSON = 1,   // "JSON"
};

struct QueryDataRequest {
  backend::PluginContext PluginContext;
  // Forwarded HTTP headers, flat: "http_" followed by the name (see http_headers.h).
  FlatHeaders Headers;
  std::vector<DataQuery> Queries;  // in the host's order
  DataFrameFormat Format = DataFrameFormat::kArrow;

  // Stores `value` under "http_" + name (name unchanged), replacing that exact key.
  void SetHTTPHeader(std::string_view name, std::string_view value);
  // The forwarded headers under canonical names, one value each.
  HTTPHeader GetHTTPHeaders() const;
  // The value of header `name` (any letter case); empty when there is none.
  std::string GetHTTPHeader(std::string_view name) const;
  // Removes the first entry stored for `name`, with or without the prefix, in any letter case.
  void DeleteHTTPHeader(std::string_view name);
};

// The answer to one query.
struct DataResponse {
  data::Frames Frames;  // in order
  // Keeps an empty Frames list present: the JSON form then writes "frames":[] and the answer does
  // not count as empty. A list that holds a frame is present anyway, so handlers that append
  // frames need not touch it; reading "frames":[...] sets it.
  bool FramesPresent = false;
  base::Error Error;  // the query's failure; null on success
  // HTTP-like status; 0 when unset. See EffectiveStatus for what the host is sent.
  backend::Status Status;
  backend::Source ErrorSource;  // "plugin", "downstream" or empty (unset)

  // The status sent to the host: Status when valid; else, with an Error, the status derived from
  // it; else 200 when Status is 0; nullopt (no status) for an invalid Status without an Error.
  std::optional<backend::Status> EffectiveStatus() const { return backend::EffectiveStatus(Status, Error); }

  // Whether the answer has a frames list, empty or not (see FramesPresent).
  bool HasFramesList() const { return FramesPresent || !Frames.empty(); }

  // The JSON form and a deep copy made through it (see backend/json.h). MarshalJSON gives the
  // bytes with the error of the first frame that cannot be written, and then the bytes before it.
  base::ValueWithError<std::string> MarshalJSON() const;
  base::Error UnmarshalJSON(std::string_view data);
  DataResponse DeepCopy() const;
};

// One-line answers for a failed query. ErrorResponse leaves the source unset, ErrorResponseWithSource
// sets it, and DownstreamErrorResponse is the common failure of the data source's back end: the
// status derived from the error (a timeout gives 504, a refused connection 502, ...) and the
// source "downstream". A null error is a usage fault.
DataResponse ErrorResponse(backend::Status status, base::Error error);
DataResponse ErrorResponseWithSource(backend::Status status, base::Error error, backend::Source source);
DataResponse DownstreamErrorResponse(base::Error error);

// Answers by RefID.
using Responses = std::map<std::string, DataResponse>;

struct QueryDataResponse {
  backend::Responses Responses;                      // JSON member "results"
  DataFrameFormat Format = DataFrameFormat::kArrow;  // never part of the JSON form
  // Keeps an empty Responses map present, as FramesPresent does for frames: the response then does
  // not count as empty. A map that holds an answer is present anyway; reading "results" sets it.
  bool ResponsesPresent = false;

  // Whether the response has a map of answers, empty or not (see ResponsesPresent).
  bool HasResponses() const { return ResponsesPresent || !Responses.empty(); }

  // The JSON form {"results":{...}} and a deep copy made through it (see backend/json.h).
  // MarshalJSON gives the bytes with the error of the first frame that cannot be written, and then
  // the bytes before it.
  base::ValueWithError<std::string> MarshalJSON() const;
  base::Error UnmarshalJSON(std::string_view data);
  QueryDataResponse DeepCopy() const;
  void DeepCopyInto(QueryDataResponse& out) const;
};

// The JSON forms above for the kit's writer of any value, so that json::WriteAny writes a response
// held in a base::Any, alone or inside another value. False when a frame cannot be written; the
// writer is then left as it was.
bool WriteJSONValue(json::Writer& w, const DataResponse& response);
bool WriteJSONValue(json::Writer& w, const QueryDataResponse& response);

class QueryDataHandler {
 public:
  virtual ~QueryDataHandler() = default;
  virtual base::Result<QueryDataResponse> QueryData(const base::Context& ctx, const QueryDataRequest& req) = 0;
};

}  // namespace orvane::backend
