// The example data source's handlers for every call besides health checks and data queries:
// resource calls, live streams, chunked queries, admission and object conversion. Each answers in
// a fixed, documented way (see README.md), so that the host tool and the tests can rely on it and
// a plugin author can see every sender and writer of the kit in use.
//
// One object serves all calls; it keeps no state beyond its routes, made at construction, so any
// number of calls may run at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "backend/admission.h"
#include "backend/chunked.h"
#include "backend/conversion.h"
#include "backend/resource.h"
#include "backend/resource/router.h"
#include "backend/stream.h"
#include "base/result.h"

namespace orvane::examples::datasource {

// Upper bounds of what a caller may ask for, so that a request cannot make the plugin work
// without end.
inline constexpr int64_t kMaxCount = 100000;          // RunStream "count/N"
inline constexpr int64_t kMaxChunkFrames = 10000;     // QueryChunkedData "frames"
inline constexpr int64_t kMaxChunkRows = 1000000;     // QueryChunkedData "rows"
inline constexpr int64_t kMaxChunkValues = 10000000;  // QueryChunkedData "frames" times "rows"

class ExampleHandlers final : public backend::CallResourceHandler,
                              public backend::StreamHandler,
                              public backend::QueryChunkedDataHandler,
                              public backend::AdmissionHandler,
                              public backend::ConversionHandler,
                              public backend::QueryConversionHandler {
 public:
  ExampleHandlers();

  // Routed by path (any method): "echo": one 200 answer with the request as JSON; "parts": three
  // answers "1", "2", "3"; anything else: 404 "not found".
  base::Error CallResource(const base::Context& ctx, const backend::CallResourceRequest& req,
                           backend::CallResourceResponseSender& sender) override;

  // "ok": OK with the initial data {"hello":"world"}; "denied": PERMISSION_DENIED; else NOT_FOUND.
  base::Result<backend::SubscribeStreamResponse> SubscribeStream(const base::Context& ctx,
                                                                 const backend::SubscribeStreamRequest& req) override;
  // "ok": OK, the request's data sent back; anything else: PERMISSION_DENIED.
  base::Result<backend::PublishStreamResponse> PublishStream(const base::Context& ctx,
                                                             const backend::PublishStreamRequest& req) override;
  // "count/N": N frames "count" with the int64 field "n" = 0, 1, ... (schema in the first only);
  // "ticker": {"tick":i} every 10 ms until the host cancels; "fail": the error "stream failed";
  // "throw": a usage fault. Other paths: "stream not found: PATH".
  base::Error RunStream(const base::Context& ctx, const backend::RunStreamRequest& req,
                        backend::StreamSender& sender) override;

  // Per query, its model {"frames":K,"rows":R} (defaults 2 and 3): K frames "f0".."fK-1" holding
  // the int64 field "n" = 0..R-1; {"fail":true}: one error of status 400, "bad query". A model
  // that cannot be read is answered with status 400 and the reason.
  base::Error QueryChunkedData(const base::Context& ctx, const backend::QueryChunkedDataRequest& req,
                               backend::ChunkedDataWriter& writer) override;

  // Allowed when the object is a JSON object with a non-empty string "name"; else not allowed,
  // Failure "name is required" (reason "Invalid", code 400).
  base::Result<backend::ValidationResponse> ValidateAdmission(const base::Context& ctx,
                                                              const backend::AdmissionRequest& req) override;
  // Allowed, the object with "mutated": true added (members in ascending key order); an object
  // that is not a JSON object is not allowed (code 400).
  base::Result<backend::MutationResponse> MutateAdmission(const base::Context& ctx,
                                                          const backend::AdmissionRequest& req) override;

  // Every object unchanged, under the request's UID.
  base::Result<backend::ConversionResponse> ConvertObjects(const base::Context& ctx,
                                                           const backend::ConversionRequest& req) override;
  // Each query back with "converted": true added to its model.
  base::Result<backend::QueryConversionResponse> ConvertQueryDataRequest(const base::Context& ctx,
                                                                         const backend::QueryDataRequest& req) override;

 private:
  backend::resource::Router resources_;
};

// The JSON object `object` with the member `key` set to the JSON value `value`, every member
// written in ascending byte order of its name (a repeated name keeps its last value; values are
// copied byte for byte). Empty input counts as {}. Fails with "not a JSON object" or the reader's
// error.
base::Result<std::string> WithMember(std::string_view object, std::string_view key, std::string_view value);

// The N of a RunStream path "count/N": a whole number from 0 to kMaxCount, else an error.
base::Result<int64_t> ParseCount(std::string_view path);

}  // namespace orvane::examples::datasource
