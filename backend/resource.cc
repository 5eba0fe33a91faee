/*
 * Implements the null check of the function-backed sender and the header methods of a resource
 * request, which pass its Headers to the shared multi-value header functions.
 */
#include "backend/resource.h"

#include "base/usage_fault.h"

namespace orvane::backend {

// Refusing a null function here is what lets Send call fn_ without a check.
CallResourceResponseSenderFunc::CallResourceResponseSenderFunc(Fn fn) : fn_(std::move(fn)) {
  if (!fn_) base::ThrowUsageFault("CallResourceResponseSenderFunc made from a null function");
}

void CallResourceRequest::SetHTTPHeader(std::string_view name, std::string_view value) {
  SetMultiHTTPHeader(Headers, name, value);
}
HTTPHeader CallResourceRequest::GetHTTPHeaders() const { return GetMultiHTTPHeaders(Headers); }
std::string CallResourceRequest::GetHTTPHeader(std::string_view name) const {
  return GetMultiHTTPHeader(Headers, name);
}
void CallResourceRequest::DeleteHTTPHeader(std::string_view name) { DeleteMultiHTTPHeader(Headers, name); }

}  // namespace orvane::backend
