#include "backend/wire/conversion_adapter.h"

#include <string>
#include <utility>

#include "backend/wire/admission_adapter.h"
#include "backend/wire/convert_from_protobuf.h"
#include "backend/handler_middleware.h"
#include "backend/request_json.h"
#include "json/any.h"
#include "json/reader.h"
#include "json/writer.h"

namespace orvane::backend {

namespace {

constexpr std::string_view kJSONContentType = "application/json";

// The JSON form of one converted query: a DataQuery record in its standard form, anything else
// through WriteAny.
base::Result<std::string> QueryJSON(const base::Any& query) {
  std::string out;
  json::Writer w(out);
  if (const DataQuery* q = query.Get<DataQuery>()) {
    ORVANE_RETURN_IF_ERROR(WriteJSON(w, *q));
    return out;
  }
  if (!json::WriteAny(w, query)) {
    return base::Errorf("value of type %s has no JSON form", query.TypeName().c_str());
  }
  return out;
}

// Whether `raw` is a JSON object whose "queries" member (any letter case; the last one when
// repeated) is a list: only such an object is a data-query request. Any other object, {} and
// {"a":1} included, belongs to the general conversion handler.
bool HasQueriesList(std::string_view raw) {
  json::Reader r(raw);
  if (r.Peek() != json::Kind::kObject || !r.ReadObjectStart()) return false;
  bool list = false;
  std::string_view key;
  while (r.NextMember(key)) {
    if (json::Reader::MatchKey(key, "queries", true)) list = r.Peek() == json::Kind::kArray;
    if (!r.Skip()) return false;
  }
  return r.ok() && list;
}

}  // namespace

ConversionSDKAdapter::ConversionSDKAdapter(std::shared_ptr<ConversionHandler> conversion_handler,
                                           std::shared_ptr<QueryConversionHandler> query_conversion_handler)
    : conversionHandler(std::move(conversion_handler)), queryConversionHandler(std::move(query_conversion_handler)) {}

base::Result<std::vector<QueryDataRequest>> parseAsQueryRequest(const ConversionRequest& req) {
  std::vector<QueryDataRequest> out;
  out.reserve(req.Objects.size());
  for (const RawObject& obj : req.Objects) {
    if (obj.ContentType != kJSONContentType) {
      return base::Errorf("unsupported content type %s", obj.ContentType.c_str());
    }
    QueryDataRequest& q = out.emplace_back();
    if (base::Error err = UnmarshalJSON(q, obj.Raw)) return base::Wrap(err, "unmarshal");
    if (!HasQueriesList(obj.Raw)) return base::New("not a data-query request: no queries list");
    q.PluginContext = req.PluginContext;
  }
  return out;
}

base::Result<ConversionResponse> convertQueryDataRequest(const base::Context& ctx, QueryConversionHandler& handler,
                                                         const std::vector<QueryDataRequest>& requests) {
  std::vector<base::Any> queries;
  for (const QueryDataRequest& r : requests) {
    ORVANE_ASSIGN_OR_RETURN(QueryConversionResponse converted, handler.ConvertQueryDataRequest(ctx, r));
    for (base::Any& q : converted.Queries) queries.push_back(std::move(q));
  }
  ConversionResponse resp;
  resp.Objects.reserve(queries.size());
  for (const base::Any& q : queries) {
    base::Result<std::string> raw = QueryJSON(q);
    if (!raw.ok()) return base::Wrap(raw.error(), "marshal");
    resp.Objects.push_back(RawObject{std::move(*raw), std::string(kJSONContentType)});
  }
  return resp;
}

pluginv2::ConversionResponse ToProtobuf(const ConversionResponse& resp) {
  pluginv2::ConversionResponse out;
  out.set_uid(resp.UID);
  if (resp.Result) *out.mutable_result() = ToProtobuf(*resp.Result);
  for (const RawObject& obj : resp.Objects) {
    pluginv2::RawObject* o = out.add_objects();
    o->set_raw(obj.Raw);
    o->set_content_type(obj.ContentType);
  }
  return out;
}

base::Result<pluginv2::ConversionResponse> ConversionSDKAdapter::ConvertObjects(const base::Context& ctx,
                                                                                pluginv2::ConversionRequest&& req) {
  if (!conversionHandler && !queryConversionHandler) return NotImplementedError();
  ORVANE_ASSIGN_OR_RETURN(backend::ConversionRequest parsed, ConvertFromProtobuf::ConversionRequest(std::move(req)));
  auto convert = [&]() -> base::Result<ConversionResponse> {
    if (!queryConversionHandler) return conversionHandler->ConvertObjects(ctx, parsed);
    base::Result<std::vector<QueryDataRequest>> requests = parseAsQueryRequest(parsed);
    if (requests.ok()) return convertQueryDataRequest(ctx, *queryConversionHandler, *requests);
    // Not data-query requests: the general handler's business.
    if (conversionHandler) return conversionHandler->ConvertObjects(ctx, parsed);
    return base::Wrap(requests.error(), "cannot convert objects without a conversion handler");
  };
  ORVANE_ASSIGN_OR_RETURN(ConversionResponse resp, convert());
  return ToProtobuf(resp);
}

}  // namespace orvane::backend
