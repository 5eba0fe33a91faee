// Service assembly: the plugin's handlers become the protocol services it serves.
//
// A plugin names its handlers in a `ServeOpts` and calls Serve, which returns when the host has
// stopped the plugin:
//
//   backend::ServeOpts opts;
//   opts.CheckHealthHandler = host;
//   opts.QueryDataHandler = host;
//   if (base::Error err = backend::Serve(opts)) ...   // "failed to create handler with middlewares: ..."
//
// Serve wraps all handlers once in the middleware handler (handler_middleware.h), builds one
// protocol adapter per service that has a handler (GRPCServeOpts in serve_services.h), attaches
// the gRPC server's default options (default_grpc.h) and hands the set to the plugin-serving layer
// (grpcplugin/serve.h), which performs the handshake and serves. This header names only the kit's
// own types: no gRPC or protobuf header comes with it.
//
// Thread-safety: Serve runs once per process, on the main thread. The assembled adapters and the
// middleware handler are not changed afterwards and serve every call concurrently.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "backend/admission.h"
#include "backend/chunked.h"
#include "backend/conversion.h"
#include "backend/data.h"
#include "backend/diagnostics.h"
#include "backend/handler_middleware.h"
#include "backend/resource.h"
#include "backend/stream.h"
#include "base/error.h"
#include "base/result.h"

namespace orvane::backend {

// Message size limits of the gRPC server.
struct GRPCSettings {
  // Largest request accepted, in bytes; 0 or less means 16777216 (16 MiB).
  int64_t MaxReceiveMsgSize = 0;
  // Largest response sent, in bytes; 0 or less sets no limit of the kit's own.
  int64_t MaxSendMsgSize = 0;
};

// What a plugin serves. Every handler may be null (the plugin has no such handler).
struct ServeOpts {
  std::shared_ptr<backend::CheckHealthHandler> CheckHealthHandler;
  std::shared_ptr<backend::CallResourceHandler> CallResourceHandler;
  std::shared_ptr<backend::QueryDataHandler> QueryDataHandler;
  std::shared_ptr<backend::QueryChunkedDataHandler> QueryChunkedDataHandler;
  std::shared_ptr<backend::StreamHandler> StreamHandler;
  std::shared_ptr<backend::AdmissionHandler> AdmissionHandler;
  std::shared_ptr<backend::ConversionHandler> ConversionHandler;
  // Called by the conversion adapter directly, outside the middlewares.
  std::shared_ptr<backend::QueryConversionHandler> QueryConversionHandler;
  backend::GRPCSettings GRPCSettings;
  // Wrapped around the handlers; the first is the outermost.
  std::vector<std::shared_ptr<HandlerMiddleware>> HandlerMiddlewares;

  // The options' seven call handlers in a Handlers record (CollectMetricsHandler empty) wrapped by
  // HandlerMiddlewares; HandlerFromMiddlewares' error unchanged.
  base::Result<std::shared_ptr<Handler>> HandlerWithMiddlewares() const;
};

// Assembles the services for `opts` and serves them until the host stops the plugin; the gRPC
// server gets defaultGRPCMiddlewares(opts) first. Gives GRPCServeOpts' error at once (nothing
// written on standard output), else the serving layer's result (null).
base::Error Serve(const ServeOpts& opts);

}  // namespace orvane::backend
