#include "tools/plugin_host/plugin_client.h"

#include <grpcpp/grpcpp.h>

#include <chrono>

#include "genproto/grpc/health/v1/health.grpc.pb.h"
#include "genproto/plugin/grpc_controller.grpc.pb.h"
#include "base/scope_exit.h"
#include "json/reader.h"

namespace orvane::tools {
namespace {

// Answers of several megabytes are normal for data queries; the bound keeps a broken plugin from
// making us allocate without limit.
constexpr int kMaxReceiveBytes = 256 << 20;

// Keeps the numeric code and message of the status and puts the method path in front. The binary
// details of the status are not carried over.
base::Error CallError(const char* method, const grpc::Status& status) {
  base::Error err =
      base::FromGrpcStatus(base::GrpcStatus{static_cast<int>(status.error_code()), status.error_message(), ""});
  return base::Wrap(err, method);
}

// The deadline is a point in time, not a length, so it starts to run here and not when the call is
// sent. For a stream it covers the whole answer, not each message. A ClientContext serves a single
// call, which is why each method makes its own and sets this again.
void SetDeadline(grpc::ClientContext& ctx, base::Duration timeout) {
  ctx.set_deadline(std::chrono::system_clock::now() +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout));
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void FillPluginContext(pluginv2::PluginContext& pc, const std::string& plugin_id, const CallSettings* settings) {
  if (settings != nullptr) return FillPluginContextFrom(pc, plugin_id, *settings);
  FillPluginContextFrom(pc, plugin_id, *DefaultCallSettings());
}

base::Result<pluginv2::QueryDataRequest> BuildQueryDataRequest(const QueryOptions& options) {
  json::Reader check(options.json);
  if (!check.Skip() || !check.ReadEnd()) {
    return base::Wrap(check.error(), "query JSON is not a JSON document");
  }
  pluginv2::QueryDataRequest req;
  const CallSettings& settings = options.settings ? *options.settings : *DefaultCallSettings();
  FillPluginContext(*req.mutable_plugincontext(), options.plugin_id, &settings);
  req.set_format(static_cast<pluginv2::DataFrameFormat>(options.format));
  const int64_t now = NowMillis();
  for (const std::string& ref : options.ref_ids) {
    pluginv2::DataQuery& q = *req.add_queries();
    q.set_refid(ref);
    q.set_querytype(options.query_type);
    q.set_json(options.json);
    q.set_maxdatapoints(1000);
    q.set_intervalms(1000);
    q.mutable_timerange()->set_fromepochms(settings.from.Resolve(now));
    q.mutable_timerange()->set_toepochms(settings.to.Resolve(now));
  }
  return req;
}

base::Result<pluginv2::QueryChunkedDataRequest> BuildQueryChunkedDataRequest(
    const QueryOptions& options, const std::vector<std::pair<std::string, std::string>>& queries) {
  QueryOptions one = options;
  one.ref_ids.clear();
  pluginv2::QueryChunkedDataRequest req;
  for (const auto& [ref, model] : queries) {
    one.ref_ids = {ref};
    one.json = model;
    ORVANE_ASSIGN_OR_RETURN(pluginv2::QueryDataRequest q, BuildQueryDataRequest(one));
    *req.add_queries() = q.queries(0);
    if (!req.has_plugincontext()) *req.mutable_plugincontext() = q.plugincontext();
  }
  if (!req.has_plugincontext()) {
    FillPluginContext(*req.mutable_plugincontext(), options.plugin_id, options.settings.get());
  }
  req.set_format(static_cast<pluginv2::DataFrameFormat>(options.format));
  return req;
}

base::Result<std::unique_ptr<PluginClient>> PluginClient::Connect(const Handshake& handshake,
                                                                  const ClientCertificate* cert,
                                                                  base::Duration connect_timeout,
                                                                  base::Duration call_timeout) {
  const bool tls = !handshake.server_cert_der.empty();
  // Both mismatches are caught before a channel exists. Otherwise they would show up only as a
  // connection that never becomes ready, reported after the full timeout without the cause.
  if (tls && cert == nullptr) {
    return base::New("plugin announced a server certificate but was given no client certificate (use --mtls)");
  }
  if (!tls && cert != nullptr) {
    return base::New("plugin was given a client certificate but announced no server certificate");
  }
  grpc::ChannelArguments args;
  // gRPC refuses received messages above 4 MB unless told otherwise; 256 << 20 is 268435456 bytes.
  args.SetMaxReceiveMessageSize(kMaxReceiveBytes);
  // One connection for the whole session, never shared with other channels of this process.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (tls) {
    grpc::SslCredentialsOptions ssl;
    // gRPC wants PEM, while the handshake carries DER. With this single root, a server showing a
    // certificate that does not chain to it is refused, even one signed by a public authority.
    ssl.pem_root_certs = DerToPem(handshake.server_cert_der);
    ssl.pem_private_key = cert->key_pem;
    ssl.pem_cert_chain = cert->cert_pem;
    creds = grpc::SslCredentials(ssl);
    // The name in the certificate is checked against "localhost" instead of the address dialled,
    // so the plugin's certificate has to carry that name.
    args.SetSslTargetNameOverride("localhost");
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  // The constructor is private, so std::make_unique cannot call it. On a failure below, the
  // pointer frees the half-built client.
  std::unique_ptr<PluginClient> c(new PluginClient());
  c->call_timeout_ = call_timeout;
  c->channel_ = grpc::CreateCustomChannel(handshake.Target(), creds, args);
  const auto deadline = std::chrono::system_clock::now() +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(connect_timeout);
  // A new channel does not connect by itself; this call starts the attempt and blocks. gRPC keeps
  // retrying until the deadline, so an address where nobody listens is reported only after the
  // whole `connect_timeout`.
  if (!c->channel_->WaitForConnected(deadline)) {
    return base::Errorf("cannot connect to the plugin at %s%s", handshake.Target().c_str(),
                        tls ? " with mutual TLS" : "");
  }
  // Creating a stub sends nothing. Each one shares ownership of the channel.
  c->data_ = pluginv2::Data::NewStub(c->channel_);
  c->diagnostics_ = pluginv2::Diagnostics::NewStub(c->channel_);
  c->resource_ = pluginv2::Resource::NewStub(c->channel_);
  c->stream_ = pluginv2::Stream::NewStub(c->channel_);
  c->admission_ = pluginv2::AdmissionControl::NewStub(c->channel_);
  c->conversion_ = pluginv2::ResourceConversion::NewStub(c->channel_);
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
  // A plugin that answers NOT_SERVING gives a successful result with that name, so the caller has
  // to compare the text. An error means that the check itself failed.
  return grpc::health::v1::HealthCheckResponse::ServingStatus_Name(resp.status());
}

base::Result<pluginv2::CheckHealthResponse> PluginClient::CheckHealth(const std::string& plugin_id,
                                                                      const CallSettings* settings) {
  grpc::ClientContext ctx;
  SetDeadline(ctx, call_timeout_);
  pluginv2::CheckHealthRequest req;
  FillPluginContext(*req.mutable_plugincontext(), plugin_id, settings);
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

base::Result<std::string> PluginClient::CollectMetrics(const std::string& plugin_id, const CallSettings* settings) {
  grpc::ClientContext ctx;
  SetDeadline(ctx, call_timeout_);
  pluginv2::CollectMetricsRequest req;
  FillPluginContext(*req.mutable_plugincontext(), plugin_id, settings);
  pluginv2::CollectMetricsResponse resp;
  grpc::Status st = diagnostics_->CollectMetrics(&ctx, req, &resp);
  if (!st.ok()) return CallError("/pluginv2.Diagnostics/CollectMetrics", st);
  return resp.metrics().prometheus();
}

namespace {

// Reads a server stream to its end, handing each message to `on_message`. An error of the
// callback cancels the call and wins over the status that the cancel brings.
template <class M, class F>
base::Error ReadStream(const char* method, grpc::ClientContext& ctx, grpc::ClientReader<M>& reader,
                       const F& on_message) {
  // One message object is reused for every read, so the callback must copy what it wants to keep.
  M msg;
  base::Error failed;
  while (reader.Read(&msg)) {
    failed = on_message(msg);
    if (failed) {
      // Only asks for the cancel; messages already on their way can still arrive.
      ctx.TryCancel();
      break;
    }
  }
  if (failed) {
    // Finish expects that nothing is left to read, so the rest is read and dropped without
    // reaching the callback.
    while (reader.Read(&msg)) {
    }
  }
  grpc::Status st = reader.Finish();
  if (failed) return failed;
  // Messages may have been handed over before this error, so the caller can hold part of an
  // answer.
  if (!st.ok()) return CallError(method, st);
  return nullptr;
}

}  // namespace

// The callback runs on the calling thread between two reads, and the time it takes counts against
// `call_timeout_`, which covers the whole answer. A stream that ends well without a message
// succeeds without calling it.
base::Error PluginClient::CallResource(
    const pluginv2::CallResourceRequest& request,
    const std::function<base::Error(const pluginv2::CallResourceResponse&)>& on_message) {
  grpc::ClientContext ctx;
  SetDeadline(ctx, call_timeout_);
  auto reader = resource_->CallResource(&ctx, request);
  return ReadStream("/pluginv2.Resource/CallResource", ctx, *reader, on_message);
}

base::Error PluginClient::QueryChunkedData(
    const pluginv2::QueryChunkedDataRequest& request,
    const std::function<base::Error(const pluginv2::QueryChunkedDataResponse&)>& on_message) {
  grpc::ClientContext ctx;
  SetDeadline(ctx, call_timeout_);
  auto reader = data_->QueryChunkedData(&ctx, request);
  return ReadStream("/pluginv2.Data/QueryChunkedData", ctx, *reader, on_message);
}

void StreamCanceler::Cancel() {
  runtime::MutexLock lock(mu_);
  cancelled_ = true;
  if (ctx_ != nullptr) ctx_->TryCancel();
}

bool StreamCanceler::cancelled() {
  runtime::MutexLock lock(mu_);
  return cancelled_;
}

base::Error PluginClient::RunStream(const pluginv2::RunStreamRequest& request, const StreamLimits& limits,
                                    const std::function<base::Error(const pluginv2::StreamPacket&)>& on_packet,
                                    StreamCanceler* canceler) {
  grpc::ClientContext ctx;
  const bool timed = limits.time.count() > 0;
  SetDeadline(ctx, timed ? limits.time : call_timeout_);
  auto reader = stream_->RunStream(&ctx, request);
  if (canceler != nullptr) {
    runtime::MutexLock lock(canceler->mu_);
    canceler->ctx_ = &ctx;
    if (canceler->cancelled_) ctx.TryCancel();
  }
  base::ScopeExit forget([canceler] {
    if (canceler == nullptr) return;
    runtime::MutexLock lock(canceler->mu_);
    canceler->ctx_ = nullptr;
  });
  int64_t packets = 0;
  bool enough = false;
  pluginv2::StreamPacket packet;
  base::Error failed;
  while (reader->Read(&packet)) {
    ++packets;
    failed = on_packet(packet);
    if (failed || (limits.max_packets > 0 && packets >= limits.max_packets)) {
      enough = !failed;
      ctx.TryCancel();
      while (reader->Read(&packet)) {
      }
      break;
    }
  }
  grpc::Status st = reader->Finish();
  if (failed) return failed;
  // Ending the stream ourselves, by count or by time, is what was asked for.
  if ((enough || (canceler != nullptr && canceler->cancelled())) && st.error_code() == grpc::StatusCode::CANCELLED) {
    return nullptr;
  }
  if (timed && st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) return nullptr;
  if (!st.ok()) return CallError("/pluginv2.Stream/RunStream", st);
  return nullptr;
}

// Fails only when the call does; what the plugin answered is returned without being examined. The
// same holds for PublishStream.
base::Result<pluginv2::SubscribeStreamResponse> PluginClient::SubscribeStream(
    const pluginv2::SubscribeStreamRequest& request) {
  grpc::ClientContext ctx;
  SetDeadline(ctx, call_timeout_);
  pluginv2::SubscribeStreamResponse resp;
  grpc::Status st = stream_->SubscribeStream(&ctx, request, &resp);
  if (!st.ok()) return CallError("/pluginv2.Stream/SubscribeStream", st);
  return resp;
}

base::Result<pluginv2::PublishStreamResponse> PluginClient::PublishStream(
    const pluginv2::PublishStreamRequest& request) {
  grpc::ClientContext ctx;
  SetDeadline(ctx, call_timeout_);
  pluginv2::PublishStreamResponse resp;
  grpc::Status st = stream_->PublishStream(&ctx, request, &resp);
  if (!st.ok()) return CallError("/pluginv2.Stream/PublishStream", st);
  return resp;
}

// An answer that turns the object down is still a successful result here, so callers have to read
// the response. MutateAdmission works in the same way over the same stub.
base::Result<pluginv2::ValidationResponse> PluginClient::ValidateAdmission(const pluginv2::AdmissionRequest& request) {
  grpc::ClientContext ctx;
  SetDeadline(ctx, call_timeout_);
  pluginv2::ValidationResponse resp;
  grpc::Status st = admission_->ValidateAdmission(&ctx, request, &resp);
  if (!st.ok()) return CallError("/pluginv2.AdmissionControl/ValidateAdmission", st);
  return resp;
}

base::Result<pluginv2::MutationResponse> PluginClient::MutateAdmission(const pluginv2::AdmissionRequest& request) {
  grpc::ClientContext ctx;
  SetDeadline(ctx, call_timeout_);
  pluginv2::MutationResponse resp;
  grpc::Status st = admission_->MutateAdmission(&ctx, request, &resp);
  if (!st.ok()) return CallError("/pluginv2.AdmissionControl/MutateAdmission", st);
  return resp;
}

base::Result<pluginv2::ConversionResponse> PluginClient::ConvertObjects(const pluginv2::ConversionRequest& request) {
  grpc::ClientContext ctx;
  SetDeadline(ctx, call_timeout_);
  pluginv2::ConversionResponse resp;
  grpc::Status st = conversion_->ConvertObjects(&ctx, request, &resp);
  if (!st.ok()) return CallError("/pluginv2.ResourceConversion/ConvertObjects", st);
  return resp;
}

// Bounded by its own `timeout`, not by `call_timeout_`.
base::Error PluginClient::Shutdown(base::Duration timeout) {
  auto stub = plugin::GRPCController::NewStub(channel_);
  grpc::ClientContext ctx;
  SetDeadline(ctx, timeout);
  plugin::Empty req, resp;
  grpc::Status st = stub->Shutdown(&ctx, req, &resp);
  switch (st.error_code()) {
    case grpc::StatusCode::OK:
    case grpc::StatusCode::CANCELLED:
    // gRPC also reports this when nothing answers at the address, so shutting down a plugin that
    // has already gone succeeds. Success therefore does not show that the process has exited; the
    // caller has to wait for that itself.
    case grpc::StatusCode::UNAVAILABLE:
      return nullptr;
    // Includes a deadline that ran out: a plugin that hangs is reported as an error.
    default:
      return CallError("/plugin.GRPCController/Shutdown", st);
  }
}

}  // namespace orvane::tools
