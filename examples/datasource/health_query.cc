#include "examples/datasource/health_query.h"

#include <string>

#include "data/frame.h"

namespace orvane::examples::datasource {

base::Result<backend::CheckHealthResult> HealthAndQueries::CheckHealth(const base::Context&,
                                                                       const backend::CheckHealthRequest&) {
  return backend::CheckHealthResult{backend::HealthStatus::kOk, std::string(kHealthMessage), {}};
}

base::Result<backend::QueryDataResponse> HealthAndQueries::QueryData(const base::Context&,
                                                                     const backend::QueryDataRequest& req) {
  backend::QueryDataResponse resp;
  for (const backend::DataQuery& q : req.Queries) {
    backend::DataResponse answer;
    answer.Frames.push_back(data::NewFrame(q.QueryType));
    resp.Responses.insert_or_assign(q.RefID, std::move(answer));
  }
  return resp;
}

}  // namespace orvane::examples::datasource
