#include "backend/wire/resource_adapter.h"

#include <utility>

#include "backend/wire/convert_from_protobuf.h"
#include "backend/status.h"

namespace orvane::backend {

ResourceSDKAdapter::ResourceSDKAdapter(std::shared_ptr<CallResourceHandler> h) : handler(std::move(h)) {}

pluginv2::CallResourceResponse ToProtobuf(const CallResourceResponse& resp) {
  pluginv2::CallResourceResponse out;
  out.set_code(resp.Status);
  auto& headers = *out.mutable_headers();
  for (const auto& [name, values] : resp.Headers) {
    pluginv2::StringList& list = headers[name];
    for (const std::string& v : values) list.add_values(v);
  }
  out.set_body(resp.Body);
  return out;
}

base::Error ResourceSDKAdapter::CallResource(pluginv2::CallResourceRequest&& req,
                                             ServerStreamSender<pluginv2::CallResourceResponse>& sender) {
  if (!handler) {
    pluginv2::CallResourceResponse msg;
    msg.set_code(kStatusNotImplemented.code());
    return sender.Send(msg);
  }
  ORVANE_ASSIGN_OR_RETURN(backend::CallResourceRequest parsed,
                          ConvertFromProtobuf::CallResourceRequest(std::move(req)));
  CallResourceResponseSenderFunc send(
      [&sender](const CallResourceResponse& resp) { return sender.Send(ToProtobuf(resp)); });
  return handler->CallResource(sender.Context(), parsed, send);
}

}  // namespace orvane::backend
