#include "pkg/plugin_host.h"

#include <string>
#include <vector>

#include "data/field.h"
#include "data/frame.h"
#include "data/frame_meta.h"

namespace orvane::pkg {

base::Result<backend::CheckHealthResult> PluginHost::CheckHealth(const base::Context&,
                                                                 const backend::CheckHealthRequest&) {
  return backend::CheckHealthResult{backend::HealthStatus::kOk, std::string(kHealthMessage), {}};
}

base::Result<backend::QueryDataResponse> PluginHost::QueryData(const base::Context&,
                                                               const backend::QueryDataRequest& req) {
  backend::QueryDataResponse resp;
  for (const backend::DataQuery& q : req.Queries) {
    auto frame = data::NewFrame(q.QueryType, data::NewField(std::string(kResponseFieldName), std::nullopt,
                                                            std::vector<std::string>{std::string(kResponseValue)}));
    auto meta = std::make_shared<data::FrameMeta>();
    meta->Notices.push_back(data::Notice{data::NoticeSeverityInfo, std::string(kNoticeText), {}, {}});
    frame->SetMeta(std::move(meta));

    backend::DataResponse answer;
    answer.Frames.push_back(std::move(frame));
    answer.Status = backend::kStatusOK;
    resp.Responses.insert_or_assign(q.RefID, std::move(answer));
  }
  return resp;
}

}  // namespace orvane::pkg
