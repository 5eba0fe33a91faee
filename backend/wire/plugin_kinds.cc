#include "backend/wire/plugin_kinds.h"

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "genproto/pluginv2/backend.grpc.pb.h"
#include "backend/grpcplugin/inline_calls.h"
#include "backend/grpcplugin/recovery.h"
#include "runtime/mutex.h"

namespace orvane::backend {

base::Error DataServer::QueryDataInto(const base::Context& ctx, pluginv2::QueryDataRequest& req,
                                      pluginv2::QueryDataResponse& out) {
  base::Result<pluginv2::QueryDataResponse> result = QueryData(ctx, std::move(req));
  if (!result.ok()) return result.error();
  out = std::move(*result);  // a swap on the same arena, else a copy
  return nullptr;
}

namespace {

// The gRPC sync server hands the request over as const, but it is a message decoded for this call
// alone and destroyed as soon as the method returns; taking its contents over saves copying every
// byte field of the request.
template <class Request>
Request&& TakeRequest(const Request* request) {
  return std::move(*const_cast<Request*>(request));
}

// The error of a failed write on a call's stream.
base::Error SendError(const base::Context& ctx) {
  if (base::Error err = ctx.Err()) return base::Wrap(err, "failed to send message");
  return base::New("failed to send message: the call has ended");
}

template <class Message>
class WriterSender final : public ServerStreamSender<Message> {
 public:
  WriterSender(const base::Context& ctx, grpc::ServerWriter<Message>& writer) : ctx_(ctx), writer_(writer) {}

  // ServerStreamSender
  const base::Context& Context() const override { return ctx_; }
  base::Error Send(const Message& message) override {
    if (writer_.Write(message)) return nullptr;
    return SendError(ctx_);
  }

