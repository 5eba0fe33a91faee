#include "backend/wire/diagnostics_adapter.h"

#include <string>
#include <utility>

#include "backend/wire/convert_from_protobuf.h"
#include "base/usage_fault.h"
#include "metrics/registry.h"

namespace orvane::backend {

diagnosticsSDKAdapter::diagnosticsSDKAdapter(const metrics::Gatherer* metric_gatherer,
                                             std::shared_ptr<CheckHealthHandler> check_health_handler)
    : metricGatherer(metric_gatherer), checkHealthHandler(std::move(check_health_handler)) {}

base::Result<pluginv2::CheckHealthResponse> diagnosticsSDKAdapter::CheckHealth(const base::Context& ctx,
                                                                               pluginv2::CheckHealthRequest&& req) {
  pluginv2::CheckHealthResponse out;
  if (!checkHealthHandler) {
    out.set_status(pluginv2::CheckHealthResponse::OK);
    return out;
  }
  ORVANE_ASSIGN_OR_RETURN(backend::CheckHealthRequest parsed, ConvertFromProtobuf::CheckHealthRequest(std::move(req)));
  ORVANE_ASSIGN_OR_RETURN(CheckHealthResult result, checkHealthHandler->CheckHealth(ctx, parsed));
  switch (result.Status) {
    case HealthStatus::kUnknown:
      out.set_status(pluginv2::CheckHealthResponse::UNKNOWN);
      break;
    case HealthStatus::kOk:
      out.set_status(pluginv2::CheckHealthResponse::OK);
      break;
    case HealthStatus::kError:
      out.set_status(pluginv2::CheckHealthResponse::ERROR);
      break;
    default:
      base::ThrowUsageFault("unsupported protobuf health status type in sdk");
  }
  out.set_message(std::move(result.Message));
  out.set_jsondetails(std::move(result.JSONDetails));
  return out;
}

base::Result<pluginv2::CollectMetricsResponse> diagnosticsSDKAdapter::CollectMetrics(
    const base::Context&, pluginv2::CollectMetricsRequest&&) {
  if (!metricGatherer) return base::New("metricGatherer cannot be nil");
  std::string text;
  ORVANE_RETURN_IF_ERROR(metricGatherer->GatherText(text));
  pluginv2::CollectMetricsResponse out;
  out.mutable_metrics()->set_prometheus(std::move(text));
  return out;
}

}  // namespace orvane::backend
