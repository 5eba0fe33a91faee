#include "backend/plugin_kinds.h"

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

// Fallback for implementations that only provide QueryData. An implementation that can build its
// answer in place overrides this and saves the intermediate message.
base::Error DataServer::QueryDataInto(const base::Context& ctx, pluginv2::QueryDataRequest& req,
                                      pluginv2::QueryDataResponse& out) {
  // `req` is handed over as an rvalue, so its contents must not be relied on after this line, not
  // even when QueryData fails.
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
  // Nothing is moved here, only cast: the contents leave when the implementation constructs or
  // assigns from the reference. After that the request is valid but its fields are unspecified, so
  // a wrapper must not read it again.
  return std::move(*const_cast<Request*>(request));
}

// The error of a failed write on a call's stream.
base::Error SendError(const base::Context& ctx) {
  // The context's own error is preferred because it tells a cancellation from a passed deadline,
  // and wrapping should keep it recognisable to GRPCStatusFromError, which then picks CANCELLED or
  // DEADLINE_EXCEEDED. The plain error below has no such cause and ends as UNKNOWN.
  if (base::Error err = ctx.Err()) return base::Wrap(err, "failed to send message");
  return base::New("failed to send message: the call has ended");
}

// Adapts gRPC's stream writer to the sender interface the implementations use. It is made on the
// stack of one call, so an implementation must not keep a reference to it, or send through it,
// after returning.
template <class Message>
class WriterSender final : public ServerStreamSender<Message> {
 public:
  // Both arguments are kept by reference: the context belongs to Serve's CallContext and the
  // writer to gRPC, and both outlive the sender.
  WriterSender(const base::Context& ctx, grpc::ServerWriter<Message>& writer) : ctx_(ctx), writer_(writer) {}

  // ServerStreamSender
  const base::Context& Context() const override { return ctx_; }
  base::Error Send(const Message& message) override {
    // Write gives false, without a reason, once the stream can take no more messages. The reason
    // is looked up in the context instead.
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
  // Declared outside the block so that the error survives the call context. The status is made
  // from it only after the context has been cancelled and detached from the server context.
  base::Error err;
  {
    // Stands before the try so that it is still alive in the catch clause: a recovery handler runs
    // while the call's context is in place, not after its cancellation.
    CallContext ctx(*server_context, std::move(cancelled));
    try {
      // The lambda passed as `call` may capture by reference, since it runs here, on this thread,
      // before Serve returns.
      err = call(ctx.context());
    } catch (...) {
      // An empty std::function tests false, which selects the default. The exception is passed as
      // a pointer, so the handler can rethrow it to inspect its type.
      err = recovery ? recovery(std::current_exception()) : DefaultRecovery(std::current_exception());
      // A recovery step must end the call with an error: the call did not complete.
      if (!err) err = DefaultRecovery(std::current_exception());
    }
  }
  // A null error becomes OK. This is the one place where both the synchronous and the inline route
  // turn an error into a status.
  return GRPCStatusFromError(err);
}

// For synchronous calls. Without a flag the cancellation probe asks the server context itself,
// which the synchronous API allows while the call runs.
template <class Call>
grpc::Status Serve(grpc::ServerContext* server_context, const RecoveryHandler& recovery, Call&& call) {
  return Serve(server_context, nullptr, recovery, std::forward<Call>(call));
}

// Unary calls: the response goes into the message the gRPC server sends.
template <class Response, class Call>
grpc::Status ServeUnary(grpc::ServerContext* server_context, std::shared_ptr<const std::atomic<bool>> cancelled,
                        const RecoveryHandler& recovery, Response* response, Call&& call) {
  // Capturing by reference is fine because Serve finishes the lambda before it returns; only the
  // status leaves this function.
  return Serve(server_context, std::move(cancelled), recovery, [&](const base::Context& ctx) -> base::Error {
    base::Result<Response> result = call(ctx);
    // The response is left untouched on an error, so no half-built answer is ever written into it
    // here.
    if (!result.ok()) return result.error();
    *response = std::move(*result);  // same (heap) arena: a swap, not a copy
    return nullptr;
  });
}

// The synchronous form, used by the unary overrides of the wrappers: no cancellation flag, see the
// matching Serve overload.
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
// Used for QueryData alone; the other inline methods keep AddInline's default and parse onto the
// heap.
constexpr bool kArenaRequests = true;
#endif

// Serves one unary method inline (grpcplugin/inline_calls.h): `request` asks the server for its
// next call, `handle` runs the call.
template <class Request, class Response, bool OnArena = false>
void AddInline(grpcplugin::InlineServer& inline_server,
               typename grpcplugin::inlineUnaryCall<Request, Response, OnArena>::RequestFn request,
               typename grpcplugin::inlineUnaryCall<Request, Response, OnArena>::HandleFn handle) {
  using Call = grpcplugin::inlineUnaryCall<Request, Response, OnArena>;
  // Two calls of each method requested at a time, so that a burst finds one requested already.
  constexpr int kOutstanding = 2;
  // One immutable description shared by all outstanding calls of the method. It holds the address
  // of the inline server's queue, so it must not be used once that server is gone.
  auto method = std::make_shared<const typename Call::Method>(
      typename Call::Method{std::move(request), std::move(handle), &inline_server.queue()});
  // The closure holds its own reference to the method, so it stays valid after AddInline returns.
  // When run it posts kOutstanding calls, here two, each with the same shared description.
  inline_server.AddPost([method] {
    for (int i = 0; i < kOutstanding; ++i) Call::Post(method);
  });
}

// Marks the unary method NAME, the service's method number INDEX, async and serves it inline; the
// wrapper's synchronous override then goes unused.
#define ORVANE_INLINE_UNARY(inline_server, INDEX, Req, Resp, NAME)                                            \
  MarkMethodAsync(INDEX);                                                                                     \
  AddInline<Req, Resp>(                                                                                       \
      inline_server,                                                                                          \
      [this](grpc::ServerContext* c, Req* q, grpc::ServerAsyncResponseWriter<Resp>* w,                        \
             grpc::ServerCompletionQueue* cq, void* tag) { RequestAsyncUnary(INDEX, c, q, w, cq, cq, tag); }, \
      [this](grpc::ServerContext* c, Req* q, Resp* r, std::shared_ptr<const std::atomic<bool>> cancelled) {   \
        return ServeUnary(c, std::move(cancelled), recovery_, r,                                              \
                          [&](const base::Context& ctx) { return server->NAME(ctx, std::move(*q)); });        \
      })

// Wrapper for the health and metrics calls. Each can be served in two ways, through the override
// or through the inline handler; both reach the same implementation method with the same recovery
// handler.
class diagnosticsGRPCServer final : public pluginv2::Diagnostics::Service {
 public:
  diagnosticsGRPCServer(std::shared_ptr<DiagnosticsServer> s, RecoveryHandler r)
      : server(std::move(s)), recovery_(std::move(r)) {}

