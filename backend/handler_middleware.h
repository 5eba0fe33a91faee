// The handler chain between the protocol adapters and the plugin's handlers, and the values it
// stores in every call's context.
//
// The serving frame wraps the plugin's handlers once, at start:
//
//   auto handlers = std::make_shared<backend::Handlers>();
//   handlers->QueryDataHandler = host;
//   handlers->CheckHealthHandler = host;
//   base::Result<std::shared_ptr<backend::MiddlewareHandler>> h =
//       backend::HandlerFromMiddlewares(handlers, middlewares);
//
// and the adapters call the `MiddlewareHandler`. Each of its operations prepares the call context
// (endpoint, plugin context, host configuration, user, user agent and a fresh error-source cell)
// and passes the call down the chain: the first middleware of the list is the outermost, the final
// handler runs last. Handlers read the stored values back with the lookups below
// (`EndpointFromContext`, `PluginContextFromContext`, ..., and `config::OrvaneConfigFromContext`).
//
// Thread-safety: a chain is built once and only read afterwards; one `MiddlewareHandler` serves
// every call of the process at once, so middlewares and handlers in it must be safe for concurrent
// calls. Each call has its own context values, including its own error-source cell, which is
// guarded for use from several tasks of that call.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/admission.h"
#include "backend/chunked.h"
#include "backend/common.h"
#include "backend/conversion.h"
#include "backend/data.h"
#include "backend/diagnostics.h"
#include "backend/error_source.h"
#include "backend/resource.h"
#include "backend/stream.h"
#include "base/context.h"
#include "base/result.h"
#include "runtime/mutex.h"

namespace orvane::backend {

// A handler for every kind of call: the handler interfaces of the kit united (all but
// QueryConversionHandler, which the conversion adapter calls outside the chain). Its eleven
// operations are those of the interfaces it derives from.
class Handler : public QueryDataHandler,
                public QueryChunkedDataHandler,
                public CheckHealthHandler,
                public CallResourceHandler,
                public CollectMetricsHandler,
                public StreamHandler,
                public AdmissionHandler,
                public ConversionHandler {
 public:
  ~Handler() override = default;
};

// Wraps a handler in another handler; what the wrapper does before and after calling `next` is the
// middleware's business. Called once per chain, at start.
class HandlerMiddleware {
 public:
  virtual ~HandlerMiddleware() = default;
  // The handler that wraps `next` (never null when given to HandlerFromMiddlewares).
  virtual std::shared_ptr<Handler> CreateHandlerMiddleware(std::shared_ptr<Handler> next) = 0;
};

// The plugin's handlers bundled, one member per kind of call, each possibly absent. Each operation
// forwards unchanged to the member that owns that kind of call (the stream calls to
// StreamHandler, the two admission calls to AdmissionHandler, ConvertObjects to ConversionHandler)
// and gives back its result. A call for an absent member gives the gRPC error Unimplemented with
// the message "not implemented" (the serving frame routes no such call here).
class Handlers final : public Handler {
 public:
  std::shared_ptr<backend::QueryDataHandler> QueryDataHandler;
  std::shared_ptr<backend::QueryChunkedDataHandler> QueryChunkedDataHandler;
  std::shared_ptr<backend::CheckHealthHandler> CheckHealthHandler;
  std::shared_ptr<backend::CallResourceHandler> CallResourceHandler;
  std::shared_ptr<backend::CollectMetricsHandler> CollectMetricsHandler;
  std::shared_ptr<backend::StreamHandler> StreamHandler;
  std::shared_ptr<backend::AdmissionHandler> AdmissionHandler;
  std::shared_ptr<backend::ConversionHandler> ConversionHandler;

