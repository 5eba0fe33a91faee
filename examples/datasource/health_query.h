// The example data source's health check and data queries.
//
// Kept apart from the other handlers on purpose: this is the part a real data source replaces
// with calls to its back end, while the resource, stream, admission and conversion handlers show
// the kit's other calls and stay as they are.
//
// Stateless, so any number of calls may run at once.
#pragma once

#include <string_view>

#include "backend/data.h"
#include "backend/diagnostics.h"

namespace orvane::examples::datasource {

inline constexpr std::string_view kHealthMessage = "example data source is running";

class HealthAndQueries final : public backend::CheckHealthHandler, public backend::QueryDataHandler {
 public:
  // Always OK with kHealthMessage.
  base::Result<backend::CheckHealthResult> CheckHealth(const base::Context& ctx,
                                                       const backend::CheckHealthRequest& req) override;

  // One empty frame per query, named after the query's type, under the query's RefID.
  base::Result<backend::QueryDataResponse> QueryData(const base::Context& ctx,
                                                     const backend::QueryDataRequest& req) override;
};

}  // namespace orvane::examples::datasource