  grpc::Status CheckHealth(grpc::ServerContext* context, const pluginv2::CheckHealthRequest* request,
                           pluginv2::CheckHealthResponse* response) override {
    // Everything but the implementation's method is left to ServeUnary, so an override has no
    // error handling of its own.
    return ServeUnary(context, recovery_, response,
                      [&](const base::Context& ctx) { return server->CheckHealth(ctx, TakeRequest(request)); });
  }
  grpc::Status CollectMetrics(grpc::ServerContext* context, const pluginv2::CollectMetricsRequest* request,
                              pluginv2::CollectMetricsResponse* response) override {
    return ServeUnary(context, recovery_, response,
                      [&](const base::Context& ctx) { return server->CollectMetrics(ctx, TakeRequest(request)); });
  }

  // Marking a method async takes it away from the synchronous server, so this has to run before
  // the server starts. Register calls it ahead of registering the wrapper.
  void Inline(grpc::ServerBuilder& builder) {
    grpcplugin::InlineServer* inline_server = grpcplugin::InlineServer::Current(builder);
    // With no inline server on this builder nothing is marked, and the synchronous overrides serve
    // the calls.
    if (inline_server == nullptr) return;
    // The number must be the method's position in the service definition, as the generated code
    // counts it. A wrong number would attach the handler and its message types to another method.
    ORVANE_INLINE_UNARY(*inline_server, 0, pluginv2::CheckHealthRequest, pluginv2::CheckHealthResponse, CheckHealth);
    ORVANE_INLINE_UNARY(*inline_server, 1, pluginv2::CollectMetricsRequest, pluginv2::CollectMetricsResponse,
                        CollectMetrics);
  }

  // Shared ownership: the implementation lives at least as long as the wrapper, even if the kind's
  // public field is reassigned.
  const std::shared_ptr<DiagnosticsServer> server;

