#include "backend/serve/serve.h"
#include "backend/serve/serve_services.h"

#include <string>
#include <utility>

#include "backend/wire/admission_adapter.h"
#include "backend/wire/conversion_adapter.h"
#include "backend/wire/data_adapter.h"
#include "backend/wire/diagnostics_adapter.h"
#include "backend/grpcplugin/serve.h"
#include "backend/httpclient/metrics.h"
#include "backend/proxy/proxy.h"
#include "backend/wire/resource_adapter.h"
#include "backend/wire/stream_adapter.h"
#include "metrics/registry.h"

namespace orvane::backend {

base::Result<std::shared_ptr<Handler>> ServeOpts::HandlerWithMiddlewares() const {
  auto handlers = std::make_shared<Handlers>();
  handlers->QueryDataHandler = QueryDataHandler;
  handlers->QueryChunkedDataHandler = QueryChunkedDataHandler;
  handlers->CheckHealthHandler = CheckHealthHandler;
  handlers->CallResourceHandler = CallResourceHandler;
  handlers->StreamHandler = StreamHandler;
  handlers->AdmissionHandler = AdmissionHandler;
  handlers->ConversionHandler = ConversionHandler;
  base::Result<std::shared_ptr<MiddlewareHandler>> chain = HandlerFromMiddlewares(handlers, HandlerMiddlewares);
  if (!chain.ok()) return chain.error();
  return std::shared_ptr<Handler>(std::move(*chain));
}

base::Result<ServiceServers> GRPCServeOpts(const ServeOpts& opts) {
  base::Result<std::shared_ptr<Handler>> handler = opts.HandlerWithMiddlewares();
  if (!handler.ok()) return base::Wrap(handler.error(), "failed to create handler with middlewares");
  const std::shared_ptr<Handler>& h = *handler;

  ServiceServers servers;
  servers.DiagnosticsServer = std::make_shared<diagnosticsSDKAdapter>(
      &metrics::DefaultRegistry(), opts.CheckHealthHandler ? std::shared_ptr<backend::CheckHealthHandler>(h) : nullptr);
  if (opts.QueryDataHandler) {
    servers.DataServer = std::make_shared<dataSDKAdapter>(
        h, opts.QueryChunkedDataHandler ? std::shared_ptr<backend::QueryChunkedDataHandler>(h) : nullptr);
  }
  if (opts.CallResourceHandler) servers.ResourceServer = std::make_shared<ResourceSDKAdapter>(h);
  if (opts.StreamHandler) servers.StreamServer = std::make_shared<StreamSDKAdapter>(h);
  if (opts.AdmissionHandler) servers.AdmissionServer = std::make_shared<AdmissionSDKAdapter>(h);
  if (opts.ConversionHandler || opts.QueryConversionHandler) {
    // The query conversion handler is the plugin's own, outside the middlewares.
    servers.ConversionServer = std::make_shared<ConversionSDKAdapter>(
        opts.ConversionHandler ? std::shared_ptr<backend::ConversionHandler>(h) : nullptr, opts.QueryConversionHandler);
  }
  return servers;
}

grpcplugin::PluginSet PluginSetFromServiceServers(const ServiceServers& servers) {
  grpcplugin::PluginSet set;
  if (servers.DiagnosticsServer) {
    set[std::string(grpcplugin::kDiagnosticsKind)] =
        std::make_shared<DiagnosticsGRPCPlugin>(servers.DiagnosticsServer, handlePanic);
  }
  if (servers.ResourceServer) {
    set[std::string(grpcplugin::kResourceKind)] =
        std::make_shared<ResourceGRPCPlugin>(servers.ResourceServer, handlePanic);
  }
  if (servers.DataServer) {
    set[std::string(grpcplugin::kDataKind)] = std::make_shared<DataGRPCPlugin>(servers.DataServer, handlePanic);
  }
  if (servers.StreamServer) {
    set[std::string(grpcplugin::kStreamKind)] = std::make_shared<StreamGRPCPlugin>(servers.StreamServer, handlePanic);
  }
  if (servers.AdmissionServer) {
    set[std::string(grpcplugin::kAdmissionKind)] =
        std::make_shared<AdmissionGRPCPlugin>(servers.AdmissionServer, handlePanic);
  }
  if (servers.ConversionServer) {
    set[std::string(grpcplugin::kConversionKind)] =
        std::make_shared<ConversionGRPCPlugin>(servers.ConversionServer, handlePanic);
  }
  return set;
}

namespace {

// The outgoing-request families and the proxy histogram exist from process start in every plugin,
// whether or not it makes outgoing requests: the host reads the same families from every plugin.
// Registered from here because every plugin links this unit (it calls Serve); an initialiser in
// the client's own library would run only in executables that happen to link the client.
[[maybe_unused]] const bool kOutgoingFamiliesRegistered =
    (httpclient::DatasourceRequestMetrics(), proxy::SecureSocksRequestsDuration(), true);

}  // namespace

base::Error Serve(const ServeOpts& opts) {
  // The options (and so the handlers) stay alive for the whole serving.
  const ServeOpts kept = opts;
  base::Result<ServiceServers> servers = GRPCServeOpts(kept);
  if (!servers.ok()) return servers.error();

  std::vector<ServerOption> defaults = defaultGRPCMiddlewares(kept);
  servers->GRPCServer = [defaults = std::move(defaults)](grpc::ServerBuilder& builder) {
    for (const ServerOption& option : defaults) option(builder);
  };

  grpcplugin::ServeConfig config;
  config.plugins = PluginSetFromServiceServers(*servers);
  config.grpc_server = servers->GRPCServer;
  config.recovery = handlePanic;
  return grpcplugin::Serve(config);
}

}  // namespace orvane::backend
