// Health checks and metrics collection: their records and handler interfaces.
//
// The diagnostics adapter converts the host's calls into these records and calls the plugin's
// `CheckHealthHandler` and `CollectMetricsHandler`. Handler objects serve all calls at once and
// must be safe to call concurrently; the records belong to one call.
#pragma once

#include <cstdint>
#include <string>

#include "backend/common.h"
#include "backend/http_headers.h"
#include "base/context.h"
#include "base/result.h"

namespace orvane::backend {

// The outcome of a health check. Only these three values can be sent to the host.
enum class HealthStatus : int32_t {
  kUnknown = 0,
  kOk = 1,
  kError = 2,
};

// "UNKNOWN", "OK" or "ERROR"; the decimal number for any other value ("3", "-1").
std::string String(HealthStatus status);

struct CheckHealthRequest {
  backend::PluginContext PluginContext;
  // Forwarded HTTP headers, flat: "http_" followed by the name (see http_headers.h).
  FlatHeaders Headers;

  // Stores `value` under "http_" + name (name unchanged), replacing that exact key.
  void SetHTTPHeader(std::string_view name, std::string_view value);
  // The forwarded headers under canonical names, one value each.
  HTTPHeader GetHTTPHeaders() const;
  // The value of header `name` (any letter case); empty when there is none.
  std::string GetHTTPHeader(std::string_view name) const;
  // Removes the first entry stored for `name`, with or without the prefix, in any letter case.
  void DeleteHTTPHeader(std::string_view name);
};

struct CheckHealthResult {
  HealthStatus Status = HealthStatus::kUnknown;
  std::string Message;      // shown to the user
  std::string JSONDetails;  // bytes of a JSON document with further details, or empty
};

struct CollectMetricsRequest {
  backend::PluginContext PluginContext;
};

struct CollectMetricsResult {
  std::string PrometheusMetrics;  // the Prometheus text exposition format
};

class CheckHealthHandler {
 public:
  virtual ~CheckHealthHandler() = default;
  virtual base::Result<CheckHealthResult> CheckHealth(const base::Context& ctx, const CheckHealthRequest& req) = 0;
};

class CollectMetricsHandler {
 public:
  virtual ~CollectMetricsHandler() = default;
  virtual base::Result<CollectMetricsResult> CollectMetrics(const base::Context& ctx,
                                                            const CollectMetricsRequest& req) = 0;
};

}  // namespace orvane::backend