 private:
  const RecoveryHandler recovery_;
};

// Wrapper for resource calls. Its one method streams its response, so it has no Inline, and
// Register's compile-time check skips that step.
class resourceGRPCServer final : public pluginv2::Resource::Service {
 public:
  resourceGRPCServer(std::shared_ptr<ResourceServer> s, RecoveryHandler r)
      : server(std::move(s)), recovery_(std::move(r)) {}

  grpc::Status CallResource(grpc::ServerContext* context, const pluginv2::CallResourceRequest* request,
                            grpc::ServerWriter<pluginv2::CallResourceResponse>* writer) override {
    return Serve(context, recovery_, [&](const base::Context& ctx) {
      // The sender carries the call's context to the implementation, which is why CallResource
      // takes no context argument.
      WriterSender<pluginv2::CallResourceResponse> sender(ctx, *writer);
      return server->CallResource(TakeRequest(request), sender);
    });
  }

  const std::shared_ptr<ResourceServer> server;

 private:
  const RecoveryHandler recovery_;
};

// Wrapper for queries. QueryData goes through QueryDataInto on both routes, so the implementation
// can write straight into the message that gRPC sends.
class dataGRPCServer final : public pluginv2::Data::Service {
 public:
  dataGRPCServer(std::shared_ptr<DataServer> s, RecoveryHandler r) : server(std::move(s)), recovery_(std::move(r)) {}

  grpc::Status QueryData(grpc::ServerContext* context, const pluginv2::QueryDataRequest* request,
                         pluginv2::QueryDataResponse* response) override {
    return Serve(context, recovery_, [&](const base::Context& ctx) {
      // Naming the rvalue reference makes it an lvalue, which QueryDataInto's non-const reference
      // needs. No message is moved at this point.
      pluginv2::QueryDataRequest&& req = TakeRequest(request);
      // Serve is used directly, not ServeUnary, since there is no separate result to move. After
      // an error `response` may be partly filled; the error status ends the call without it.
      return server->QueryDataInto(ctx, req, *response);
    });
  }
  grpc::Status QueryChunkedData(grpc::ServerContext* context, const pluginv2::QueryChunkedDataRequest* request,
                                grpc::ServerWriter<pluginv2::QueryChunkedDataResponse>* writer) override {
    return Serve(context, recovery_, [&](const base::Context& ctx) {
      // Chunked answers go out one message at a time on this stream; the method keeps its
      // synchronous route even when QueryData is served inline.
      WriterSender<pluginv2::QueryChunkedDataResponse> sender(ctx, *writer);
      return server->QueryChunkedData(TakeRequest(request), sender);
    });
  }

  void Inline(grpc::ServerBuilder& builder) {
    grpcplugin::InlineServer* inline_server = grpcplugin::InlineServer::Current(builder);
    if (inline_server == nullptr) return;
    // The data adapter converts the request in place, so it is parsed onto an arena, and writes
    // its answer into the response, which then lies on the same arena.
    MarkMethodAsync(0);
    // Written out instead of using the macro, because the macro neither requests an arena nor
    // calls QueryDataInto. The lambdas hold `this`, so the wrapper must outlive the calls served
    // inline.
    AddInline<pluginv2::QueryDataRequest, pluginv2::QueryDataResponse, kArenaRequests>(
        *inline_server,
        [this](grpc::ServerContext* c, pluginv2::QueryDataRequest* q,
               grpc::ServerAsyncResponseWriter<pluginv2::QueryDataResponse>* w, grpc::ServerCompletionQueue* cq,
               void* tag) { RequestAsyncUnary(0, c, q, w, cq, cq, tag); },
        [this](grpc::ServerContext* c, pluginv2::QueryDataRequest* q, pluginv2::QueryDataResponse* r,
               std::shared_ptr<const std::atomic<bool>> cancelled) {
          // The flag replaces the server context as the source of cancellation, as the async API
          // requires.
          return Serve(c, std::move(cancelled), recovery_,
                       [&](const base::Context& ctx) { return server->QueryDataInto(ctx, *q, *r); });
        });
  }

  const std::shared_ptr<DataServer> server;