  // Handler
  base::Error CallResource(const base::Context& ctx, const CallResourceRequest& req,
                           CallResourceResponseSender& sender) override;
  base::Result<CheckHealthResult> CheckHealth(const base::Context& ctx, const CheckHealthRequest& req) override;
  base::Result<CollectMetricsResult> CollectMetrics(const base::Context& ctx,
                                                    const CollectMetricsRequest& req) override;
  base::Result<ConversionResponse> ConvertObjects(const base::Context& ctx, const ConversionRequest& req) override;
  base::Result<MutationResponse> MutateAdmission(const base::Context& ctx, const AdmissionRequest& req) override;
  base::Result<PublishStreamResponse> PublishStream(const base::Context& ctx, const PublishStreamRequest& req) override;
  base::Error QueryChunkedData(const base::Context& ctx, const QueryChunkedDataRequest& req,
                               ChunkedDataWriter& writer) override;
  base::Result<QueryDataResponse> QueryData(const base::Context& ctx, const QueryDataRequest& req) override;
  base::Error RunStream(const base::Context& ctx, const RunStreamRequest& req, StreamSender& sender) override;
  base::Result<SubscribeStreamResponse> SubscribeStream(const base::Context& ctx,
                                                        const SubscribeStreamRequest& req) override;
  base::Result<ValidationResponse> ValidateAdmission(const base::Context& ctx, const AdmissionRequest& req) override;
};

// The error an absent handler gives: the gRPC status Unimplemented (12), "not implemented".
base::Error NotImplementedError();

// The kind of call being served.
class Endpoint {
 public:
  Endpoint() = default;
  explicit Endpoint(std::string_view text) : text_(text) {}

  bool IsEmpty() const { return text_.empty(); }
  const std::string& String() const { return text_; }

  friend bool operator==(const Endpoint&, const Endpoint&) = default;

 private:
  std::string text_;
};

inline constexpr std::string_view kEndpointQueryData = "queryData";
inline constexpr std::string_view kEndpointQueryChunkedData = "queryChunkedData";
inline constexpr std::string_view kEndpointCallResource = "callResource";
inline constexpr std::string_view kEndpointCollectMetrics = "collectMetrics";
inline constexpr std::string_view kEndpointCheckHealth = "checkHealth";
inline constexpr std::string_view kEndpointSubscribeStream = "subscribeStream";
inline constexpr std::string_view kEndpointPublishStream = "publishStream";
inline constexpr std::string_view kEndpointRunStream = "runStream";
inline constexpr std::string_view kEndpointValidateAdmission = "validateAdmission";
inline constexpr std::string_view kEndpointMutateAdmission = "mutateAdmission";
inline constexpr std::string_view kEndpointConvertObjects = "convertObjects";

// The head of the handler chain, as the adapters call it. Each operation prepares the call context
// (see the file comment) and calls the same operation of `handler` with it, the request and the
// sender or writer unchanged; results and errors pass back unchanged. Requests and senders are
// references, so the "req cannot be nil" and "sender cannot be nil" refusals cannot arise here.
class MiddlewareHandler final : public Handler {
 public:
  // `handler` must not be null; HandlerFromMiddlewares makes sure of it.
  explicit MiddlewareHandler(std::shared_ptr<Handler> handler);

  const std::shared_ptr<Handler>& handler() const { return handler_; }

  // Handler
  base::Error CallResource(const base::Context& ctx, const CallResourceRequest& req,
                           CallResourceResponseSender& sender) override;
  base::Result<CheckHealthResult> CheckHealth(const base::Context& ctx, const CheckHealthRequest& req) override;
  base::Result<CollectMetricsResult> CollectMetrics(const base::Context& ctx,
                                                    const CollectMetricsRequest& req) override;
  base::Result<ConversionResponse> ConvertObjects(const base::Context& ctx, const ConversionRequest& req) override;
  base::Result<MutationResponse> MutateAdmission(const base::Context& ctx, const AdmissionRequest& req) override;
  base::Result<PublishStreamResponse> PublishStream(const base::Context& ctx, const PublishStreamRequest& req) override;
  base::Error QueryChunkedData(const base::Context& ctx, const QueryChunkedDataRequest& req,
                               ChunkedDataWriter& writer) override;
  base::Result<QueryDataResponse> QueryData(const base::Context& ctx, const QueryDataRequest& req) override;
  base::Error RunStream(const base::Context& ctx, const RunStreamRequest& req, StreamSender& sender) override;
  base::Result<SubscribeStreamResponse> SubscribeStream(const base::Context& ctx,
                                                        const SubscribeStreamRequest& req) override;
  base::Result<ValidationResponse> ValidateAdmission(const base::Context& ctx, const AdmissionRequest& req) override;

