// A plugin for the end-to-end recovery test: the quillet handlers, except that QueryData throws
// for a request holding the refId "boom", as a faulty handler would. The test checks that such a
// call ends alone, with status Unknown, and that the plugin goes on serving.
#include <memory>
#include <stdexcept>

#include "backend/log/default_logger.h"
#include "backend/serve/serve.h"
#include "pkg/plugin_host.h"

namespace {

class failingQueries final : public orvane::backend::QueryDataHandler {
 public:
  explicit failingQueries(std::shared_ptr<orvane::pkg::PluginHost> host) : host_(std::move(host)) {}

  orvane::base::Result<orvane::backend::QueryDataResponse> QueryData(
      const orvane::base::Context& ctx, const orvane::backend::QueryDataRequest& req) override {
    for (const auto& q : req.Queries) {
      if (q.RefID == "boom") throw std::runtime_error("query handler failed on purpose");
    }
    return host_->QueryData(ctx, req);
  }

 private:
  std::shared_ptr<orvane::pkg::PluginHost> host_;
};

}  // namespace

int main() {
  auto host = std::make_shared<orvane::pkg::PluginHost>();
  orvane::backend::ServeOpts opts;
  opts.CheckHealthHandler = host;
  opts.QueryDataHandler = std::make_shared<failingQueries>(host);
  if (orvane::base::Error err = orvane::backend::Serve(opts)) {
    orvane::backend::log::DefaultLogger().Error(err.Message());
    return 1;
  }
  return 0;
}
