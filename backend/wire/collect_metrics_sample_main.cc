// Prints the answer of the metrics call, as the host receives it: the diagnostics adapter over the
// process-wide registry, after registering and updating families shaped like those of the serving
// frame and the instance manager. The backend_wire_promtool test pipes it into
// `promtool check metrics`, an independent parser and linter of the text format.
#include <cstdio>

#include "backend/wire/diagnostics_adapter.h"
#include "metrics/metrics.h"
#include "metrics/registry.h"

namespace backend = orvane::backend;
namespace metrics = orvane::metrics;

int main() {
  auto& registry = metrics::DefaultRegistry();
  auto handled = registry.MustRegister(
      metrics::NewCounter({.name = "grpc_server_handled_total",
                           .help = "Total number of RPCs completed on the server, regardless of success or failure."},
                          {"grpc_type", "grpc_service", "grpc_method", "grpc_code"}));
  auto seconds = registry.MustRegister(metrics::NewHistogram(
      {.name = "grpc_server_handling_seconds",
       .help = "Histogram of response latency (seconds) of gRPC that had been application-level handled by the "
               "server.",
       .buckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}},
      {"grpc_type", "grpc_service", "grpc_method"}));
  auto active = registry.MustRegister(metrics::NewGauge(
      {.metric_namespace = "plugins", .name = "active_instances", .help = "The number of active plugin instances"}));
  handled->WithLabelValues({"unary", "pluginv2.Data", "QueryData", "OK"}).Add(2);
  handled->WithLabelValues({"unary", "pluginv2.Diagnostics", "CheckHealth", "Unknown"}).Inc();
  seconds->WithLabelValues({"unary", "pluginv2.Data", "QueryData"}).Observe(0.003);
  seconds->WithLabelValues({"unary", "pluginv2.Data", "QueryData"}).Observe(0.2);
  active->WithLabelValues({}).Set(1);

  backend::diagnosticsSDKAdapter adapter(&registry, nullptr);
  auto resp = adapter.CollectMetrics(orvane::base::Context(), {});
  if (!resp.ok()) {
    std::fprintf(stderr, "CollectMetrics: %s\n", resp.error().Message().c_str());
    return 1;
  }
  const std::string& text = resp->metrics().prometheus();
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
}
