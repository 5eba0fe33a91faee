// PluginClient: the host's gRPC connection to a started plugin, over the address of its handshake
// line, in plain text or with mutual TLS (the handshake's server certificate as the only root,
// server name "localhost", our client certificate as identity), and the calls plugin-host makes:
// the plugin-process health check, "/pluginv2.Diagnostics/CheckHealth", "/pluginv2.Data/QueryData",
// "/pluginv2.Diagnostics/CollectMetrics", "/plugin.GRPCController/Shutdown", and the calls of
// the resource, stream, chunked-data, admission and conversion services.
//
// Every call has a deadline; a failed call gives "<method path>: rpc error: code = ... desc = ...".
// Thread-safety: all calls may be made from any number of tasks at once over the one channel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "runtime/mutex.h"
#include "genproto/pluginv2/backend.grpc.pb.h"
#include "tools/plugin_host/client_cert.h"
#include "tools/plugin_host/handshake.h"
#include "tools/plugin_host/settings.h"

namespace grpc {
class Channel;
class ClientContext;
}  // namespace grpc

namespace orvane::tools {

// What a data query asks for; see BuildQueryDataRequest.
struct QueryOptions {
  std::vector<std::string> ref_ids = {"A"};
  std::string query_type;
  std::string json = "{}";  // the query model, a JSON document
  int format = 0;           // 0 Arrow, 1 JSON
  std::string plugin_id = "orvane-quillet-datasource";
  // The plugin context and time range; null: DefaultCallSettings().
  std::shared_ptr<const CallSettings> settings;
};

// A request with one query per reference id, each with `query_type`, `json`, the settings' time
// range (default the last hour), 1000 data points and a 1 s interval, inside the plugin context
// of the settings (see settings.h) for `plugin_id`, as the host sends them. Fails with
// "query JSON is not a JSON document: <reader error>".
base::Result<pluginv2::QueryDataRequest> BuildQueryDataRequest(const QueryOptions& options);

// The same for a chunked query: one query per (reference id, model) pair, the other members as
// BuildQueryDataRequest makes them. Fails like it for a model that is not a JSON document.
base::Result<pluginv2::QueryChunkedDataRequest> BuildQueryChunkedDataRequest(
    const QueryOptions& options, const std::vector<std::pair<std::string, std::string>>& queries);

// The plugin context that plugin-host sends with every call (see BuildQueryDataRequest), from
// `settings` (null: DefaultCallSettings()).
void FillPluginContext(pluginv2::PluginContext& pc, const std::string& plugin_id,
                       const CallSettings* settings = nullptr);

// How a RunStream call ends on our side: after `max_packets` packets (0: no limit) or after
// `time` (0: the call timeout, which then counts as a failure); both end it as a success.
struct StreamLimits {
  int64_t max_packets = 0;
  base::Duration time{0};
};

// Lets another task end a RunStream call, which then ends as a success, as after max_packets.
// One canceler serves one call; Cancel may come before, during or after it.
class StreamCanceler {
 public:
  void Cancel();
  bool cancelled();

 private:
  friend class PluginClient;
  runtime::Mutex mu_;
  grpc::ClientContext* ctx_ ORVANE_GUARDED_BY(mu_) ORVANE_PT_GUARDED_BY(mu_) = nullptr;  // the running call's
  bool cancelled_ ORVANE_GUARDED_BY(mu_) = false;
};

class PluginClient {
 public:
  // Opens the channel and waits up to `connect_timeout` until it is ready. `cert` is the client
  // identity for TLS and must be given exactly when the handshake announces a server certificate.
  static base::Result<std::unique_ptr<PluginClient>> Connect(const Handshake& handshake, const ClientCertificate* cert,
                                                             base::Duration connect_timeout,
                                                             base::Duration call_timeout);

  // The status that "grpc.health.v1.Health" reports for the service "plugin" ("SERVING", ...).
  base::Result<std::string> ProcessHealth();
  base::Result<pluginv2::CheckHealthResponse> CheckHealth(const std::string& plugin_id,
                                                          const CallSettings* settings = nullptr);
  base::Result<pluginv2::QueryDataResponse> QueryData(const pluginv2::QueryDataRequest& request);
  // The Prometheus text of the plugin.
  base::Result<std::string> CollectMetrics(const std::string& plugin_id, const CallSettings* settings = nullptr);
  // Asks the plugin to stop. The plugin stops its server while answering, so a cancelled or
  // unavailable answer counts as success.
  base::Error Shutdown(base::Duration timeout);

  // Streaming answers go to `on_message` as they arrive; an error it gives cancels the call and
  // is given back.
  base::Error CallResource(const pluginv2::CallResourceRequest& request,
                           const std::function<base::Error(const pluginv2::CallResourceResponse&)>& on_message);
  base::Error QueryChunkedData(const pluginv2::QueryChunkedDataRequest& request,
                               const std::function<base::Error(const pluginv2::QueryChunkedDataResponse&)>& on_message);
  base::Error RunStream(const pluginv2::RunStreamRequest& request, const StreamLimits& limits,
                        const std::function<base::Error(const pluginv2::StreamPacket&)>& on_packet,
                        StreamCanceler* canceler = nullptr);
  base::Result<pluginv2::SubscribeStreamResponse> SubscribeStream(const pluginv2::SubscribeStreamRequest& request);
  base::Result<pluginv2::PublishStreamResponse> PublishStream(const pluginv2::PublishStreamRequest& request);
  base::Result<pluginv2::ValidationResponse> ValidateAdmission(const pluginv2::AdmissionRequest& request);
  base::Result<pluginv2::MutationResponse> MutateAdmission(const pluginv2::AdmissionRequest& request);
  base::Result<pluginv2::ConversionResponse> ConvertObjects(const pluginv2::ConversionRequest& request);

  pluginv2::Data::Stub& data() { return *data_; }
  base::Duration call_timeout() const { return call_timeout_; }

 private:
  PluginClient() = default;

  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pluginv2::Data::Stub> data_;
  std::unique_ptr<pluginv2::Diagnostics::Stub> diagnostics_;
  std::unique_ptr<pluginv2::Resource::Stub> resource_;
  std::unique_ptr<pluginv2::Stream::Stub> stream_;
  std::unique_ptr<pluginv2::AdmissionControl::Stub> admission_;
  std::unique_ptr<pluginv2::ResourceConversion::Stub> conversion_;
  base::Duration call_timeout_{};
};

}  // namespace orvane::tools
