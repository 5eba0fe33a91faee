// The data-source layer's serve entry: a data source plugin hands over its handlers and serves
// until the host stops it.
//
//   datasource::ServeOpts opts;
//   opts.CheckHealthHandler = host;
//   opts.QueryDataHandler = host;
//   if (base::Error err = datasource::Serve(opts)) ...
//
// It is backend Serve (backend/serve/serve.h) without middlewares and without a query-conversion
// handler, so every handler is reached through the kit's middleware handler alone.
//
// Thread-safety: call once per process, from the main thread.
#pragma once

#include <memory>

#include "backend/serve/serve.h"
#include "base/error.h"

namespace orvane::backend::datasource {

// The handlers of a data source; each may be null.
struct ServeOpts {
  std::shared_ptr<backend::CheckHealthHandler> CheckHealthHandler;
  std::shared_ptr<backend::CallResourceHandler> CallResourceHandler;
  std::shared_ptr<backend::QueryDataHandler> QueryDataHandler;
  std::shared_ptr<backend::QueryChunkedDataHandler> QueryChunkedDataHandler;
  std::shared_ptr<backend::StreamHandler> StreamHandler;
  std::shared_ptr<backend::AdmissionHandler> AdmissionHandler;
  std::shared_ptr<backend::ConversionHandler> ConversionHandler;
  backend::GRPCSettings GRPCSettings;
};

// The backend options for `opts`: the seven handlers and the settings, no query-conversion
// handler, no middlewares.
backend::ServeOpts BackendServeOpts(const ServeOpts& opts);

// backend::Serve(BackendServeOpts(opts)).
base::Error Serve(const ServeOpts& opts);

}  // namespace orvane::backend::datasource
