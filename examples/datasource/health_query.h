// The example data source's health check and data queries: an HTTP data source.
//
// The data source's back end is an HTTP server at the instance's URL (the settings' `URL`, or
// "url" in the JSON settings). Each data source gets one HTTP client, made from its settings and
// the host's configuration (time-outs, basic auth, TLS, headers and, when the data source enables
// it, the secure SOCKS proxy), kept by the kit's instance manager and renewed when the host
// changes the settings or its configuration.
//
//   - CheckHealth GETs the URL: OK "backend answered HTTP <code>", or ERROR
//     "backend unreachable: <error>".
//   - QueryData GETs URL + "/query?refId=" + the query's RefID (percent-encoded) for each query and
//     turns the JSON array of numbers it answers into a time series (SeriesFrame). A
//     back-end failure (no answer, a status outside 2xx, a body that is not such an array) becomes
//     that query's error with source "downstream".
//
// Kept apart from the other handlers on purpose: this is the part a real data source replaces
// with calls to its back end, while the resource, stream, admission and conversion handlers show
// the kit's other calls and stay as they are.
//
// Any number of calls may run at once.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "backend/data.h"
#include "backend/diagnostics.h"
#include "backend/instancemgmt/instance_manager.h"
#include "data/frame.h"

namespace orvane::examples::datasource {

class HealthAndQueries final : public backend::CheckHealthHandler, public backend::QueryDataHandler {
 public:
  HealthAndQueries();

  base::Result<backend::CheckHealthResult> CheckHealth(const base::Context& ctx,
                                                       const backend::CheckHealthRequest& req) override;

  base::Result<backend::QueryDataResponse> QueryData(const base::Context& ctx,
                                                     const backend::QueryDataRequest& req) override;

 private:
  std::unique_ptr<backend::instancemgmt::InstanceManager> instances_;
};

// The answer frame of one query: a time field "time" beside the float64 field "value" holding
// `values`. The points are spread over the query's time range: the first at its start, then one
// every step, the step being the range divided by the gaps between the points, rounded down to
// a whole number of the query's intervals; when the range is too short for one interval per
// gap, the step is the plain quotient (at least 1 ms), so no point falls outside the range.
std::shared_ptr<data::Frame> SeriesFrame(const backend::DataQuery& query, const std::vector<double>& values);

// The numbers of a JSON array, or an error naming what is wrong.
base::Result<std::vector<double>> ParseNumberArray(std::string_view body);

}  // namespace orvane::examples::datasource
