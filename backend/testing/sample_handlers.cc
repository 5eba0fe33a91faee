#include "backend/testing/sample_handlers.h"

#include <memory>
#include <string>
#include <utility>

#include "data/field.h"
#include "data/frame.h"
#include "data/frame_meta.h"
#include "data/vector.h"

namespace orvane::backend::testing {

base::Result<CheckHealthResult> SampleHandlers::CheckHealth(const base::Context&, const CheckHealthRequest&) {
  return CheckHealthResult{HealthStatus::kOk, std::string(kHealthMessage), {}};
}

base::Result<QueryDataResponse> SampleHandlers::QueryData(const base::Context&, const QueryDataRequest& req) {
  QueryDataResponse resp;
  for (const DataQuery& q : req.Queries) {
    data::ColumnArray<std::string> rows;
    rows.PushBack(std::string(kResponseValue));
    auto frame = data::NewFrame(
        q.QueryType, std::make_unique<data::Field>(std::string(kResponseFieldName), std::nullopt,
                                                   std::make_unique<data::VectorOf<std::string>>(std::move(rows))));
    auto meta = std::make_shared<data::FrameMeta>();
    meta->Notices.push_back(data::Notice{data::NoticeSeverityInfo, std::string(kNoticeText), {}, {}});
    frame->SetMeta(std::move(meta));

    DataResponse answer;
    answer.Frames.push_back(std::move(frame));
    answer.Status = kStatusOK;
    resp.Responses.insert_or_assign(q.RefID, std::move(answer));
  }
  return resp;
}

}  // namespace orvane::backend::testing
