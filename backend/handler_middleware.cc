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

// What the middleware handler stores in a call's context. PrepareCallContext stores it all as one
// record under one key: a context layer costs a node and a value block, and one layer for five
// values replaces five. The single-step With* functions layer a copy of the nearest record with
// their one value replaced, so every value still hides the one stored before it under its name.
struct CallValues {
  // Copies of the record share the cell, so a source set through a context made by WithEndpoint,
  // for example, also shows through the context it was made from.
  std::shared_ptr<ErrorSourceCell> error_source;  // null: none stored
  // An unset value and a stored empty Endpoint read back alike, as an empty Endpoint.
  std::optional<Endpoint> endpoint;
  // Shared, not copied, when the caller owns the record through a shared pointer.
  std::shared_ptr<const PluginContext> plugin_context;  // null: none stored
  // The user and the user agent are stored even when null, hiding an earlier one. The user that
  // PrepareCallContext stores is the stored plugin context's own (`user_is_plugin_context_user`),
  // so the call's user is not copied a second time.
  std::optional<std::optional<User>> user;
  // May be true only while plugin_context is set, since StoredUser then dereferences it unchecked.
  // `user` is ignored meanwhile, so code that replaces either the user or the plugin context must
  // clear this flag.
  bool user_is_plugin_context_user = false;
  std::optional<std::shared_ptr<const useragent::UserAgent>> user_agent;

  // The stored user slot; null when no user was stored.
  const std::optional<User>* StoredUser() const {
    // The result has three cases: null when no user was stored, a pointer to an empty optional
    // when the call was stored as having no user, and otherwise a pointer to the user. It points
    // into the plugin context or this record and owns nothing.
    if (user_is_plugin_context_user) return &plugin_context->User;
    return user ? &*user : nullptr;
  }
};

// The kit's private key; its address is its identity, so nothing outside this unit can store or
// read under it except through the functions below. The host-configuration key lives with
// config::WithOrvaneConfig.
const base::ContextKey<CallValues> kCallValuesKey;

const CallValues* StoredValues(const base::Context& ctx) { return ctx.Value(kCallValuesKey); }

// A copy of the nearest record, to change one value in.
CallValues NearestValues(const base::Context& ctx) {
  // The stored record is copied because other contexts may still read it. The copy shares the
  // cell, the plugin context and the user agent, but duplicates the endpoint and a separately
  // stored user.
  const CallValues* v = StoredValues(ctx);
  return v ? *v : CallValues{};
}

}  // namespace

base::Error NotImplementedError() {
  return base::FromGrpcStatus(base::GrpcStatus{kGrpcUnimplemented, "not implemented", {}});
}

// --- Handlers ------------------------------------------------------------------------------

base::Error Handlers::CallResource(const base::Context& ctx, const CallResourceRequest& req,
                                   CallResourceResponseSender& sender) {
  // Inside this class the name means the shared_ptr member, which hides the interface of the same
  // name. An absent handler returns here before the sender is touched.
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
  // PublishStream, RunStream and SubscribeStream all depend on this one member, so leaving it null
  // turns off all three.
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
  // Tests the member, because the parameter has been moved from and is null by now. The operations
  // dereference handler_ without a check of their own.
  if (!handler_) base::ThrowUsageFault("MiddlewareHandler needs a handler");
}

