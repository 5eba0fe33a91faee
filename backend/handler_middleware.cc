#include "backend/handler_middleware.h"

#include <optional>
#include <utility>

#include "backend/useragent/user_agent.h"
#include "base/error.h"
#include "base/usage_fault.h"
#include "config/orvane_cfg.h"
#include "runtime/mutex.h"

namespace orvane::backend {

namespace {

constexpr int kGrpcUnimplemented = 12;

// The kit's private keys; their addresses are their identities, so nothing outside this unit can
// store or read under them except through the functions below. The host-configuration key lives
// with config::WithOrvaneConfig.
const base::ContextKey<std::shared_ptr<ErrorSourceCell>> kErrorSourceKey;
const base::ContextKey<Endpoint> kEndpointKey;
const base::ContextKey<PluginContext> kPluginContextKey;
const base::ContextKey<std::optional<User>> kUserKey;
const base::ContextKey<std::shared_ptr<const useragent::UserAgent>> kUserAgentKey;

}  // namespace

base::Error NotImplementedError() {
  return base::FromGrpcStatus(base::GrpcStatus{kGrpcUnimplemented, "not implemented", {}});
}

// --- Handlers ------------------------------------------------------------------------------

base::Error Handlers::CallResource(const base::Context& ctx, const CallResourceRequest& req,
                                   CallResourceResponseSender& sender) {
  if (!CallResourceHandler) return NotImplementedError();
  return CallResourceHandler->CallResource(ctx, req, sender);
}

base::Result<CheckHealthResult> Handlers::CheckHealth(const base::Context& ctx, const CheckHealthRequest& req) {
  if (!CheckHealthHandler) return NotImplementedError();
  return CheckHealthHandler->CheckHealth(ctx, req);
}

base::Result<CollectMetricsResult> Handlers::CollectMetrics(const base::Context& ctx,
                                                            const CollectMetricsRequest& req) {
  if (!CollectMetricsHandler) return NotImplementedError();
  return CollectMetricsHandler->CollectMetrics(ctx, req);
}

base::Result<ConversionResponse> Handlers::ConvertObjects(const base::Context& ctx, const ConversionRequest& req) {
  if (!ConversionHandler) return NotImplementedError();
  return ConversionHandler->ConvertObjects(ctx, req);
}

base::Result<MutationResponse> Handlers::MutateAdmission(const base::Context& ctx, const AdmissionRequest& req) {
  if (!AdmissionHandler) return NotImplementedError();
  return AdmissionHandler->MutateAdmission(ctx, req);
}

base::Result<PublishStreamResponse> Handlers::PublishStream(const base::Context& ctx, const PublishStreamRequest& req) {
  if (!StreamHandler) return NotImplementedError();
  return StreamHandler->PublishStream(ctx, req);
}

base::Error Handlers::QueryChunkedData(const base::Context& ctx, const QueryChunkedDataRequest& req,
                                       ChunkedDataWriter& writer) {
  if (!QueryChunkedDataHandler) return NotImplementedError();
  return QueryChunkedDataHandler->QueryChunkedData(ctx, req, writer);
}

base::Result<QueryDataResponse> Handlers::QueryData(const base::Context& ctx, const QueryDataRequest& req) {
  if (!QueryDataHandler) return NotImplementedError();
  return QueryDataHandler->QueryData(ctx, req);
}

base::Error Handlers::RunStream(const base::Context& ctx, const RunStreamRequest& req, StreamSender& sender) {
  if (!StreamHandler) return NotImplementedError();
  return StreamHandler->RunStream(ctx, req, sender);
}

base::Result<SubscribeStreamResponse> Handlers::SubscribeStream(const base::Context& ctx,
                                                                const SubscribeStreamRequest& req) {
  if (!StreamHandler) return NotImplementedError();
  return StreamHandler->SubscribeStream(ctx, req);
}

base::Result<ValidationResponse> Handlers::ValidateAdmission(const base::Context& ctx, const AdmissionRequest& req) {
  if (!AdmissionHandler) return NotImplementedError();
  return AdmissionHandler->ValidateAdmission(ctx, req);
}

// --- MiddlewareHandler ---------------------------------------------------------------------

MiddlewareHandler::MiddlewareHandler(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {
  if (!handler_) base::ThrowUsageFault("MiddlewareHandler needs a handler");
}

base::Error MiddlewareHandler::CallResource(const base::Context& ctx, const CallResourceRequest& req,
                                            CallResourceResponseSender& sender) {
  return handler_->CallResource(PrepareCallContext(ctx, kEndpointCallResource, req.PluginContext), req, sender);
}

base::Result<CheckHealthResult> MiddlewareHandler::CheckHealth(const base::Context& ctx,
                                                               const CheckHealthRequest& req) {
  return handler_->CheckHealth(PrepareCallContext(ctx, kEndpointCheckHealth, req.PluginContext), req);
}

base::Result<CollectMetricsResult> MiddlewareHandler::CollectMetrics(const base::Context& ctx,
                                                                     const CollectMetricsRequest& req) {
  return handler_->CollectMetrics(PrepareCallContext(ctx, kEndpointCollectMetrics, req.PluginContext), req);
}

base::Result<ConversionResponse> MiddlewareHandler::ConvertObjects(const base::Context& ctx,
                                                                   const ConversionRequest& req) {
  return handler_->ConvertObjects(PrepareCallContext(ctx, kEndpointConvertObjects, req.PluginContext), req);
}

base::Result<MutationResponse> MiddlewareHandler::MutateAdmission(const base::Context& ctx,
                                                                  const AdmissionRequest& req) {
  return handler_->MutateAdmission(PrepareCallContext(ctx, kEndpointMutateAdmission, req.PluginContext), req);
}

base::Result<PublishStreamResponse> MiddlewareHandler::PublishStream(const base::Context& ctx,
                                                                     const PublishStreamRequest& req) {
  return handler_->PublishStream(PrepareCallContext(ctx, kEndpointPublishStream, req.PluginContext), req);
}

base::Error MiddlewareHandler::QueryChunkedData(const base::Context& ctx, const QueryChunkedDataRequest& req,
                                                ChunkedDataWriter& writer) {
  return handler_->QueryChunkedData(PrepareCallContext(ctx, kEndpointQueryChunkedData, req.PluginContext), req, writer);
}

base::Result<QueryDataResponse> MiddlewareHandler::QueryData(const base::Context& ctx, const QueryDataRequest& req) {
  return handler_->QueryData(PrepareCallContext(ctx, kEndpointQueryData, req.PluginContext), req);
}

base::Error MiddlewareHandler::RunStream(const base::Context& ctx, const RunStreamRequest& req, StreamSender& sender) {
  return handler_->RunStream(PrepareCallContext(ctx, kEndpointRunStream, req.PluginContext), req, sender);
}

base::Result<SubscribeStreamResponse> MiddlewareHandler::SubscribeStream(const base::Context& ctx,
                                                                         const SubscribeStreamRequest& req) {
  return handler_->SubscribeStream(PrepareCallContext(ctx, kEndpointSubscribeStream, req.PluginContext), req);
}

base::Result<ValidationResponse> MiddlewareHandler::ValidateAdmission(const base::Context& ctx,
                                                                      const AdmissionRequest& req) {
  return handler_->ValidateAdmission(PrepareCallContext(ctx, kEndpointValidateAdmission, req.PluginContext), req);
}

base::Result<std::shared_ptr<MiddlewareHandler>> HandlerFromMiddlewares(
    std::shared_ptr<Handler> finalHandler, const std::vector<std::shared_ptr<HandlerMiddleware>>& middlewares) {
  if (!finalHandler) return base::New("finalHandler cannot be nil");
  std::shared_ptr<Handler> head = std::move(finalHandler);
  for (size_t i = middlewares.size(); i-- > 0;) {
    if (!middlewares[i]) return base::Errorf("middleware %zu cannot be nil", i);
    head = middlewares[i]->CreateHandlerMiddleware(std::move(head));
    if (!head) return base::Errorf("middleware %zu created a nil handler", i);
  }
  return std::make_shared<MiddlewareHandler>(std::move(head));
}

// --- Call context --------------------------------------------------------------------------

Source ErrorSourceCell::Get() const {
  std::lock_guard<runtime::Mutex> lock(mu_);
  return source_;
}

void ErrorSourceCell::Set(Source source) {
  std::lock_guard<runtime::Mutex> lock(mu_);
  source_ = std::move(source);
}

base::Context WithErrorSourceCell(const base::Context& ctx, Source source) {
  return ctx.WithValue(kErrorSourceKey, std::make_shared<ErrorSourceCell>(std::move(source)));
}

base::Context WithEndpoint(const base::Context& ctx, Endpoint endpoint) {
  return ctx.WithValue(kEndpointKey, std::move(endpoint));
}

base::Context WithPluginContext(const base::Context& ctx, PluginContext plugin_context) {
  return ctx.WithValue(kPluginContextKey, std::move(plugin_context));
}

base::Context WithUser(const base::Context& ctx, std::optional<User> user) {
  return ctx.WithValue(kUserKey, std::move(user));
}

base::Context WithUserAgent(const base::Context& ctx, std::shared_ptr<const useragent::UserAgent> user_agent) {
  return ctx.WithValue(kUserAgentKey, std::move(user_agent));
}

base::Context PrepareCallContext(const base::Context& ctx, std::string_view endpoint,
                                 const PluginContext& plugin_context) {
  base::Context c = WithErrorSourceCell(ctx, Source(kSourcePlugin));
  c = WithEndpoint(c, Endpoint(endpoint));
  c = WithPluginContext(c, plugin_context);
  c = config::WithOrvaneConfig(c, plugin_context.OrvaneConfig);
  c = WithUser(c, plugin_context.User);
  return WithUserAgent(c, plugin_context.UserAgent);
}

Endpoint EndpointFromContext(const base::Context& ctx) {
  const Endpoint* e = ctx.Value(kEndpointKey);
  return e ? *e : Endpoint();
}

const PluginContext* PluginContextFromContext(const base::Context& ctx) { return ctx.Value(kPluginContextKey); }

const User* UserFromContext(const base::Context& ctx) {
  const std::optional<User>* u = ctx.Value(kUserKey);
  return u && u->has_value() ? &**u : nullptr;
}

std::shared_ptr<const useragent::UserAgent> UserAgentFromContext(const base::Context& ctx) {
  const auto* ua = ctx.Value(kUserAgentKey);
  return ua ? *ua : nullptr;
}

std::shared_ptr<ErrorSourceCell> ErrorSourceCellFromContext(const base::Context& ctx) {
  const auto* cell = ctx.Value(kErrorSourceKey);
  return cell ? *cell : nullptr;
}

Source ErrorSourceFromContext(const base::Context& ctx) {
  const auto* cell = ctx.Value(kErrorSourceKey);
  return cell && *cell ? (*cell)->Get() : Source(kSourcePlugin);
}

base::Error SetErrorSource(const base::Context& ctx, Source source) {
  const auto* cell = ctx.Value(kErrorSourceKey);
  if (!cell || !*cell) return base::New("error source cell not found in context");
  (*cell)->Set(std::move(source));
  return nullptr;
}

}  // namespace orvane::backend
