// Handlers with fixed answers for the tests of the wire and serving layers: the health check and
// the data query answer as the sample data source does, so those tests need not link the sample
// plugin.
#pragma once

#include <string_view>

#include "backend/data.h"
#include "backend/diagnostics.h"

namespace orvane::backend::testing {

inline constexpr std::string_view kHealthMessage = "quillet datasource just works but does nothing";
inline constexpr std::string_view kResponseFieldName = "response";
inline constexpr std::string_view kResponseValue = "quillet response";
inline constexpr std::string_view kNoticeText = "quillet query works. but not fully implemented";

class SampleHandlers final : public CheckHealthHandler, public QueryDataHandler {
 public:
  // Always OK with kHealthMessage; the request is not read.
  base::Result<CheckHealthResult> CheckHealth(const base::Context& ctx, const CheckHealthRequest& req) override;

  // Answers every query under its RefID with one frame named after its QueryType: one text field
  // kResponseFieldName of one row, kResponseValue, and one info notice kNoticeText.
  base::Result<QueryDataResponse> QueryData(const base::Context& ctx, const QueryDataRequest& req) override;
};

}  // namespace orvane::backend::testing
