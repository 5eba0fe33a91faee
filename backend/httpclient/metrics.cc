#include "backend/httpclient/metrics.h"

#include "base/no_destructor.h"
#include "metrics/registry.h"

namespace orvane::backend::httpclient {

const OutgoingRequestMetrics& DatasourceRequestMetrics() {
  // A function-local static is initialized once even when threads race for the first call, so the
  // families are registered a single time.
  static const base::NoDestructor<OutgoingRequestMetrics> families([] {
    metrics::Registry& r = metrics::DefaultRegistry();
    // The order here is the order in which callers pass label values to WithLabelValues.
    const std::vector<std::string> five = {"datasource_type", "code", "method", "secure_socks_ds_proxy_enabled",
                                           "endpoint"};
    const std::vector<std::string> three = {"datasource_type", "secure_socks_ds_proxy_enabled", "endpoint"};
    auto& total =
        *r.MustRegister(metrics::NewCounter({.metric_namespace = "plugins",
                                             .name = "datasource_request_total",
                                             .help = "A counter for outgoing requests for an external data source"},
                                            five));
    auto& duration = *r.MustRegister(metrics::NewHistogram(
        {.metric_namespace = "plugins",
         .name = "datasource_request_duration_seconds",
         .help = "histogram of durations of outgoing external data source requests sent from Orvane",
         .buckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 25, 50, 100}},
        five));
    // The bounds double from 128 bytes over 27 buckets, up to 128 * 2^26 = 8589934592 bytes (8
    // GiB). An answer of 1024 bytes falls on the fourth bound.
    auto& size_bytes = *r.MustRegister(
        metrics::NewHistogram({.metric_namespace = "plugins",
                               .name = "datasource_response_size_bytes",
                               .help = "histogram of external data source response sizes returned to Orvane",
                               .buckets = metrics::ExponentialBuckets(128, 2, 27),
                               .native_histogram_bucket_factor = 1.1,
                               .native_histogram_max_bucket_number = 100,
                               .native_histogram_min_reset_duration = std::chrono::hours(1)},
                              three));
    auto& size =
        *r.MustRegister(metrics::NewGauge({.metric_namespace = "plugins",
                                           .name = "datasource_response_size",
                                           .help = "gauge of data source response sizes returned to Orvane in bytes"},
                                          three));
    auto& in_flight = *r.MustRegister(
        metrics::NewGauge({.metric_namespace = "plugins",
                           .name = "datasource_request_in_flight",
                           .help = "A gauge of outgoing external data source requests currently being sent by Orvane"},
                          three));
    // The order has to follow the fields of OutgoingRequestMetrics. The two histograms share a
    // type, as do the two gauges, so swapping them would still compile and record into the wrong
    // family.
    return OutgoingRequestMetrics{total, duration, size_bytes, size, in_flight};
  }());
  return *families;
}

}  // namespace orvane::backend::httpclient