 private:
  const RecoveryHandler recovery_;
};

// Wrapper for the stream service, which mixes both sorts of call: subscribing and publishing are
// unary and can be inline, while RunStream holds a synchronous call open until the implementation
// returns.
class streamGRPCServer final : public pluginv2::Stream::Service {
 public:
  streamGRPCServer(std::shared_ptr<StreamServer> s, RecoveryHandler r)
      : server(std::move(s)), recovery_(std::move(r)) {}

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
    // Numbers 0 and 2 are used because number 1 belongs to RunStream, which is streaming and stays
    // synchronous. Numbers count every method of the service, not just the unary ones.
    ORVANE_INLINE_UNARY(*inline_server, 0, pluginv2::SubscribeStreamRequest, pluginv2::SubscribeStreamResponse,
                        SubscribeStream);
    ORVANE_INLINE_UNARY(*inline_server, 2, pluginv2::PublishStreamRequest, pluginv2::PublishStreamResponse,
                        PublishStream);
  }

  const std::shared_ptr<StreamServer> server;

 private:
  const RecoveryHandler recovery_;
};

// Wrapper for admission calls. Both methods take the same request type, so the compiler would not
// notice if their numbers were swapped on the request side; only the response types differ.
class admissionGRPCServer final : public pluginv2::AdmissionControl::Service {
 public:
  admissionGRPCServer(std::shared_ptr<AdmissionServer> s, RecoveryHandler r)
      : server(std::move(s)), recovery_(std::move(r)) {}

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
    ORVANE_INLINE_UNARY(*inline_server, 0, pluginv2::AdmissionRequest, pluginv2::ValidationResponse, ValidateAdmission);
    ORVANE_INLINE_UNARY(*inline_server, 1, pluginv2::AdmissionRequest, pluginv2::MutationResponse, MutateAdmission);
  }

  const std::shared_ptr<AdmissionServer> server;

 private:
  const RecoveryHandler recovery_;
};

// Wrapper for object conversion, a single unary method served by either route.
class conversionGRPCServer final : public pluginv2::ResourceConversion::Service {
 public:
  conversionGRPCServer(std::shared_ptr<ConversionServer> s, RecoveryHandler r)
      : server(std::move(s)), recovery_(std::move(r)) {}

  grpc::Status ConvertObjects(grpc::ServerContext* context, const pluginv2::ConversionRequest* request,
                              pluginv2::ConversionResponse* response) override {
    return ServeUnary(context, recovery_, response,
                      [&](const base::Context& ctx) { return server->ConvertObjects(ctx, TakeRequest(request)); });
  }

  void Inline(grpc::ServerBuilder& builder) {
    grpcplugin::InlineServer* inline_server = grpcplugin::InlineServer::Current(builder);
    if (inline_server == nullptr) return;
    ORVANE_INLINE_UNARY(*inline_server, 0, pluginv2::ConversionRequest, pluginv2::ConversionResponse, ConvertObjects);
  }

  const std::shared_ptr<ConversionServer> server;

 private:
  const RecoveryHandler recovery_;
};

// Shared by the kinds: the caller names the Wrapper type and Server is deduced from the field. A
// null server is success with nothing registered, so a plugin may leave out a service.
template <class Wrapper, class Server>
base::Error Register(grpc::ServerBuilder& builder, const std::shared_ptr<Server>& server,
                     const RecoveryHandler& recovery, std::vector<std::unique_ptr<grpc::Service>>& wrappers) {
  if (!server) return nullptr;
  auto wrapper = std::make_unique<Wrapper>(server, recovery);
  // The requires test is settled at compile time: a wrapper without Inline, such as
  // resourceGRPCServer, compiles to no call at all.
  if constexpr (requires { wrapper->Inline(builder); }) wrapper->Inline(builder);
  // The builder stores only the raw pointer. Moving the unique_ptr into `wrappers` afterwards does
  // not move the object, so the registered address stays valid for as long as the kind keeps it.
  builder.RegisterService(wrapper.get());
  wrappers.push_back(std::move(wrapper));
  return nullptr;
}

}  // namespace

// --- Errors and statuses -------------------------------------------------------------------

base::Error DefaultRecovery(std::exception_ptr failure) { return grpcplugin::PanicError(failure); }

