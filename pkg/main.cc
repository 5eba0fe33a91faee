// The quillet data source plugin: the host starts it, reads its handshake line and calls it until
// it shuts it down. Command-line arguments are ignored; the host's environment drives everything.
#include <memory>

#include "backend/datasource/instance_provider.h"
#include "backend/datasource/serve.h"
#include "backend/log/default_logger.h"
#include "backend/profiling/setup.h"
#include "pkg/datasource_instance.h"
#include "pkg/plugin_host.h"

int main() {
  namespace backend = orvane::backend;

  // First, so the whole start can be profiled; it never stops the start.
  backend::setupProfiler("orvane-quillet-datasource");

  auto host = std::make_shared<orvane::pkg::PluginHost>();
  host->IM = backend::datasource::NewInstanceManager(orvane::pkg::NewDatasourceInstance);

  backend::datasource::ServeOpts opts;
  opts.CheckHealthHandler = host;
  opts.QueryDataHandler = host;
  // Both sizes 0: a 16 MiB receive limit and no send limit of the kit's own.
  opts.GRPCSettings = backend::GRPCSettings{.MaxReceiveMsgSize = 0, .MaxSendMsgSize = 0};

  if (orvane::base::Error err = backend::datasource::Serve(opts)) {
    backend::log::DefaultLogger().Error(err.Message());
    return 1;
  }
  return 0;
}
