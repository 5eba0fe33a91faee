/*
 * Gives the chunked request its HTTP header methods by passing each call to the flat-header
 * helpers, with Headers as the only state, so later reads see earlier edits.
 */
#include "backend/chunked.h"

namespace orvane::backend {

void QueryChunkedDataRequest::SetHTTPHeader(std::string_view name, std::string_view value) {
  SetFlatHTTPHeader(Headers, name, value);
}
HTTPHeader QueryChunkedDataRequest::GetHTTPHeaders() const { return GetFlatHTTPHeaders(Headers); }
std::string QueryChunkedDataRequest::GetHTTPHeader(std::string_view name) const {
  return GetFlatHTTPHeader(Headers, name);
}
void QueryChunkedDataRequest::DeleteHTTPHeader(std::string_view name) { DeleteFlatHTTPHeader(Headers, name); }

}  // namespace orvane::backend
