// The protocol adapter of the Resource service: HTTP requests that the host forwards to the plugin.
//
// The serving frame makes one `ResourceSDKAdapter` over the middleware handler when the plugin
// gives a resource handler, and puts it into the resource plugin kind (plugin_kinds.h):
//
//   auto resource = std::make_shared<backend::ResourceSDKAdapter>(handler);
//
// CallResource converts the request and calls the handler with a sender that turns each
// `CallResourceResponse` into one wire response on the call's stream; a handler may send any
// number of parts. Without a handler the adapter answers with one response of code 501 and an
// empty body.
//
// Thread-safety: the adapter is not changed after it is made; any number of calls run through it
// at once.
#pragma once

#include <memory>

#include "backend/wire/plugin_kinds.h"
#include "backend/resource.h"
#include "genproto/pluginv2/backend.pb.h"

namespace orvane::backend {

class ResourceSDKAdapter final : public ResourceServer {
 public:
  // `handler` may be null: every call is then answered with 501.
  explicit ResourceSDKAdapter(std::shared_ptr<CallResourceHandler> handler);

  // ResourceServer
  // The handler's error (or the request's conversion error); without a handler the result of
  // sending the 501 answer.
  base::Error CallResource(pluginv2::CallResourceRequest&& req,
                           ServerStreamSender<pluginv2::CallResourceResponse>& sender) override;

  const std::shared_ptr<CallResourceHandler> handler;
};

// The wire form of one response part: code, every header with its list of values, body.
pluginv2::CallResourceResponse ToProtobuf(const CallResourceResponse& resp);

}  // namespace orvane::backend