 private:
  const base::Context& ctx_;
  grpc::ServerWriter<Message>& writer_;
};

// Runs one call: its context, the call itself, the recovery of a failure raised inside it and the
// gRPC status of its error.
template <class Call>
grpc::Status Serve(grpc::ServerContext* server_context, std::shared_ptr<const std::atomic<bool>> cancelled,
                   const RecoveryHandler& recovery, Call&& call) {
  base::Error err;
  {
    CallContext ctx(*server_context, std::move(cancelled));
    try {
      err = call(ctx.context());
    } catch (...) {
      err = recovery ? recovery(std::current_exception()) : DefaultRecovery(std::current_exception());
      // A recovery step must end the call with an error: the call did not complete.
      if (!err) err = DefaultRecovery(std::current_exception());
    }
  }
  return GRPCStatusFromError(err);
}

template <class Call>
grpc::Status Serve(grpc::ServerContext* server_context, const RecoveryHandler& recovery, Call&& call) {
  return Serve(server_context, nullptr, recovery, std::forward<Call>(call));
}

// Unary calls: the response goes into the message the gRPC server sends.
template <class Response, class Call>
grpc::Status ServeUnary(grpc::ServerContext* server_context, std::shared_ptr<const std::atomic<bool>> cancelled,
                        const RecoveryHandler& recovery, Response* response, Call&& call) {
  return Serve(server_context, std::move(cancelled), recovery, [&](const base::Context& ctx) -> base::Error {
    base::Result<Response> result = call(ctx);
    if (!result.ok()) return result.error();
    *response = std::move(*result);  // same (heap) arena: a swap, not a copy
    return nullptr;
  });
}

template <class Response, class Call>
grpc::Status ServeUnary(grpc::ServerContext* server_context, const RecoveryHandler& recovery, Response* response,
                        Call&& call) {
  return ServeUnary(server_context, nullptr, recovery, response, std::forward<Call>(call));
}

// Requests parsed onto arenas crash inside Debian's (uninstrumented) libprotobuf when the arena is
// destroyed in the thread-sanitizer build, and only there (the address-sanitizer build finds
// nothing), so that build parses them onto the heap.
#if defined(__SANITIZE_THREAD__)
constexpr bool kArenaRequests = false;
#else
constexpr bool kArenaRequests = true;
#endif

// Serves one unary method inline (grpcplugin/inline_calls.h): `request` asks the server for its
// next call, `handle` runs the call.
template <class Request, class Response, bool OnArena = false>
void AddInline(grpcplugin::InlineServer& inline_server,
               typename grpcplugin::InlineUnaryCall<Request, Response, OnArena>::RequestFn request,
               typename grpcplugin::InlineUnaryCall<Request, Response, OnArena>::HandleFn handle) {
  using Call = grpcplugin::InlineUnaryCall<Request, Response, OnArena>;
  // Two calls of each method requested at a time, so that a burst finds one requested already.
  constexpr int kOutstanding = 2;
  auto method = std::make_shared<const typename Call::Method>(
      typename Call::Method{std::move(request), std::move(handle), &inline_server.queue()});
  inline_server.AddPost([method] {
    for (int i = 0; i < kOutstanding; ++i) Call::Post(method);
  });
}

// Marks the unary method NAME of the wrapper's generated service async and serves it inline; the
// wrapper's synchronous override then goes unused. The method's number comes from the service's
// descriptor by NAME, the same name that picks the implementation's method, so the two cannot
// disagree; a name, request or response that the service does not have throws at registration.
#define ORVANE_INLINE_UNARY(inline_server, Req, Resp, NAME)                                                            \
  do {                                                                                                                 \
    const int index = grpcplugin::UnaryMethodIndex<Protocol, Req, Resp>(#NAME);                                        \
    MarkMethodAsync(index);                                                                                            \
    AddInline<Req, Resp>(                                                                                              \
        inline_server,                                                                                                 \
        [this, index](grpc::ServerContext* c, Req* q, grpc::ServerAsyncResponseWriter<Resp>* w,                        \
                      grpc::ServerCompletionQueue* cq, void* tag) { RequestAsyncUnary(index, c, q, w, cq, cq, tag); }, \
        [this](grpc::ServerContext* c, Req* q, Resp* r, std::shared_ptr<const std::atomic<bool>> cancelled) {          \
          return ServeUnary(c, std::move(cancelled), recovery_, r,                                                     \
                            [&](const base::Context& ctx) { return server->NAME(ctx, std::move(*q)); });               \
        });                                                                                                            \
  } while (false)

// What every wrapper holds: the implementation (as `server`) and the recovery handler. `Protocol`
// is the generated service (pluginv2::Data, ...).
template <class Generated, class Server>
class WrapperBase : public Generated::Service {
 public:
  using Protocol = Generated;

  WrapperBase(std::shared_ptr<Server> s, RecoveryHandler r) : server(std::move(s)), recovery_(std::move(r)) {}

  const std::shared_ptr<Server> server;

 protected:
  const RecoveryHandler recovery_;
};

class diagnosticsGRPCServer final : public WrapperBase<pluginv2::Diagnostics, DiagnosticsServer> {
 public:
  using WrapperBase::WrapperBase;

  grpc::Status CheckHealth(grpc::ServerContext* context, const pluginv2::CheckHealthRequest* request,
                           pluginv2::CheckHealthResponse* response) override {
    return ServeUnary(context, recovery_, response,
                      [&](const base::Context& ctx) { return server->CheckHealth(ctx, TakeRequest(request)); });
  }
  grpc::Status CollectMetrics(grpc::ServerContext* context, const pluginv2::CollectMetricsRequest* request,
                              pluginv2::CollectMetricsResponse* response) override {
    return ServeUnary(context, recovery_, response,
                      [&](const base::Context& ctx) { return server->CollectMetrics(ctx, TakeRequest(request)); });
  }

  void Inline(grpc::ServerBuilder& builder) {
    grpcplugin::InlineServer* inline_server = grpcplugin::InlineServer::Current(builder);
    if (inline_server == nullptr) return;
    ORVANE_INLINE_UNARY(*inline_server, pluginv2::CheckHealthRequest, pluginv2::CheckHealthResponse, CheckHealth);
    ORVANE_INLINE_UNARY(*inline_server, pluginv2::CollectMetricsRequest, pluginv2::CollectMetricsResponse,
                        CollectMetrics);
  }
};

class resourceGRPCServer final : public WrapperBase<pluginv2::Resource, ResourceServer> {
 public:
  using WrapperBase::WrapperBase;

  grpc::Status CallResource(grpc::ServerContext* context, const pluginv2::CallResourceRequest* request,
                            grpc::ServerWriter<pluginv2::CallResourceResponse>* writer) override {
    return Serve(context, recovery_, [&](const base::Context& ctx) {
      WriterSender<pluginv2::CallResourceResponse> sender(ctx, *writer);
      return server->CallResource(TakeRequest(request), sender);
    });
  }
};

class dataGRPCServer final : public WrapperBase<pluginv2::Data, DataServer> {
 public:
  using WrapperBase::WrapperBase;

  grpc::Status QueryData(grpc::ServerContext* context, const pluginv2::QueryDataRequest* request,
                         pluginv2::QueryDataResponse* response) override {
    return Serve(context, recovery_, [&](const base::Context& ctx) {
      pluginv2::QueryDataRequest&& req = TakeRequest(request);
      return server->QueryDataInto(ctx, req, *response);
    });
  }
  grpc::Status QueryChunkedData(grpc::ServerContext* context, const pluginv2::QueryChunkedDataRequest* request,
                                grpc::ServerWriter<pluginv2::QueryChunkedDataResponse>* writer) override {
    return Serve(context, recovery_, [&](const base::Context& ctx) {
      WriterSender<pluginv2::QueryChunkedDataResponse> sender(ctx, *writer);
      return server->QueryChunkedData(TakeRequest(request), sender);
    });
  }

  void Inline(grpc::ServerBuilder& builder) {
    grpcplugin::InlineServer* inline_server = grpcplugin::InlineServer::Current(builder);
    if (inline_server == nullptr) return;
    // The data adapter converts the request in place, so it is parsed onto an arena, and writes
    // its answer into the response, which then lies on the same arena.
    const int index =
        grpcplugin::UnaryMethodIndex<Protocol, pluginv2::QueryDataRequest, pluginv2::QueryDataResponse>("QueryData");
    MarkMethodAsync(index);
    AddInline<pluginv2::QueryDataRequest, pluginv2::QueryDataResponse, kArenaRequests>(
        *inline_server,
        [this, index](grpc::ServerContext* c, pluginv2::QueryDataRequest* q,
                      grpc::ServerAsyncResponseWriter<pluginv2::QueryDataResponse>* w, grpc::ServerCompletionQueue* cq,
                      void* tag) { RequestAsyncUnary(index, c, q, w, cq, cq, tag); },
        [this](grpc::ServerContext* c, pluginv2::QueryDataRequest* q, pluginv2::QueryDataResponse* r,
               std::shared_ptr<const std::atomic<bool>> cancelled) {
          return Serve(c, std::move(cancelled), recovery_,
                       [&](const base::Context& ctx) { return server->QueryDataInto(ctx, *q, *r); });
        });
  }
};

class streamGRPCServer final : public WrapperBase<pluginv2::Stream, StreamServer> {
 public:
  using WrapperBase::WrapperBase;

  grpc::Status SubscribeStream(grpc::ServerContext* context, const pluginv2::SubscribeStreamRequest* request,
                               pluginv2::SubscribeStreamResponse* response) override {
    return ServeUnary(context, recovery_, response,
                      [&](const base::Context& ctx) { return server->SubscribeStream(ctx, TakeRequest(request)); });
  }
  grpc::Status RunStream(grpc::ServerContext* context, const pluginv2::RunStreamRequest* request,
                         grpc::ServerWriter<pluginv2::StreamPacket>* writer) override {
    return Serve(context, recovery_, [&](const base::Context& ctx) {
      WriterSender<pluginv2::StreamPacket> sender(ctx, *writer);
      return server->RunStream(TakeRequest(request), sender);
    });
  }
  grpc::Status PublishStream(grpc::ServerContext* context, const pluginv2::PublishStreamRequest* request,
                             pluginv2::PublishStreamResponse* response) override {
    return ServeUnary(context, recovery_, response,
                      [&](const base::Context& ctx) { return server->PublishStream(ctx, TakeRequest(request)); });
  }

  void Inline(grpc::ServerBuilder& builder) {
    grpcplugin::InlineServer* inline_server = grpcplugin::InlineServer::Current(builder);
    if (inline_server == nullptr) return;
    ORVANE_INLINE_UNARY(*inline_server, pluginv2::SubscribeStreamRequest, pluginv2::SubscribeStreamResponse,
                        SubscribeStream);
    ORVANE_INLINE_UNARY(*inline_server, pluginv2::PublishStreamRequest, pluginv2::PublishStreamResponse, PublishStream);
  }
};

class admissionGRPCServer final : public WrapperBase<pluginv2::AdmissionControl, AdmissionServer> {
 public:
  using WrapperBase::WrapperBase;

  grpc::Status ValidateAdmission(grpc::ServerContext* context, const pluginv2::AdmissionRequest* request,
                                 pluginv2::ValidationResponse* response) override {
    return ServeUnary(context, recovery_, response,
                      [&](const base::Context& ctx) { return server->ValidateAdmission(ctx, TakeRequest(request)); });
  }
  grpc::Status MutateAdmission(grpc::ServerContext* context, const pluginv2::AdmissionRequest* request,
                               pluginv2::MutationResponse* response) override {
    return ServeUnary(context, recovery_, response,
                      [&](const base::Context& ctx) { return server->MutateAdmission(ctx, TakeRequest(request)); });
  }

  void Inline(grpc::ServerBuilder& builder) {
    grpcplugin::InlineServer* inline_server = grpcplugin::InlineServer::Current(builder);
    if (inline_server == nullptr) return;
    ORVANE_INLINE_UNARY(*inline_server, pluginv2::AdmissionRequest, pluginv2::ValidationResponse, ValidateAdmission);
    ORVANE_INLINE_UNARY(*inline_server, pluginv2::AdmissionRequest, pluginv2::MutationResponse, MutateAdmission);
  }
};

class conversionGRPCServer final : public WrapperBase<pluginv2::ResourceConversion, ConversionServer> {
 public:
  using WrapperBase::WrapperBase;

  grpc::Status ConvertObjects(grpc::ServerContext* context, const pluginv2::ConversionRequest* request,
                              pluginv2::ConversionResponse* response) override {
    return ServeUnary(context, recovery_, response,
                      [&](const base::Context& ctx) { return server->ConvertObjects(ctx, TakeRequest(request)); });
  }

  void Inline(grpc::ServerBuilder& builder) {
    grpcplugin::InlineServer* inline_server = grpcplugin::InlineServer::Current(builder);
    if (inline_server == nullptr) return;
    ORVANE_INLINE_UNARY(*inline_server, pluginv2::ConversionRequest, pluginv2::ConversionResponse, ConvertObjects);
  }
};

template <class Wrapper, class Server>
base::Error Register(grpc::ServerBuilder& builder, const std::shared_ptr<Server>& server,
                     const RecoveryHandler& recovery, std::vector<std::unique_ptr<grpc::Service>>& wrappers) {
  if (!server) return nullptr;
  auto wrapper = std::make_unique<Wrapper>(server, recovery);
  if constexpr (requires { wrapper->Inline(builder); }) wrapper->Inline(builder);
  builder.RegisterService(wrapper.get());
  wrappers.push_back(std::move(wrapper));
  return nullptr;
}

}  // namespace

// --- Errors and statuses -------------------------------------------------------------------

base::Error DefaultRecovery(std::exception_ptr failure) { return grpcplugin::PanicError(failure); }

grpc::Status GRPCStatusFromError(const base::Error& err) {
  if (!err) return grpc::Status::OK;
  if (const base::GrpcStatus* s = base::FindGrpcStatus(err)) {
    if (s->code != 0) {
      std::string message = err->Status() == s ? s->message : err.Message();
      return grpc::Status(static_cast<grpc::StatusCode>(s->code), std::move(message), s->details);
    }
    return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message());
  }
  if (base::Is(err, base::Canceled())) return grpc::Status(grpc::StatusCode::CANCELLED, err.Message());
  if (base::Is(err, base::DeadlineExceeded())) {
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, err.Message());
  }
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message());
}

