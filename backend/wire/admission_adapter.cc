#include "backend/wire/admission_adapter.h"

#include <utility>

#include "backend/wire/convert_from_protobuf.h"
#include "backend/handler_middleware.h"

namespace orvane::backend {

AdmissionSDKAdapter::AdmissionSDKAdapter(std::shared_ptr<AdmissionHandler> h) : handler(std::move(h)) {}

pluginv2::StatusResult ToProtobuf(const StatusResult& result) {
  pluginv2::StatusResult out;
  out.set_status(result.Status);
  out.set_message(result.Message);
  out.set_reason(result.Reason);
  out.set_code(result.Code);
  return out;
}

namespace {

template <class Wire, class Record>
void FillCommon(Wire& out, Record& resp) {
  out.set_allowed(resp.Allowed);
  if (resp.Result) *out.mutable_result() = ToProtobuf(*resp.Result);
  for (std::string& w : resp.Warnings) out.add_warnings(std::move(w));
}

}  // namespace

base::Result<pluginv2::ValidationResponse> AdmissionSDKAdapter::ValidateAdmission(const base::Context& ctx,
                                                                                  pluginv2::AdmissionRequest&& req) {
  if (!handler) return NotImplementedError();
  ORVANE_ASSIGN_OR_RETURN(backend::AdmissionRequest parsed, ConvertFromProtobuf::AdmissionRequest(std::move(req)));
  ORVANE_ASSIGN_OR_RETURN(ValidationResponse resp, handler->ValidateAdmission(ctx, parsed));
  pluginv2::ValidationResponse out;
  FillCommon(out, resp);
  return out;
}

base::Result<pluginv2::MutationResponse> AdmissionSDKAdapter::MutateAdmission(const base::Context& ctx,
                                                                              pluginv2::AdmissionRequest&& req) {
  if (!handler) return NotImplementedError();
  ORVANE_ASSIGN_OR_RETURN(backend::AdmissionRequest parsed, ConvertFromProtobuf::AdmissionRequest(std::move(req)));
  ORVANE_ASSIGN_OR_RETURN(MutationResponse resp, handler->MutateAdmission(ctx, parsed));
  pluginv2::MutationResponse out;
  FillCommon(out, resp);
  out.set_object_bytes(std::move(resp.ObjectBytes));
  return out;
}

}  // namespace orvane::backend
