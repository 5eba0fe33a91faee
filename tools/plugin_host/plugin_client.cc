#include "tools/plugin_host/plugin_client.h"

#include <grpcpp/grpcpp.h>

#include <chrono>

#include "genproto/grpc/health/v1/health.grpc.pb.h"
#include "genproto/plugin/grpc_controller.grpc.pb.h"
#include "json/reader.h"

namespace orvane::tools {
namespace {

// Answers of several megabytes are normal for data queries; the bound keeps a broken plugin from
// making us allocate without limit.
constexpr int kMaxReceiveBytes = 256 << 20;

base::Error CallError(const char* method, const grpc::Status& status) {
  base::Error err = base::FromGrpcStatus(base::GrpcStatus{static_cast<int>(status.error_code()),
                                                          status.error_message(), ""});
  return base::Wrap(err, method);
}

void SetDeadline(grpc::ClientContext& ctx, base::Duration timeout) {
  ctx.set_deadline(std::chrono::system_clock::now() +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout));
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void FillPluginContext(pluginv2::PluginContext& pc, const std::string& plugin_id) {
  pc.set_orgid(1);
  pc.set_pluginid(plugin_id);
  pc.set_useragent("Orvane/0.1.0 (linux; amd64)");
  pluginv2::DataSourceInstanceSettings& ds = *pc.mutable_datasourceinstancesettings();
  ds.set_id(1);
  ds.set_uid("plugin-host");
  ds.set_name("plugin-host");
  ds.set_jsondata("{}");
  ds.set_lastupdatedms(NowMillis());
}

}  // namespace

base::Result<pluginv2::QueryDataRequest> BuildQueryDataRequest(const QueryOptions& options) {
  json::Reader check(options.json);
  if (!check.Skip() || !check.ReadEnd()) {
    return base::Wrap(check.error(), "query JSON is not a JSON document");
  }
  pluginv2::QueryDataRequest req;
  FillPluginContext(*req.mutable_plugincontext(), options.plugin_id);
  req.set_format(static_cast<pluginv2::DataFrameFormat>(options.format));
  const int64_t now = NowMillis();
  for (const std::string& ref : options.ref_ids) {
    pluginv2::DataQuery& q = *req.add_queries();
    q.set_refid(ref);
    q.set_querytype(options.query_type);
    q.set_json(options.json);
    q.set_maxdatapoints(1000);
    q.set_intervalms(1000);
    q.mutable_timerange()->set_fromepochms(now - 3600 * 1000);
    q.mutable_timerange()->set_toepochms(now);
  }
  return req;
}

base::Result<std::unique_ptr<PluginClient>> PluginClient::Connect(const Handshake& handshake,
                                                                  const ClientCertificate* cert,
                                                                  base::Duration connect_timeout,
                                                                  base::Duration call_timeout) {
  const bool tls = !handshake.server_cert_der.empty();
  if (tls && cert == nullptr) {
    return base::New("plugin announced a server certificate but was given no client certificate (use --mtls)");
  }
  if (!tls && cert != nullptr) {
    return base::New("plugin was given a client certificate but announced no server certificate");
  }
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxReceiveBytes);
  // One connection for the whole session, never shared with other channels of this process.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (tls) {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = DerToPem(handshake.server_cert_der);
    ssl.pem_private_key = cert->key_pem;
    ssl.pem_cert_chain = cert->cert_pem;
    creds = grpc::SslCredentials(ssl);
    args.SetSslTargetNameOverride("localhost");
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  std::unique_ptr<PluginClient> c(new PluginClient());
  c->call_timeout_ = call_timeout;
  c->channel_ = grpc::CreateCustomChannel(handshake.Target(), creds, args);
  const auto deadline = std::chrono::system_clock::now() +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(connect_timeout);
  if (!c->channel_->WaitForConnected(deadline)) {
    return base::Errorf("cannot connect to the plugin at %s%s", handshake.Target().c_str(),
                        tls ? " with mutual TLS" : "");
  }
  c->data_ = pluginv2::Data::NewStub(c->channel_);
  c->diagnostics_ = pluginv2::Diagnostics::NewStub(c->channel_);
  return c;
}

base::Result<std::string> PluginClient::ProcessHealth() {
  auto stub = grpc::health::v1::Health::NewStub(channel_);
  grpc::ClientContext ctx;
  SetDeadline(ctx, call_timeout_);
  grpc::health::v1::HealthCheckRequest req;
  req.set_service("plugin");
  grpc::health::v1::HealthCheckResponse resp;
  grpc::Status st = stub->Check(&ctx, req, &resp);
  if (!st.ok()) return CallError("/grpc.health.v1.Health/Check", st);
  return grpc::health::v1::HealthCheckResponse::ServingStatus_Name(resp.status());
}

base::Result<pluginv2::CheckHealthResponse> PluginClient::CheckHealth(const std::string& plugin_id) {
  grpc::ClientContext ctx;
  SetDeadline(ctx, call_timeout_);
  pluginv2::CheckHealthRequest req;
  FillPluginContext(*req.mutable_plugincontext(), plugin_id);
  pluginv2::CheckHealthResponse resp;
  grpc::Status st = diagnostics_->CheckHealth(&ctx, req, &resp);
  if (!st.ok()) return CallError("/pluginv2.Diagnostics/CheckHealth", st);
  return resp;
}

base::Result<pluginv2::QueryDataResponse> PluginClient::QueryData(const pluginv2::QueryDataRequest& request) {
  grpc::ClientContext ctx;
  SetDeadline(ctx, call_timeout_);
  pluginv2::QueryDataResponse resp;
  grpc::Status st = data_->QueryData(&ctx, request, &resp);
  if (!st.ok()) return CallError("/pluginv2.Data/QueryData", st);
  return resp;
}

base::Result<std::string> PluginClient::CollectMetrics(const std::string& plugin_id) {
  grpc::ClientContext ctx;
  SetDeadline(ctx, call_timeout_);
  pluginv2::CollectMetricsRequest req;
  FillPluginContext(*req.mutable_plugincontext(), plugin_id);
  pluginv2::CollectMetricsResponse resp;
  grpc::Status st = diagnostics_->CollectMetrics(&ctx, req, &resp);
  if (!st.ok()) return CallError("/pluginv2.Diagnostics/CollectMetrics", st);
  return resp.metrics().prometheus();
}

base::Error PluginClient::Shutdown(base::Duration timeout) {
  auto stub = plugin::GRPCController::NewStub(channel_);
  grpc::ClientContext ctx;
  SetDeadline(ctx, timeout);
  plugin::Empty req, resp;
  grpc::Status st = stub->Shutdown(&ctx, req, &resp);
  switch (st.error_code()) {
    case grpc::StatusCode::OK:
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::UNAVAILABLE:
      return nullptr;
    default:
      return CallError("/plugin.GRPCController/Shutdown", st);
  }
}

}  // namespace orvane::tools