// --- Call context --------------------------------------------------------------------------

// What the context's cancellation probe reads. The probe may run on any task that holds the
// context, also after the call has ended; the lock makes sure it never reads a server context
// that is gone.
struct CallContext::Link {
  runtime::Mutex mu;
  grpc::ServerContext* server_context ORVANE_GUARDED_BY(mu) ORVANE_PT_GUARDED_BY(mu);  // null once the call has ended
  std::shared_ptr<const std::atomic<bool>> cancelled;  // async calls: read instead of the server context
};

CallContext::CallContext(grpc::ServerContext& server_context) : CallContext(server_context, nullptr) {}

CallContext::CallContext(grpc::ServerContext& server_context, std::shared_ptr<const std::atomic<bool>> cancelled)
    : link_(std::make_shared<Link>()) {
  link_->server_context = &server_context;
  link_->cancelled = std::move(cancelled);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel_ = cancel;
  ctx = base::WithCancelProbe(ctx, [link = link_] {
    if (link->cancelled != nullptr) return link->cancelled->load(std::memory_order_acquire);
    runtime::MutexLock lock(link->mu);
    return link->server_context == nullptr || link->server_context->IsCancelled();
  });
  const std::chrono::system_clock::time_point deadline = server_context.deadline();
  if (deadline != std::chrono::system_clock::time_point::max()) {
    const auto remaining = deadline - std::chrono::system_clock::now();
    ctx = base::WithDeadline(
              ctx, base::Context::Clock::now() + std::chrono::duration_cast<base::Context::Clock::duration>(remaining))
              .first;
  }
  ctx_ = std::move(ctx);
}

