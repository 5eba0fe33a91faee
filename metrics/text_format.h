// The Prometheus text exposition format, version 0.0.4: what the metrics call sends to the host.
//
//   std::string out;
//   if (base::Error err = metrics::WriteText(out, families)) return err;
//
// Writing appends to the caller's buffer; nothing else is allocated per value. Every name is
// checked before it is written, so that a hand-made family with a bad name gives an error instead
// of output that the host can not parse; on error the buffer is left as it was before the call.
// Pure functions, thread-safe.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "metrics/metric_family.h"

namespace orvane::metrics {

// The content type of the format, for HTTP endpoints that serve it.
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// Appends one family: "# HELP" (left out when the help text is empty), "# TYPE", then one line per
// sample. Histograms give name_bucket{...,le="..."} lines (cumulative, ending with le="+Inf"),
// name_sum and name_count. Errors: "invalid metric name \"...\"", "invalid label name \"...\"
// in metric \"...\"".
base::Error WriteText(std::string& out, const MetricFamily& family);

// Appends every family in the given order. On error nothing of the call stays in `out`.
base::Error WriteText(std::string& out, std::span<const MetricFamily> families);

// A sample value: "+Inf", "-Inf", "NaN"; an integral value below 1e15 in magnitude as plain digits;
// any other value in its shortest form that reads back exactly.
void AppendSampleValue(std::string& out, double value);

// A bucket bound as the "le" label holds it, in the shortest form that reads back exactly, with an
// exponent from 1e+06 up and below 1e-04 ("0.005", "1", "131072", "1.048576e+06", "+Inf"). This
// is the form the other clients of the format give, so the same bucket is the same series for the
// server whichever client wrote it.
void AppendBoundValue(std::string& out, double value);

}  // namespace orvane::metrics
