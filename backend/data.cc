#include "backend/data.h"

#include "backend/json.h"
#include "base/usage_fault.h"

namespace orvane::backend {

void QueryDataRequest::SetHTTPHeader(std::string_view name, std::string_view value) {
  SetFlatHTTPHeader(Headers, name, value);
}
HTTPHeader QueryDataRequest::GetHTTPHeaders() const { return GetFlatHTTPHeaders(Headers); }
std::string QueryDataRequest::GetHTTPHeader(std::string_view name) const { return GetFlatHTTPHeader(Headers, name); }
void QueryDataRequest::DeleteHTTPHeader(std::string_view name) { DeleteFlatHTTPHeader(Headers, name); }

base::ValueWithError<std::string> DataResponse::MarshalJSON() const { return backend::MarshalJSON(*this); }
base::Error DataResponse::UnmarshalJSON(std::string_view data) { return backend::UnmarshalJSON(*this, data); }
DataResponse DataResponse::DeepCopy() const { return backend::DeepCopy(*this); }

base::ValueWithError<std::string> QueryDataResponse::MarshalJSON() const { return backend::MarshalJSON(*this); }
base::Error QueryDataResponse::UnmarshalJSON(std::string_view data) { return backend::UnmarshalJSON(*this, data); }
QueryDataResponse QueryDataResponse::DeepCopy() const { return backend::DeepCopy(*this); }
void QueryDataResponse::DeepCopyInto(QueryDataResponse& out) const { backend::DeepCopyInto(*this, out); }

DataResponse ErrorResponse(backend::Status status, base::Error error) {
  if (!error) base::ThrowUsageFault("ErrorResponse needs an error");
  DataResponse r;
  r.Status = status;
  r.Error = std::move(error);
  return r;
}

DataResponse ErrorResponseWithSource(backend::Status status, base::Error error, backend::Source source) {
  DataResponse r = ErrorResponse(status, std::move(error));
  r.ErrorSource = std::move(source);
  return r;
}

DataResponse DownstreamErrorResponse(base::Error error) {
  if (!error) base::ThrowUsageFault("DownstreamErrorResponse needs an error");
  const backend::Status status = statusFromError(error);
  return ErrorResponseWithSource(status, DownstreamError(std::move(error)), backend::Source(kSourceDownstream));
}

}  // namespace orvane::backend
