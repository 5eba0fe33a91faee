// The protocol adapter of the ResourceConversion service: objects turned into another version of
// their schema.
//
// The serving frame makes one `ConversionSDKAdapter` when the plugin gives a conversion handler or
// a query conversion handler (or both), and puts it into the conversion plugin kind:
//
//   auto conversion = std::make_shared<backend::ConversionSDKAdapter>(
//       opts.ConversionHandler ? handler : nullptr, opts.QueryConversionHandler);
//
// The conversion handler is the middleware handler; the query conversion handler is the plugin's
// own, called directly. With a query conversion handler, a request whose objects are all
// data-query requests in JSON ("application/json", exactly) goes to it, one call per object, and
// the answer holds the converted queries of all objects in order; any other request goes to the
// conversion handler. A request that only a missing handler could answer fails with an error.
//
// Thread-safety: the adapter is not changed after it is made; any number of calls run through it
// at once.
#pragma once

#include <memory>
#include <vector>

#include "backend/conversion.h"
#include "backend/data.h"
#include "backend/wire/plugin_kinds.h"
#include "base/result.h"
#include "genproto/pluginv2/backend.pb.h"

namespace orvane::backend {

class ConversionSDKAdapter final : public ConversionServer {
 public:
  // Either handler may be null.
  ConversionSDKAdapter(std::shared_ptr<ConversionHandler> conversion_handler,
                       std::shared_ptr<QueryConversionHandler> query_conversion_handler);

  // ConversionServer
  // The wire answer: UID, result (when present) and every object with its bytes and content type.
  // Errors: the request's conversion error; a handler's error; convertQueryDataRequest's
  // "marshal: %w"; "cannot convert objects without a conversion handler: %w" (with the reason
  // the objects are not data-query requests) when only a query conversion handler exists and the
  // objects are not data-query requests; Unimplemented "not implemented" without any handler.
  base::Result<pluginv2::ConversionResponse> ConvertObjects(const base::Context& ctx,
                                                            pluginv2::ConversionRequest&& req) override;

  const std::shared_ptr<ConversionHandler> conversionHandler;
  const std::shared_ptr<QueryConversionHandler> queryConversionHandler;
};

// The objects of `req` read as data-query requests, in order, each with `req`'s plugin context;
// stops at the first object that is not one: "unsupported content type %s" for a content type
// other than exactly "application/json", "unmarshal: %w" for bytes that do not decode, "not a
// data-query request: no queries list" for an object without a "queries" member that is a list
// ({} and {"a":1} are the general handler's, whose objects would otherwise be lost).
base::Result<std::vector<QueryDataRequest>> parseAsQueryRequest(const ConversionRequest& req);

// Converts each request through `handler`, in order, and gives one object per converted query
// ("application/json", the query's JSON form), with no UID and no result. Errors: the handler's,
// and "marshal: %w" for a query without a JSON form.
base::Result<ConversionResponse> convertQueryDataRequest(const base::Context& ctx, QueryConversionHandler& handler,
                                                         const std::vector<QueryDataRequest>& requests);

// The wire form of a conversion answer.
pluginv2::ConversionResponse ToProtobuf(const ConversionResponse& resp);

}  // namespace orvane::backend