CallContext::~CallContext() {
  cancel_.Cancel();
  runtime::MutexLock lock(link_->mu);
  link_->server_context = nullptr;
}

// --- Kinds ---------------------------------------------------------------------------------

namespace {

// The wrapper of each interface's kind.
template <class Server>
struct WrapperOf;
template <>
struct WrapperOf<DiagnosticsServer> {
  using Type = diagnosticsGRPCServer;
};
template <>
struct WrapperOf<ResourceServer> {
  using Type = resourceGRPCServer;
};
template <>
struct WrapperOf<DataServer> {
  using Type = dataGRPCServer;
};
template <>
struct WrapperOf<StreamServer> {
  using Type = streamGRPCServer;
};
template <>
struct WrapperOf<AdmissionServer> {
  using Type = admissionGRPCServer;
};
template <>
struct WrapperOf<ConversionServer> {
  using Type = conversionGRPCServer;
};

}  // namespace

template <class Server>
GRPCPluginKind<Server>::GRPCPluginKind(std::shared_ptr<Server> server, RecoveryHandler recovery)
    : Recovery(std::move(recovery)) {
  this->*GRPCPluginMember<Server>::kHeld = std::move(server);
}

template <class Server>
GRPCPluginKind<Server>::~GRPCPluginKind() = default;

template <class Server>
base::Error GRPCPluginKind<Server>::GRPCServer(grpc::ServerBuilder& builder) {
  return Register<typename WrapperOf<Server>::Type>(builder, this->*GRPCPluginMember<Server>::kHeld, Recovery,
                                                    wrappers_);
}

template class GRPCPluginKind<DiagnosticsServer>;
template class GRPCPluginKind<ResourceServer>;
template class GRPCPluginKind<DataServer>;
template class GRPCPluginKind<StreamServer>;
template class GRPCPluginKind<AdmissionServer>;
template class GRPCPluginKind<ConversionServer>;

}  // namespace orvane::backend
