// A bare gRPC C++ server that stands in for a plugin in the round-trip benchmark: it announces a
// Unix socket with the same handshake line as a plugin and answers /pluginv2.Data/QueryData with
// the same payload as the quillet sample (its Arrow frame made once at start by the kit), but with
// no interceptors, no metrics, no conversion and no middleware. Run beside the real plugin with the
// same client:
//
//   plugin-host bench build/release/bin/bare_grpc_server --concurrency 16
//   plugin-host bench build/release/bin/quillet-datasource --concurrency 16
//
// The difference is what the kit costs per call on top of gRPC itself. With BARE_GRPC_DEFAULTS=1
// in its environment (plugin-host --env BARE_GRPC_DEFAULTS=1) the server also gets the kit's
// default server options (limits, call metrics interceptor), which isolates their share, and with
// BARE_GRPC_NOOP_INTERCEPTOR=1 one interceptor that only proceeds (the interception machinery
// alone). It also serves
// grpc.health.v1 Check ("plugin" SERVING) and plugin.GRPCController/Shutdown, which the host tool
// uses. Every service uses the synchronous API: gRPC's default health service is a callback-API
// service, and one such service gives the whole server extra polling threads that hand every call
// over to the synchronous threads (a thread hop per call), which would slow this anchor down.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_interceptor.h>

#include "backend/data_adapter.h"
#include "backend/diagnostics_adapter.h"
#include "metrics/registry.h"
#include "backend/default_grpc.h"
#include "backend/serve.h"
#include "backend/handler_middleware.h"
#include "genproto/grpc/health/v1/health.grpc.pb.h"
#include "genproto/plugin/grpc_controller.grpc.pb.h"
#include "genproto/pluginv2/backend.grpc.pb.h"
#include "pkg/plugin_host.h"

namespace {

// The quillet answer for one query with refId A, made once through the kit.
pluginv2::DataResponse SampleAnswer() {
  auto handlers = std::make_shared<orvane::backend::Handlers>();
  handlers->QueryDataHandler = std::make_shared<orvane::pkg::PluginHost>();
  auto chain = orvane::backend::HandlerFromMiddlewares(handlers, {});
  orvane::backend::dataSDKAdapter adapter(*chain, nullptr);
  pluginv2::QueryDataRequest req;
  req.mutable_plugincontext()->set_orgid(1);
  auto* q = req.add_queries();
  q->set_refid("A");
  q->mutable_timerange()->set_fromepochms(1);
  q->mutable_timerange()->set_toepochms(2);
  auto resp = adapter.QueryData(orvane::base::Context(), std::move(req));
  if (!resp.ok()) {
    std::fprintf(stderr, "sample answer: %s\n", resp.error().Message().c_str());
    std::exit(1);
  }
  return resp->responses().at("A");
}

class bareData final : public pluginv2::Data::Service {
 public:
  grpc::Status QueryData(grpc::ServerContext*, const pluginv2::QueryDataRequest* req,
                         pluginv2::QueryDataResponse* resp) override {
    for (const auto& q : req->queries()) (*resp->mutable_responses())[q.refid()] = answer_;
    return grpc::Status::OK;
  }

