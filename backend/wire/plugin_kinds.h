// The protocol services of the plugin, as the kit implements them, and the plugin kinds that put
// them on the gRPC server.
//
// One interface per service of the plugin protocol (pluginv2), with exactly that service's methods:
// `DiagnosticsServer`, `ResourceServer`, `DataServer`, `StreamServer`, `AdmissionServer` and
// `ConversionServer`. A unary method takes the call context and the wire request and gives the
// wire response or an error; a server-streaming method takes the wire request and a sender of
// response messages (which also holds the call's context) and gives an error. The protocol
// adapters (data_adapter.h, diagnostics_adapter.h, ...) implement them.
//
// One plugin kind per service (`DiagnosticsGRPCPlugin` ... `ConversionGRPCPlugin`, each a name
// for GRPCPluginKind of the service's interface) holds an implementation; its GRPCServer
// registers a thin gRPC wrapper for it under the service's name ("pluginv2.Diagnostics",
// "pluginv2.Resource", "pluginv2.Data", "pluginv2.Stream",
// "pluginv2.AdmissionControl", "pluginv2.ResourceConversion"). A wrapper passes every call
// unchanged to the implementation: it makes the call context from the gRPC call (cancellation by
// the host, deadline), hands over the request and turns the error into the call's gRPC status
// (`GRPCStatusFromError`). A failure raised inside a call (an exception, such as a usage fault)
// ends that call alone: the kind's recovery handler, when it has one, turns it into the call's
// error; without one the call ends with status Unknown and "panic triggered: <what>".
//
// Requests are taken by rvalue reference: the implementation may move the request's bytes out.
// The wrappers hand over the message that the gRPC server decoded for the call (it belongs to
// the call and is destroyed when the method returns), so no request bytes are copied; a server
// interceptor that reads the request must do so when it is received, not after the call ran.
//
// Thread-safety: implementations and kinds are made before serving and only read afterwards; the
// gRPC server calls the wrappers from many threads at once, so implementations must be safe for
// concurrent calls. A kind must outlive the server it registered its wrapper on.
#pragma once

#include <exception>
#include <functional>
#include <atomic>
#include <memory>
#include <vector>

#include "backend/grpcplugin/plugin.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "genproto/pluginv2/backend.pb.h"

namespace grpc {
class ServerBuilder;
class ServerContext;
class Service;
class Status;
}  // namespace grpc

namespace orvane::backend {

// The sender of a server-streaming call: one Send per response message. Not synchronised: a
// caller that sends from several tasks at once serialises its sends itself.
template <class Message>
class ServerStreamSender {
 public:
  virtual ~ServerStreamSender() = default;
  // The call's context: cancelled when the host cancels the call or the call ends.
  virtual const base::Context& Context() const = 0;
  // Writes one message; an error when the call has ended or the message could not be written.
  virtual base::Error Send(const Message& message) = 0;
};

class DiagnosticsServer {
 public:
  virtual ~DiagnosticsServer() = default;
  virtual base::Result<pluginv2::CheckHealthResponse> CheckHealth(const base::Context& ctx,
                                                                  pluginv2::CheckHealthRequest&& req) = 0;
  virtual base::Result<pluginv2::CollectMetricsResponse> CollectMetrics(const base::Context& ctx,
                                                                        pluginv2::CollectMetricsRequest&& req) = 0;
};

class ResourceServer {
 public:
  virtual ~ResourceServer() = default;
  virtual base::Error CallResource(pluginv2::CallResourceRequest&& req,
                                   ServerStreamSender<pluginv2::CallResourceResponse>& sender) = 0;
};

class DataServer {
 public:
  virtual ~DataServer() = default;
  virtual base::Result<pluginv2::QueryDataResponse> QueryData(const base::Context& ctx,
                                                              pluginv2::QueryDataRequest&& req) = 0;
  // QueryData into `out`, an empty message of the caller's (the server's response, possibly on
  // the call's arena); `req` may be taken apart. What `out` holds after an error is not sent.
  // By default the answer of QueryData is moved into `out`.
  virtual base::Error QueryDataInto(const base::Context& ctx, pluginv2::QueryDataRequest& req,
                                    pluginv2::QueryDataResponse& out);
  virtual base::Error QueryChunkedData(pluginv2::QueryChunkedDataRequest&& req,
                                       ServerStreamSender<pluginv2::QueryChunkedDataResponse>& sender) = 0;
};

class StreamServer {
 public:
  virtual ~StreamServer() = default;
  virtual base::Result<pluginv2::SubscribeStreamResponse> SubscribeStream(const base::Context& ctx,
                                                                          pluginv2::SubscribeStreamRequest&& req) = 0;
  virtual base::Result<pluginv2::PublishStreamResponse> PublishStream(const base::Context& ctx,
                                                                      pluginv2::PublishStreamRequest&& req) = 0;
  virtual base::Error RunStream(pluginv2::RunStreamRequest&& req,
                                ServerStreamSender<pluginv2::StreamPacket>& sender) = 0;
};

class AdmissionServer {
 public:
  virtual ~AdmissionServer() = default;
  virtual base::Result<pluginv2::ValidationResponse> ValidateAdmission(const base::Context& ctx,
                                                                       pluginv2::AdmissionRequest&& req) = 0;
  virtual base::Result<pluginv2::MutationResponse> MutateAdmission(const base::Context& ctx,
                                                                   pluginv2::AdmissionRequest&& req) = 0;
};

class ConversionServer {
 public:
  virtual ~ConversionServer() = default;
  virtual base::Result<pluginv2::ConversionResponse> ConvertObjects(const base::Context& ctx,
                                                                    pluginv2::ConversionRequest&& req) = 0;
};

// Turns a failure raised inside a call into the call's error. The serving frame passes its
// recovery step here (which logs the failure); it is called inside the failing call, on its
// thread, while the exception is being handled.
using RecoveryHandler = std::function<base::Error(std::exception_ptr failure)>;

// The error of a failure without a recovery handler: status Unknown, "panic triggered: <what>"
// (the exception's what() text, or "unknown exception").
base::Error DefaultRecovery(std::exception_ptr failure);

// The gRPC status of a call that ended with `err`: OK for null; the status an error carries
// (itself or through its chain: its code and details, and its message when the error is that
// status itself, else the error's whole message); Cancelled and DeadlineExceeded for the call
// context's cancellation and deadline errors; else Unknown with the error's message. A carried
// status with code OK still gives Unknown, so that a failure never goes out as a success.
grpc::Status GRPCStatusFromError(const base::Error& err);

// The call context of a gRPC call, for code that serves calls outside the kinds' wrappers: it is
// done when the host cancels the call, when its deadline passes, or once `CallContext` is
// destroyed (the call has ended), whichever comes first. `server_context` must outlive this
// object; the context may outlive both (it then reads as cancelled).
class CallContext {
 public:
  explicit CallContext(grpc::ServerContext& server_context);
  // For a call of the async API, where the server context may be asked whether the call was
  // cancelled only once its end was delivered: `cancelled` reads true from then on if it was.
  CallContext(grpc::ServerContext& server_context, std::shared_ptr<const std::atomic<bool>> cancelled);
  ~CallContext();
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

