// The example data source plugin: every kind of call the host can make, each answered in a fixed
// way (see README.md). The host starts it, reads its handshake line and calls it until it shuts
// it down; command-line arguments are ignored.
#include <memory>

#include "backend/log/default_logger.h"
#include "backend/serve/serve.h"
#include "backend/profiling/setup.h"
#include "handlers.h"
#include "health_query.h"

int main() {
  namespace backend = orvane::backend;
  namespace example = orvane::examples::datasource;

  // First, so the whole start can be profiled (OV_PLUGIN_PROFILING_ENABLED=true); never fails.
  backend::setupProfiler("orvane-example-datasource");

  auto queries = std::make_shared<example::HealthAndQueries>();
  auto handlers = std::make_shared<example::ExampleHandlers>();

  backend::ServeOpts opts;
  opts.CheckHealthHandler = queries;
  opts.QueryDataHandler = queries;
  opts.CallResourceHandler = handlers;
  opts.QueryChunkedDataHandler = handlers;
  opts.StreamHandler = handlers;
  opts.AdmissionHandler = handlers;
  opts.ConversionHandler = handlers;
  // Objects that are data-query requests in JSON go here; all others to ConversionHandler.
  opts.QueryConversionHandler = handlers;

  if (orvane::base::Error err = backend::Serve(opts)) {
    backend::log::DefaultLogger().Error(err.Message());
    return 1;
  }
  return 0;
}
