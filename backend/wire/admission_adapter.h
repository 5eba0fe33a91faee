// The protocol adapter of the AdmissionControl service: validation and mutation of objects.
//
// The serving frame makes one `AdmissionSDKAdapter` over the middleware handler when the plugin
// gives an admission handler, and puts it into the admission plugin kind (plugin_kinds.h):
//
//   auto admission = std::make_shared<backend::AdmissionSDKAdapter>(handler);
//
// Both calls convert the request, call the handler and answer with allowed, the result (left out
// when the handler gave none) and the warnings; a mutation also carries the object bytes. Without
// a handler both give the gRPC error Unimplemented, "not implemented".
//
// Thread-safety: the adapter is not changed after it is made; any number of calls run through it
// at once.
#pragma once

#include <memory>

#include "backend/admission.h"
#include "backend/wire/plugin_kinds.h"
#include "genproto/pluginv2/backend.pb.h"

namespace orvane::backend {

class AdmissionSDKAdapter final : public AdmissionServer {
 public:
  explicit AdmissionSDKAdapter(std::shared_ptr<AdmissionHandler> handler);

  // AdmissionServer
  base::Result<pluginv2::ValidationResponse> ValidateAdmission(const base::Context& ctx,
                                                               pluginv2::AdmissionRequest&& req) override;
  base::Result<pluginv2::MutationResponse> MutateAdmission(const base::Context& ctx,
                                                           pluginv2::AdmissionRequest&& req) override;

  const std::shared_ptr<AdmissionHandler> handler;
};

// The wire form of a status result.
pluginv2::StatusResult ToProtobuf(const StatusResult& result);

}  // namespace orvane::backend