  const base::Context& context() const { return ctx_; }

 private:
  struct Link;
  std::shared_ptr<Link> link_;
  base::Canceler cancel_;
  base::Context ctx_;
};

// The member by which a kind holds its implementation, named after the implementation's interface
// (DiagnosticsGRPCPlugin::DiagnosticsServer, ...): the one part of a kind that a template
// parameter cannot name, so it lives in a base of its own. `kHeld` points at it.
template <class Server>
struct GRPCPluginMember;

template <>
struct GRPCPluginMember<DiagnosticsServer> {
  std::shared_ptr<backend::DiagnosticsServer> DiagnosticsServer;
  static constexpr auto kHeld = &GRPCPluginMember::DiagnosticsServer;
};
template <>
struct GRPCPluginMember<ResourceServer> {
  std::shared_ptr<backend::ResourceServer> ResourceServer;
  static constexpr auto kHeld = &GRPCPluginMember::ResourceServer;
};
template <>
struct GRPCPluginMember<DataServer> {
  std::shared_ptr<backend::DataServer> DataServer;
  static constexpr auto kHeld = &GRPCPluginMember::DataServer;
};
template <>
struct GRPCPluginMember<StreamServer> {
  std::shared_ptr<backend::StreamServer> StreamServer;
  static constexpr auto kHeld = &GRPCPluginMember::StreamServer;
};
template <>
struct GRPCPluginMember<AdmissionServer> {
  std::shared_ptr<backend::AdmissionServer> AdmissionServer;
  static constexpr auto kHeld = &GRPCPluginMember::AdmissionServer;
};
template <>
struct GRPCPluginMember<ConversionServer> {
  std::shared_ptr<backend::ConversionServer> ConversionServer;
  static constexpr auto kHeld = &GRPCPluginMember::ConversionServer;
};

// The plugin kind of one service, for `Server` its interface. It holds one implementation (the
// member above) and an optional recovery handler; GRPCServer registers the kind's wrapper on
// `builder` and never fails (a wrapper whose inline methods do not match the generated service
// is a fault of the kit's own, thrown as a UsageFault: see grpcplugin::UnaryMethodIndex). A null
// implementation registers nothing (the service is then not served). Only the six interfaces
// above are instantiated (in plugin_kinds.cc).
template <class Server>
class GRPCPluginKind final : public grpcplugin::GRPCPlugin, public GRPCPluginMember<Server> {
 public:
  explicit GRPCPluginKind(std::shared_ptr<Server> server, RecoveryHandler recovery = {});
  ~GRPCPluginKind() override;
  base::Error GRPCServer(grpc::ServerBuilder& builder) override;

  RecoveryHandler Recovery;

 private:
  std::vector<std::unique_ptr<grpc::Service>> wrappers_;  // one per GRPCServer call; kept alive
};

extern template class GRPCPluginKind<DiagnosticsServer>;
extern template class GRPCPluginKind<ResourceServer>;
extern template class GRPCPluginKind<DataServer>;
extern template class GRPCPluginKind<StreamServer>;
extern template class GRPCPluginKind<AdmissionServer>;
extern template class GRPCPluginKind<ConversionServer>;

// The six plugin kinds.
using DiagnosticsGRPCPlugin = GRPCPluginKind<DiagnosticsServer>;
using ResourceGRPCPlugin = GRPCPluginKind<ResourceServer>;
using DataGRPCPlugin = GRPCPluginKind<DataServer>;
using StreamGRPCPlugin = GRPCPluginKind<StreamServer>;
using AdmissionGRPCPlugin = GRPCPluginKind<AdmissionServer>;
using ConversionGRPCPlugin = GRPCPluginKind<ConversionServer>;

}  // namespace orvane::backend
