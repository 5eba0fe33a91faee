#include "backend/datasource/serve.h"

namespace orvane::backend::datasource {

backend::ServeOpts BackendServeOpts(const ServeOpts& opts) {
  backend::ServeOpts out;
  out.CheckHealthHandler = opts.CheckHealthHandler;
  out.CallResourceHandler = opts.CallResourceHandler;
  out.QueryDataHandler = opts.QueryDataHandler;
  out.QueryChunkedDataHandler = opts.QueryChunkedDataHandler;
  out.StreamHandler = opts.StreamHandler;
  out.AdmissionHandler = opts.AdmissionHandler;
  out.ConversionHandler = opts.ConversionHandler;
  out.GRPCSettings = opts.GRPCSettings;
  return out;
}

base::Error Serve(const ServeOpts& opts) { return backend::Serve(BackendServeOpts(opts)); }

}  // namespace orvane::backend::datasource
