// A plugin that serves one dummy "pluginv2.Diagnostics" service through the serving layer, for the
// tests that start a plugin as a child process. CheckHealth answers OK with the message "dummy"
// after printing "out:<text>" on standard output (through printf and std::cout) and
// "err:<text>" on standard error (through fprintf(stderr) and std::cerr), where <text> is the
// organisation id of the request's plugin context; the tests read that printing back through
// plugin.GRPCStdio.
#include <cstdio>
#include <iostream>
#include <memory>

#include "backend/grpcplugin/serve.h"
#include "backend/log/default_logger.h"
#include "genproto/pluginv2/backend.grpc.pb.h"

namespace {

class DummyDiagnostics final : public pluginv2::Diagnostics::Service {
 public:
  grpc::Status CheckHealth(grpc::ServerContext*, const pluginv2::CheckHealthRequest* request,
                           pluginv2::CheckHealthResponse* response) override {
    const long long org = static_cast<long long>(request->plugincontext().orgid());
    std::printf("out:%lld\n", org);
    std::fflush(stdout);
    std::cout << "out:" << org << std::endl;
    std::fprintf(stderr, "err:%lld\n", org);
    std::cerr << "err:" << org << std::endl;
    response->set_status(pluginv2::CheckHealthResponse::OK);
    response->set_message("dummy");
    return grpc::Status::OK;
  }
};

}  // namespace

int main() {
  namespace grpcplugin = orvane::backend::grpcplugin;
  grpcplugin::ServeConfig config;
  config.plugins[std::string(grpcplugin::kDiagnosticsKind)] =
      grpcplugin::ServicePlugin(std::make_shared<DummyDiagnostics>());
  if (orvane::base::Error err = grpcplugin::Serve(config)) {
    orvane::backend::log::DefaultLogger().Error(err.Message());
    return 1;
  }
  return 0;
}
