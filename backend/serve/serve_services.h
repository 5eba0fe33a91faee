// The service set Serve assembles from a plugin's options, and its plugin kinds: the step between
// the author's handlers (serve.h) and the plugin-serving layer (grpcplugin/serve.h). Internal to
// the kit (it names gRPC and protobuf types); authors call Serve.
#pragma once

#include <memory>

#include "backend/serve/default_grpc.h"
#include "backend/wire/plugin_kinds.h"
#include "backend/serve/serve.h"
#include "base/result.h"

namespace orvane::backend {

// The assembled services, handed to the plugin-serving layer. A null member is not served.
struct ServiceServers {
  std::shared_ptr<backend::DiagnosticsServer> DiagnosticsServer;
  std::shared_ptr<backend::ResourceServer> ResourceServer;
  std::shared_ptr<backend::DataServer> DataServer;
  std::shared_ptr<backend::StreamServer> StreamServer;
  std::shared_ptr<backend::AdmissionServer> AdmissionServer;
  std::shared_ptr<backend::ConversionServer> ConversionServer;
  // Prepares the gRPC server: the serving layer owns the server builder (it registers the
  // services and binds the socket after), so the factory is given the builder and applies its
  // options to it before the layer's own (transport credentials). Empty: the layer's defaults.
  ServerOption GRPCServer;
};

// The service set for `opts`, every handler reached through the middleware handler H:
//   - DiagnosticsServer always: the default registry's metrics, health checks through H when the
//     options have a CheckHealthHandler;
//   - DataServer when the options have a QueryDataHandler: queries through H, chunked queries
//     through H only when they have a QueryChunkedDataHandler;
//   - ResourceServer, StreamServer and AdmissionServer when the options have the matching
//     handler;
//   - ConversionServer when they have a ConversionHandler or a QueryConversionHandler: objects
//     through H when there is a ConversionHandler, query requests through the
//     QueryConversionHandler itself (outside the middlewares);
//   - GRPCServer empty.
// Error: "failed to create handler with middlewares: %w" (the cause reachable by unwrapping).
base::Result<ServiceServers> GRPCServeOpts(const ServeOpts& opts);

// The plugin kinds of `servers` by kind name ("diagnostics", "data", ...), each running its calls
// under handlePanic.
grpcplugin::PluginSet PluginSetFromServiceServers(const ServiceServers& servers);

}  // namespace orvane::backend
