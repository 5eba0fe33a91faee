// The protocol adapter of the Diagnostics service: health checks through the kit's handler chain,
// and the metrics call answered from a Prometheus gatherer.
//
// The serving frame always makes one, over the process-wide registry and, when the plugin checks
// its health, the middleware handler:
//
//   auto diag = std::make_shared<backend::diagnosticsSDKAdapter>(&metrics::DefaultRegistry(), handler);
//
// Thread-safety: the adapter is not changed after it is made; any number of calls run through it
// at once.
#pragma once

#include <memory>

#include "backend/diagnostics.h"
#include "backend/wire/plugin_kinds.h"
#include "genproto/pluginv2/backend.pb.h"
#include "metrics/registry.h"

namespace orvane::backend {

class diagnosticsSDKAdapter final : public DiagnosticsServer {
 public:
  // `metric_gatherer` is not owned and must outlive the adapter (the default registry lives for
  // the whole process); null answers every metrics call with an error. `check_health_handler`
  // may be null.
  diagnosticsSDKAdapter(const metrics::Gatherer* metric_gatherer,
                        std::shared_ptr<CheckHealthHandler> check_health_handler);

  // DiagnosticsServer
  // Without a handler: status OK and nothing else. Else the handler's result (status, message,
  // JSON details) or its error unchanged; the request's conversion error. A result status other
  // than UNKNOWN, OK and ERROR cannot be sent: it is a usage fault ("unsupported protobuf health
  // status type in sdk"), which the call's recovery turns into status Unknown.
  base::Result<pluginv2::CheckHealthResponse> CheckHealth(const base::Context& ctx,
                                                          pluginv2::CheckHealthRequest&& req) override;
  // Every family that the gatherer gives, in its order, in the Prometheus text format. The request
  // is not read. Errors: the gatherer's (families gathered with it are dropped) and the writer's.
  base::Result<pluginv2::CollectMetricsResponse> CollectMetrics(const base::Context& ctx,
                                                                pluginv2::CollectMetricsRequest&& req) override;

  const metrics::Gatherer* const metricGatherer;
  const std::shared_ptr<CheckHealthHandler> checkHealthHandler;
};

}  // namespace orvane::backend