// The order of the tests matters: a carried status wins over a cancellation or deadline found in
// the same chain. For example, an error carrying code 5 goes out as code 5 even if it also wraps
// Canceled.
grpc::Status GRPCStatusFromError(const base::Error& err) {
  if (!err) return grpc::Status::OK;
  if (const base::GrpcStatus* s = base::FindGrpcStatus(err)) {
    // A carried code of 0 would read as success, so it falls through to UNKNOWN: code 0 in gives
    // code 2 out, with the error's message.
    if (s->code != 0) {
      // Comparing pointers tells whether the status sits on the outermost error. If so its own
      // message is sent; if it was found deeper, the whole message is used so that the text added
      // by the wrapping is not lost. Code and details are the same either way.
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

// A null flag makes the probe ask the server context, which suits synchronous calls.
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

DiagnosticsGRPCPlugin::DiagnosticsGRPCPlugin(std::shared_ptr<backend::DiagnosticsServer> server,
                                             RecoveryHandler recovery)
    : DiagnosticsServer(std::move(server)), Recovery(std::move(recovery)) {}
// Defined here rather than in the header, where grpc::Service is only declared: destroying the
// wrappers needs the complete type.
DiagnosticsGRPCPlugin::~DiagnosticsGRPCPlugin() = default;
// The wrapper copies the server pointer and the handler, so changing the kind's public fields
// later does not affect what is already registered.
base::Error DiagnosticsGRPCPlugin::GRPCServer(grpc::ServerBuilder& builder) {
  return Register<diagnosticsGRPCServer>(builder, DiagnosticsServer, Recovery, wrappers_);
}

ResourceGRPCPlugin::ResourceGRPCPlugin(std::shared_ptr<backend::ResourceServer> server, RecoveryHandler recovery)
    : ResourceServer(std::move(server)), Recovery(std::move(recovery)) {}
ResourceGRPCPlugin::~ResourceGRPCPlugin() = default;
// Registers the wrapper without an inline step, so resource calls run on the synchronous server
// even when the builder has an inline one.
base::Error ResourceGRPCPlugin::GRPCServer(grpc::ServerBuilder& builder) {
  return Register<resourceGRPCServer>(builder, ResourceServer, Recovery, wrappers_);
}

DataGRPCPlugin::DataGRPCPlugin(std::shared_ptr<backend::DataServer> server, RecoveryHandler recovery)
    : DataServer(std::move(server)), Recovery(std::move(recovery)) {}
DataGRPCPlugin::~DataGRPCPlugin() = default;
// Calling this again, for another builder, adds a second wrapper and leaves the first in place,
// since a server may still point to it.
base::Error DataGRPCPlugin::GRPCServer(grpc::ServerBuilder& builder) {
  return Register<dataGRPCServer>(builder, DataServer, Recovery, wrappers_);
}

StreamGRPCPlugin::StreamGRPCPlugin(std::shared_ptr<backend::StreamServer> server, RecoveryHandler recovery)
    : StreamServer(std::move(server)), Recovery(std::move(recovery)) {}
StreamGRPCPlugin::~StreamGRPCPlugin() = default;
base::Error StreamGRPCPlugin::GRPCServer(grpc::ServerBuilder& builder) {
  return Register<streamGRPCServer>(builder, StreamServer, Recovery, wrappers_);
}

// The parameter type is qualified because, inside the class's scope, the plain name
// AdmissionServer means the field and not the interface.
AdmissionGRPCPlugin::AdmissionGRPCPlugin(std::shared_ptr<backend::AdmissionServer> server, RecoveryHandler recovery)
    : AdmissionServer(std::move(server)), Recovery(std::move(recovery)) {}
AdmissionGRPCPlugin::~AdmissionGRPCPlugin() = default;
base::Error AdmissionGRPCPlugin::GRPCServer(grpc::ServerBuilder& builder) {
  return Register<admissionGRPCServer>(builder, AdmissionServer, Recovery, wrappers_);
}

// A null server is accepted without complaint; it takes effect only in GRPCServer, which then
// registers nothing.
ConversionGRPCPlugin::ConversionGRPCPlugin(std::shared_ptr<backend::ConversionServer> server, RecoveryHandler recovery)
    : ConversionServer(std::move(server)), Recovery(std::move(recovery)) {}
ConversionGRPCPlugin::~ConversionGRPCPlugin() = default;
// Returns null whether or not a wrapper was registered, so the result does not tell a caller if
// the service is served.
base::Error ConversionGRPCPlugin::GRPCServer(grpc::ServerBuilder& builder) {
  return Register<conversionGRPCServer>(builder, ConversionServer, Recovery, wrappers_);
}

}  // namespace orvane::backend