  // QueryData for a caller that owns the request through `req` (not null): the call's context
  // shares its plugin context instead of copying it.
  base::Result<QueryDataResponse> QueryDataShared(const base::Context& ctx,
                                                  std::shared_ptr<const QueryDataRequest> req);

 private:
  // The head of the chain; never null.
  std::shared_ptr<Handler> handler_;
};

// Builds the chain: starting from `finalHandler`, each middleware from the last to the first wraps
// the handler so far, so the first middleware of the list is the outermost. With an empty list the
// head is finalHandler itself. Errors: "finalHandler cannot be nil"; "middleware %d cannot be nil"
// for a null entry and "middleware %d created a nil handler" when one gives no handler (counting
// from 0), since a chain with a hole would fail on its first call instead of at start.
base::Result<std::shared_ptr<MiddlewareHandler>> HandlerFromMiddlewares(
    std::shared_ptr<Handler> finalHandler, const std::vector<std::shared_ptr<HandlerMiddleware>>& middlewares);

// --- Call context ---------------------------------------------------------------------------

// The error source of one call: a cell that code down the chain may change, for example to say
// that a failure was the fault of a system behind the plugin. Safe to use from several tasks.
class ErrorSourceCell {
 public:
  explicit ErrorSourceCell(Source source) : source_(std::move(source)) {}

  Source Get() const;
  void Set(Source source);

 private:
  mutable runtime::Mutex mu_;
  Source source_ ORVANE_GUARDED_BY(mu_);
};

// Prepares the context of one call as every MiddlewareHandler operation does, layered over `ctx`
// (the caller's values, cancellation and deadline stay): a new error-source cell holding "plugin",
// `endpoint`, a copy of `plugin_context`, its OrvaneConfig (through config::WithOrvaneConfig), its
// User and its UserAgent (each stored even when null, so that it hides a value stored earlier).
// The kit's values share one layer, so a call's context costs two layers, not six.
base::Context PrepareCallContext(const base::Context& ctx, std::string_view endpoint,
                                 const PluginContext& plugin_context);
// The same with a plugin context that the call's context shares instead of copying; not null.
base::Context PrepareCallContext(const base::Context& ctx, std::string_view endpoint,
                                 std::shared_ptr<const PluginContext> plugin_context);

// Single steps of PrepareCallContext, for tests and code that calls handlers directly. Each layers
// a new context whose one value hides the one stored before; the other values stay visible.
base::Context WithErrorSourceCell(const base::Context& ctx, Source source);
base::Context WithEndpoint(const base::Context& ctx, Endpoint endpoint);
base::Context WithPluginContext(const base::Context& ctx, PluginContext plugin_context);
base::Context WithUser(const base::Context& ctx, std::optional<User> user);
base::Context WithUserAgent(const base::Context& ctx, std::shared_ptr<const useragent::UserAgent> user_agent);

// The stored endpoint; empty when there is none.
Endpoint EndpointFromContext(const base::Context& ctx);
// The stored plugin context; null when there is none. Valid while `ctx` (or a context derived from
// it) lives.
const PluginContext* PluginContextFromContext(const base::Context& ctx);
// The stored user; null when there is none or the call has no user. Lifetime as above.
const User* UserFromContext(const base::Context& ctx);
// The stored user agent; null when there is none or the host sent none that parses.
std::shared_ptr<const useragent::UserAgent> UserAgentFromContext(const base::Context& ctx);
// The call's error-source cell; null outside a call prepared by the middleware handler.
std::shared_ptr<ErrorSourceCell> ErrorSourceCellFromContext(const base::Context& ctx);
// The current source in the call's cell; "plugin" when the context has no cell.
Source ErrorSourceFromContext(const base::Context& ctx);
// Sets the source in the call's cell. Error: "error source cell not found in context".
base::Error SetErrorSource(const base::Context& ctx, Source source);

}  // namespace orvane::backend
