/*
 * Turns a health status into text and gives the health-check request its HTTP header methods,
 * which all work on its one flat Headers map.
 */
#include "backend/diagnostics.h"

namespace orvane::backend {

std::string String(HealthStatus status) {
  // Without a default label, compilers can warn about an enumerator that has no name here; other
  // values drop to the number below.
  switch (status) {
    case HealthStatus::kUnknown:
      return "UNKNOWN";
    case HealthStatus::kOk:
      return "OK";
    case HealthStatus::kError:
      return "ERROR";
  }
  return std::to_string(static_cast<int32_t>(status));
}

void CheckHealthRequest::SetHTTPHeader(std::string_view name, std::string_view value) {
  SetFlatHTTPHeader(Headers, name, value);
}
HTTPHeader CheckHealthRequest::GetHTTPHeaders() const { return GetFlatHTTPHeaders(Headers); }
std::string CheckHealthRequest::GetHTTPHeader(std::string_view name) const { return GetFlatHTTPHeader(Headers, name); }
void CheckHealthRequest::DeleteHTTPHeader(std::string_view name) { DeleteFlatHTTPHeader(Headers, name); }

}  // namespace orvane::backend
