#include "backend/data.h"

namespace orvane::backend {

void QueryDataRequest::SetHTTPHeader(std::string_view name, std::string_view value) {
  SetFlatHTTPHeader(Headers, name, value);
}
HTTPHeader QueryDataRequest::GetHTTPHeaders() const { return GetFlatHTTPHeaders(Headers); }
std::string QueryDataRequest::GetHTTPHeader(std::string_view name) const { return GetFlatHTTPHeader(Headers, name); }
void QueryDataRequest::DeleteHTTPHeader(std::string_view name) { DeleteFlatHTTPHeader(Headers, name); }

}  // namespace orvane::backend
