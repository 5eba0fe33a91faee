// Name rules of metric families and labels, shared by the families, the registry and the text
// writer. Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/strings.h"

namespace orvane::metrics {

// Metric names match [a-zA-Z_:][a-zA-Z0-9_:]*.
bool IsValidMetricName(std::string_view name);

// Label names match [a-zA-Z_][a-zA-Z0-9_]* and do not start with "__" (kept for internal use by
// the server that scrapes).
bool IsValidLabelName(std::string_view name);

// True when `text` is well-formed UTF-8 (label values must be): the kit's one check.
using base::IsValidUtf8;

// The exposed name of a family: namespace, subsystem and name joined by "_", empty parts left out.
// An empty name gives an empty result.
std::string BuildFQName(std::string_view metric_namespace, std::string_view subsystem, std::string_view name);

}  // namespace orvane::metrics
