/*
 * Builds the answers to health checks and queries from constants; of a query, only QueryType and
 * RefID reach the output. Each frame is put together from the inside out (column, field, frame,
 * metadata) and then moved into the response.
 */
#include "pkg/plugin_host.h"

#include <memory>
#include <string>
#include <utility>

#include "data/field.h"
#include "data/frame.h"
#include "data/frame_meta.h"
#include "data/vector.h"

namespace orvane::pkg {

base::Result<backend::CheckHealthResult> PluginHost::CheckHealth(const base::Context&,
                                                                 const backend::CheckHealthRequest&) {
  return backend::CheckHealthResult{backend::HealthStatus::kOk, std::string(kHealthMessage), {}};
}

base::Result<backend::QueryDataResponse> PluginHost::QueryData(const base::Context&,
                                                               const backend::QueryDataRequest& req) {
  backend::QueryDataResponse resp;
  // Without queries the loop is skipped and the result is a successful, empty response.
  for (const backend::DataQuery& q : req.Queries) {
    // The field's one row is made in its column: no list to copy it from (NewField copies).
    data::ColumnArray<std::string> rows;
    rows.Reserve(1);
    rows.PushBack(std::string(kResponseValue));
    auto frame = data::NewFrame(
        q.QueryType, std::make_unique<data::Field>(std::string(kResponseFieldName), std::nullopt,
                                                   std::make_unique<data::VectorOf<std::string>>(std::move(rows))));
    auto meta = std::make_shared<data::FrameMeta>();
    meta->Notices.push_back(data::Notice{data::NoticeSeverityInfo, std::string(kNoticeText), {}, {}});
    frame->SetMeta(std::move(meta));

    backend::DataResponse answer;
    answer.Frames.push_back(std::move(frame));
    answer.Status = backend::kStatusOK;
    // Plain insert would keep the first of two equal keys; with "A" sent as "first" and then
    // "second", this keeps "second".
    resp.Responses.insert_or_assign(q.RefID, std::move(answer));
  }
  return resp;
}

}  // namespace orvane::pkg
