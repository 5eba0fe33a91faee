// Prints, in the text format, the process-wide registry after registering and updating families
// shaped like the ones the kit registers (and a few with labels and help texts that need escaping).
// The metrics_promtool test pipes this into `promtool check metrics`, so that an independent parser
// and linter reads what the host would read.
#include <cmath>
#include <cstdio>
#include <string>

#include "metrics/metrics.h"
#include "metrics/registry.h"
#include "metrics/text_format.h"

namespace metrics = orvane::metrics;

int main() {
  auto& registry = metrics::DefaultRegistry();
  auto started = registry.MustRegister(
      metrics::NewCounter({.name = "grpc_server_started_total", .help = "Total number of RPCs started on the server."},
                          {"grpc_type", "grpc_service", "grpc_method"}));
  auto handling = registry.MustRegister(metrics::NewHistogram(
      {.name = "grpc_server_handling_seconds", .help = "Histogram of response latency (seconds)."},
      {"grpc_type", "grpc_service", "grpc_method"}));
  auto active = registry.MustRegister(metrics::NewGauge(
      {.metric_namespace = "plugins", .name = "active_instances", .help = "The number of active plugin instances"}));
  auto sizes = registry.MustRegister(
      metrics::NewHistogram({.metric_namespace = "plugins",
                             .name = "datasource_response_size_bytes",
                             .help = "histogram of external data source response sizes returned to Orvane",
                             .buckets = metrics::ExponentialBuckets(128, 2, 27),
                             .native_histogram_bucket_factor = 1.1,
                             .native_histogram_max_bucket_number = 100},
                            {"datasource_type", "secure_socks_ds_proxy_enabled", "endpoint"}));
  auto odd = registry.MustRegister(metrics::NewGauge({.name = "sample_escaping",
                                                      .help = "Help with a \\ backslash\nand a second line.",
                                                      .const_labels = {{"build", "v1"}}},
                                                     {"path"}));
  auto fractions = registry.MustRegister(metrics::NewCounter({.name = "sample_fraction_total", .help = "Fractions."}));

  started->WithLabelValues({"unary", "pluginv2.Diagnostics", "CheckHealth"}).Inc();
  started->WithLabelValues({"unary", "pluginv2.Data", "QueryData"}).Add(3);
  handling->WithLabelValues({"unary", "pluginv2.Data", "QueryData"}).Observe(0.042);
  handling->WithLabelValues({"unary", "pluginv2.Data", "QueryData"}).Observe(12);
  active->WithLabelValues({}).Inc();
  sizes->WithLabelValues({"quillet", "false", "queryData"}).Observe(1500000);
  odd->WithLabelValues({"C:\\dir \"quoted\"\nnext line"}).Set(NAN);
  odd->WithLabelValues({"Zürich"}).Set(-INFINITY);
  odd->WithLabelValues({""}).Set(1e300);
  fractions->WithLabelValues({}).Add(0.1);

  // What the metrics call sends.
  std::string out;
  if (orvane::base::Error err = registry.GatherText(out)) {
    std::fprintf(stderr, "gather: %s\n", err.Message().c_str());
    return 1;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