base::Error MiddlewareHandler::CallResource(const base::Context& ctx, const CallResourceRequest& req,
                                            CallResourceResponseSender& sender) {
  // The prepared context is a temporary that lives until the handler returns. A handler that needs
  // the stored values for later work must keep a copy of the context, not just a pointer from
  // PluginContextFromContext.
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
  // MutateAdmission and ValidateAdmission take the same request type, so the endpoint text is what
  // tells them apart further down the chain.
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

base::Result<QueryDataResponse> MiddlewareHandler::QueryDataShared(const base::Context& ctx,
                                                                   std::shared_ptr<const QueryDataRequest> req) {
  // The reference is taken before `req` is moved away. It stays valid during the call because the
  // prepared context then owns the request.
  const QueryDataRequest& r = *req;
  // This shared_ptr constructor points at the plugin context but counts as an owner of the whole
  // request. Any context kept after the call therefore keeps the entire request alive, not only
  // its plugin context.
  return handler_->QueryData(PrepareCallContext(ctx, kEndpointQueryData,
                                                std::shared_ptr<const PluginContext>(std::move(req), &r.PluginContext)),
                             r);
}

base::Error MiddlewareHandler::RunStream(const base::Context& ctx, const RunStreamRequest& req, StreamSender& sender) {
  // The call returns only when the handler's RunStream does, so one context and one error-source
  // cell cover the whole run.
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
  // The test comes before the decrement, so the unsigned index never wraps within the body. With
  // three middlewares, i runs 2, 1, 0: number 2 wraps the final handler, 1 wraps 2, and 0 ends up
  // outermost.
  for (size_t i = middlewares.size(); i-- > 0;) {
    // Entries are checked as the loop reaches them, from the back. With a null entry 0 and a good
    // entry 1, entry 1 has already created its handler when the error for 0 is returned; with two
    // null entries the higher index is reported.
    if (!middlewares[i]) return base::Errorf("middleware %zu cannot be nil", i);
    head = middlewares[i]->CreateHandlerMiddleware(std::move(head));
    // Checked on each pass, so the next middleware never receives a null `next` and the
    // MiddlewareHandler constructor below never throws its usage fault.
    if (!head) return base::Errorf("middleware %zu created a nil handler", i);
  }
  return std::make_shared<MiddlewareHandler>(std::move(head));
}

// --- Call context --------------------------------------------------------------------------

Source ErrorSourceCell::Get() const {
  runtime::MutexLock lock(mu_);
  return source_;
}

void ErrorSourceCell::Set(Source source) {
  runtime::MutexLock lock(mu_);
  source_ = std::move(source);
}

base::Context WithErrorSourceCell(const base::Context& ctx, Source source) {
  CallValues v = NearestValues(ctx);
  // A new cell is made instead of setting the old one, so the source seen through `ctx` stays as
  // it was. SetErrorSource is the way to change the existing cell.
  v.error_source = std::make_shared<ErrorSourceCell>(std::move(source));
  return ctx.WithValue(kCallValuesKey, std::move(v));
}

base::Context WithEndpoint(const base::Context& ctx, Endpoint endpoint) {
  CallValues v = NearestValues(ctx);
  v.endpoint = std::move(endpoint);
  return ctx.WithValue(kCallValuesKey, std::move(v));
}

base::Context WithPluginContext(const base::Context& ctx, PluginContext plugin_context) {
  CallValues v = NearestValues(ctx);
  if (v.user_is_plugin_context_user) {
    // The user stored before stays the stored user.
    v.user = v.plugin_context->User;
    v.user_is_plugin_context_user = false;
  }
  // Must follow the block above, which still needs the old plugin context. If the old context has
  // user A and the new one user B, UserFromContext goes on giving A while the plugin context's own
  // User is B. If no user was stored, UserFromContext stays null whatever the new plugin context
  // holds.
  v.plugin_context = std::make_shared<const PluginContext>(std::move(plugin_context));
  return ctx.WithValue(kCallValuesKey, std::move(v));
}

base::Context WithUser(const base::Context& ctx, std::optional<User> user) {
  CallValues v = NearestValues(ctx);
  // A nullopt argument fills the outer optional with an empty inner one, which records that the
  // call has no user instead of leaving the value unset.
  v.user = std::move(user);
  // Without this, StoredUser would go on giving the plugin context's user and ignore the one just
  // stored.
  v.user_is_plugin_context_user = false;
  return ctx.WithValue(kCallValuesKey, std::move(v));
}

base::Context WithUserAgent(const base::Context& ctx, std::shared_ptr<const useragent::UserAgent> user_agent) {
  CallValues v = NearestValues(ctx);
  v.user_agent = std::move(user_agent);
  return ctx.WithValue(kCallValuesKey, std::move(v));
}

base::Context PrepareCallContext(const base::Context& ctx, std::string_view endpoint,
                                 const PluginContext& plugin_context) {
  // The copy frees the stored context from the lifetime of the caller's object.
  return PrepareCallContext(ctx, endpoint, std::make_shared<const PluginContext>(plugin_context));
}

base::Context PrepareCallContext(const base::Context& ctx, std::string_view endpoint,
                                 std::shared_ptr<const PluginContext> plugin_context) {
  // Every value is stored anew, so nothing of an earlier record is carried over.
  CallValues v;
  // A fresh cell for each call keeps a source set during one call from showing up in another, even
  // when both start from the same `ctx`.
  v.error_source = std::make_shared<ErrorSourceCell>(Source(kSourcePlugin));
  v.endpoint.emplace(endpoint);
  v.user_is_plugin_context_user = true;
  v.user_agent = plugin_context->UserAgent;
  // The configuration and the user agent are read before the next line moves `plugin_context`
  // away, which leaves the pointer null.
  std::shared_ptr<const config::OrvaneCfg> cfg = plugin_context->OrvaneConfig;
  v.plugin_context = std::move(plugin_context);
  return config::WithOrvaneConfig(ctx.WithValue(kCallValuesKey, std::move(v)), std::move(cfg));
}

Endpoint EndpointFromContext(const base::Context& ctx) {
  const CallValues* v = StoredValues(ctx);
  // Gives a copy, which stays usable after the context is gone.
  return v && v->endpoint ? *v->endpoint : Endpoint();
}

const PluginContext* PluginContextFromContext(const base::Context& ctx) {
  const CallValues* v = StoredValues(ctx);
  // A record can exist without a plugin context, for example when only WithEndpoint was used; the
  // result is null then too.
  return v ? v->plugin_context.get() : nullptr;
}

const User* UserFromContext(const base::Context& ctx) {
  const CallValues* v = StoredValues(ctx);
  const std::optional<User>* u = v ? v->StoredUser() : nullptr;
  // Null covers three cases: no record, a record without a user, and a user stored as absent.
  return u && u->has_value() ? &**u : nullptr;
}

std::shared_ptr<const useragent::UserAgent> UserAgentFromContext(const base::Context& ctx) {
  const CallValues* v = StoredValues(ctx);
  return v && v->user_agent ? *v->user_agent : nullptr;
}

std::shared_ptr<ErrorSourceCell> ErrorSourceCellFromContext(const base::Context& ctx) {
  const CallValues* v = StoredValues(ctx);
  // The caller shares ownership of the cell and may go on using it after the context is gone.
  return v ? v->error_source : nullptr;
}

Source ErrorSourceFromContext(const base::Context& ctx) {
  const CallValues* v = StoredValues(ctx);
  // The fallback equals what a fresh cell holds, so a caller cannot tell from the result whether a
  // cell exists.
  return v && v->error_source ? v->error_source->Get() : Source(kSourcePlugin);
}

base::Error SetErrorSource(const base::Context& ctx, Source source) {
  const CallValues* v = StoredValues(ctx);
  if (!v || !v->error_source) return base::New("error source cell not found in context");
  // Changes the shared cell, not the context, so a middleware that passed its own context to
  // `next` can read the new source from it once the handler returns. That does not hold if a later
  // layer, made by WithErrorSourceCell for example, put in a different cell.
  v->error_source->Set(std::move(source));
  return nullptr;
}

}  // namespace orvane::backend
