// The metric families of outgoing data-source requests, registered in the default registry when
// the process starts. The HTTP client (client.h) records them for every request it sends.
#pragma once

#include "metrics/metrics.h"

namespace orvane::backend::httpclient {

struct OutgoingRequestMetrics {
  // Labels: datasource_type, code, method, secure_socks_ds_proxy_enabled, endpoint.
  metrics::CounterFamily& request_total;
  metrics::HistogramFamily& request_duration_seconds;
  // Labels: datasource_type, secure_socks_ds_proxy_enabled, endpoint.
  metrics::HistogramFamily& response_size_bytes;
  metrics::GaugeFamily& response_size;
  metrics::GaugeFamily& request_in_flight;
};

const OutgoingRequestMetrics& DatasourceRequestMetrics();

}  // namespace orvane::backend::httpclient