 private:
  const pluginv2::DataResponse answer_ = SampleAnswer();
};

// CheckHealth and CollectMetrics (for plugin-host bench --mix): the quillet answers, made once at
// start through the kit (the metrics text of this process's default registry).
class bareDiagnostics final : public pluginv2::Diagnostics::Service {
 public:
  bareDiagnostics() {
    auto host = std::make_shared<orvane::pkg::PluginHost>();
    orvane::backend::diagnosticsSDKAdapter adapter(&orvane::metrics::DefaultRegistry(), host);
    pluginv2::CheckHealthRequest hreq;
    hreq.mutable_plugincontext()->set_orgid(1);
    auto h = adapter.CheckHealth(orvane::base::Context(), std::move(hreq));
    auto m = adapter.CollectMetrics(orvane::base::Context(), pluginv2::CollectMetricsRequest());
    if (!h.ok() || !m.ok()) {
      std::fprintf(stderr, "sample diagnostics: %s\n", (h.ok() ? m.error() : h.error()).Message().c_str());
      std::exit(1);
    }
    health_ = std::move(*h);
    metrics_ = std::move(*m);
  }
  grpc::Status CheckHealth(grpc::ServerContext*, const pluginv2::CheckHealthRequest*,
                           pluginv2::CheckHealthResponse* resp) override {
    *resp = health_;
    return grpc::Status::OK;
  }
  grpc::Status CollectMetrics(grpc::ServerContext*, const pluginv2::CollectMetricsRequest*,
                              pluginv2::CollectMetricsResponse* resp) override {
    *resp = metrics_;
    return grpc::Status::OK;
  }

 private:
  pluginv2::CheckHealthResponse health_;
  pluginv2::CollectMetricsResponse metrics_;
};

// BARE_GRPC_NOOP_INTERCEPTOR=1: one server interceptor that only proceeds, to show what the
// interception machinery itself costs a call.
class noopInterceptor final : public grpc::experimental::Interceptor {
 public:
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override { methods->Proceed(); }
};
class noopInterceptorFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo*) override {
    return new noopInterceptor;
  }
};

class health final : public grpc::health::v1::Health::Service {
 public:
  grpc::Status Check(grpc::ServerContext*, const grpc::health::v1::HealthCheckRequest* req,
                     grpc::health::v1::HealthCheckResponse* resp) override {
    if (!req->service().empty() && req->service() != "plugin") {
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service");
    }
    resp->set_status(grpc::health::v1::HealthCheckResponse::SERVING);
    return grpc::Status::OK;
  }
};

class controller final : public plugin::GRPCController::Service {
 public:
  grpc::Status Shutdown(grpc::ServerContext*, const plugin::Empty*, plugin::Empty*) override {
    std::lock_guard lock(mu);
    stop = true;
    cv.notify_all();
    return grpc::Status::OK;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
};

}  // namespace

int main() {
  const char* dir = std::getenv("PLUGIN_UNIX_SOCKET_DIR");
  const std::string path = std::string(dir != nullptr && *dir ? dir : "/tmp") + "/bare-grpc-" +
                           std::to_string(::getpid()) + ".sock";
  ::unlink(path.c_str());

  bareData data;
  controller ctl;
  health checks;
  bareDiagnostics diagnostics;
  grpc::ServerBuilder builder;
  builder.SetMaxReceiveMessageSize(16 << 20);
  if (const char* defaults = std::getenv("BARE_GRPC_DEFAULTS"); defaults != nullptr && std::string(defaults) == "1") {
    for (const auto& option : orvane::backend::defaultGRPCMiddlewares(orvane::backend::ServeOpts{})) option(builder);
  }
  if (const char* noop = std::getenv("BARE_GRPC_NOOP_INTERCEPTOR"); noop != nullptr && std::string(noop) == "1") {
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> creators;
    creators.push_back(std::make_unique<noopInterceptorFactory>());
    builder.experimental().SetInterceptorCreators(std::move(creators));
  }
  builder.AddListeningPort("unix:" + path, grpc::InsecureServerCredentials());
  builder.RegisterService(&data);
  builder.RegisterService(&ctl);
  builder.RegisterService(&checks);
  builder.RegisterService(&diagnostics);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    std::fprintf(stderr, "cannot serve on %s\n", path.c_str());
    return 1;
  }
  std::printf("1|2|unix|%s|grpc|\n", path.c_str());
  std::fflush(stdout);

  {
    std::unique_lock lock(ctl.mu);
    ctl.cv.wait(lock, [&] { return ctl.stop; });
  }
  // Shutdown from this thread, not from inside the controller's own call.
  server->Shutdown();
  ::unlink(path.c_str());
  return 0;
}
