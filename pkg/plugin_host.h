// The quillet sample data source: the handler object that answers the host's health checks and
// data queries.
//
// The entry makes one `PluginHost` at start, puts the instance manager into `IM` and hands the
// object to the serving frame as both the health-check and the data-query handler. The handlers
// keep no state and only read the object, so any number of calls may run at once.
#pragma once

#include <memory>

#include "backend/data.h"
#include "backend/diagnostics.h"

namespace orvane::backend::instancemgmt {
class InstanceManager;
}  // namespace orvane::backend::instancemgmt

namespace orvane::pkg {

inline constexpr std::string_view kHealthMessage = "quillet datasource just works but does nothing";
inline constexpr std::string_view kResponseFieldName = "response";
inline constexpr std::string_view kResponseValue = "quillet response";
inline constexpr std::string_view kNoticeText = "quillet query works. but not fully implemented";

class PluginHost final : public backend::CheckHealthHandler, public backend::QueryDataHandler {
 public:
  // The data source's instance manager; neither handler reads it.
  std::shared_ptr<backend::instancemgmt::InstanceManager> IM;

  // Always OK with the fixed message; the request is not read.
  base::Result<backend::CheckHealthResult> CheckHealth(const base::Context& ctx,
                                                       const backend::CheckHealthRequest& req) override;

  // Answers every query, under its RefID (a later query replaces an earlier one with the same
  // RefID), with one frame named after its QueryType holding a single text field "response" of one
  // row, "quillet response", and one info notice. Never fails.
  base::Result<backend::QueryDataResponse> QueryData(const base::Context& ctx,
                                                     const backend::QueryDataRequest& req) override;
};

}  // namespace orvane::pkg
