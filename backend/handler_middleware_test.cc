// The middleware chain: building it, the order of middlewares, the prepared call context and the
// forwarding of the Handlers record.
#include "backend/handler_middleware.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "backend/useragent/user_agent.h"
#include "config/orvane_cfg.h"

namespace orvane::backend {
namespace {

// What a handler saw of its call's context.
struct Seen {
  // Text form of the endpoint. It is empty when the context carries none, which is how the
  // Handlers test recognises a context nobody prepared.
  std::string endpoint;
  // Copied out of the context, because the lookup only lends a pointer; nullopt means the lookup
  // gave null.
  std::optional<PluginContext> plugin_context;
  std::optional<User> user;  // a copy: the stored one lives only as long as the context
  // Shares ownership with the context's object, so comparing it with the request's pointer still
  // works after the call has ended.
  std::shared_ptr<const useragent::UserAgent> user_agent;
  std::shared_ptr<const config::OrvaneCfg> config;
  // The source as it stood when Observe ran; a later change to the call's cell does not reach this
  // copy.
  Source error_source;
  // Null while the context is live, base::Canceled() once it was cancelled.
  base::Error ctx_err;
};

// Takes a snapshot that can be checked after the call returns. The plugin context and the user
// come back as pointers that may be null, so each is tested before it is copied and a missing
// value leaves its optional empty.
Seen Observe(const base::Context& ctx) {
  Seen s;
  s.endpoint = EndpointFromContext(ctx).String();
  if (const PluginContext* pc = PluginContextFromContext(ctx)) s.plugin_context = *pc;
  if (const User* u = UserFromContext(ctx)) s.user = *u;
  s.user_agent = UserAgentFromContext(ctx);
  s.config = config::OrvaneConfigFromContext(ctx);
  s.error_source = ErrorSourceFromContext(ctx);
  s.ctx_err = ctx.Err();
  return s;
}

// A handler for every kind of call that records the operation it served and the context it saw.
class RecordingHandler final : public Handler {
 public:
  // Grows by one name per call until a test clears it, so comparing the whole vector also catches
  // a call that was made twice.
  std::vector<std::string> calls;
  // Holds the latest call only; each call replaces it whole.
  Seen seen;

  // Nothing is sent through the sender; the returned error is the call's only result.
  base::Error CallResource(const base::Context& ctx, const CallResourceRequest&, CallResourceResponseSender&) override {
    return Record(ctx, "CallResource");
  }
  base::Result<CheckHealthResult> CheckHealth(const base::Context& ctx, const CheckHealthRequest&) override {
    // Record returns a base::Error while this method returns a Result, so the macro bridges the
    // two. Record gives null here, so control goes on to the answer below.
    ORVANE_RETURN_IF_ERROR(Record(ctx, "CheckHealth"));
    return CheckHealthResult{HealthStatus::kOk, "fine", {}};
  }
  base::Result<CollectMetricsResult> CollectMetrics(const base::Context& ctx, const CollectMetricsRequest&) override {
    ORVANE_RETURN_IF_ERROR(Record(ctx, "CollectMetrics"));
    return CollectMetricsResult{};
  }
  base::Result<ConversionResponse> ConvertObjects(const base::Context& ctx, const ConversionRequest&) override {
    ORVANE_RETURN_IF_ERROR(Record(ctx, "ConvertObjects"));
    return ConversionResponse{};
  }
  base::Result<MutationResponse> MutateAdmission(const base::Context& ctx, const AdmissionRequest&) override {
    ORVANE_RETURN_IF_ERROR(Record(ctx, "MutateAdmission"));
    return MutationResponse{};
  }
  base::Result<PublishStreamResponse> PublishStream(const base::Context& ctx, const PublishStreamRequest&) override {
    ORVANE_RETURN_IF_ERROR(Record(ctx, "PublishStream"));
    return PublishStreamResponse{};
  }
  base::Error QueryChunkedData(const base::Context& ctx, const QueryChunkedDataRequest&, ChunkedDataWriter&) override {
    return Record(ctx, "QueryChunkedData");
  }
  base::Result<QueryDataResponse> QueryData(const base::Context& ctx, const QueryDataRequest&) override {
    ORVANE_RETURN_IF_ERROR(Record(ctx, "QueryData"));
    return QueryDataResponse{};
  }
  base::Error RunStream(const base::Context& ctx, const RunStreamRequest&, StreamSender&) override {
    return Record(ctx, "RunStream");
  }
  base::Result<SubscribeStreamResponse> SubscribeStream(const base::Context& ctx,
                                                        const SubscribeStreamRequest&) override {
    ORVANE_RETURN_IF_ERROR(Record(ctx, "SubscribeStream"));
    return SubscribeStreamResponse{};
  }
  base::Result<ValidationResponse> ValidateAdmission(const base::Context& ctx, const AdmissionRequest&) override {
    ORVANE_RETURN_IF_ERROR(Record(ctx, "ValidateAdmission"));
    return ValidationResponse{};
  }

 private:
  // Shared by all eleven operations. It gives a null error, meaning success, so a failure seen by
  // a test comes from the layers above this handler.
  base::Error Record(const base::Context& ctx, std::string op) {
    calls.push_back(std::move(op));
    seen = Observe(ctx);
    return nullptr;
  }
};

// Accepts each frame or error and reports success. It only fills the writer parameter of
// QueryChunkedData, since RecordingHandler writes nothing.
class NullWriter final : public ChunkedDataWriter {
 public:
  base::Error WriteError(const base::Context&, std::string_view, Status, const base::Error&) override {
    return nullptr;
  }
  base::Error WriteFrame(const base::Context&, std::string_view, std::string_view, data::Frame&) override {
    return nullptr;
  }
};

class NullPacketSender final : public StreamPacketSender {
 public:
  base::Error Send(const StreamPacket&) override { return nullptr; }
};

// Every operation of a Handler, called once with empty records; gives the operation's error.
struct Op {
  // Must equal the text RecordingHandler records for the operation, as the tests compare it with
  // calls.
  std::string name;
  // The endpoint text a prepared context should hold for the operation: the name with a lower-case
  // first letter.
  std::string endpoint;
  // Reduces the differing return types to one base::Error, so a single loop can drive all
  // operations; operations returning a Result hand over its error().
  std::function<base::Error(Handler&, const base::Context&)> call;
};

std::vector<Op> AllOps() {
  // Static because the lambdas below run after this function has returned. Static storage also
  // lets them use the objects without capturing them.
  static NullWriter writer;
  static NullPacketSender packets;
  static CallResourceResponseSenderFunc resource_sender([](const CallResourceResponse&) { return base::Error(); });
  return {
      {"CallResource", "callResource",
       [](Handler& h, const base::Context& c) { return h.CallResource(c, CallResourceRequest{}, resource_sender); }},
      {"CheckHealth", "checkHealth", [](Handler& h, const base::Context& c) { return h.CheckHealth(c, {}).error(); }},
      {"CollectMetrics", "collectMetrics",
       [](Handler& h, const base::Context& c) { return h.CollectMetrics(c, {}).error(); }},
      {"ConvertObjects", "convertObjects",
       [](Handler& h, const base::Context& c) { return h.ConvertObjects(c, {}).error(); }},
      {"MutateAdmission", "mutateAdmission",
       [](Handler& h, const base::Context& c) { return h.MutateAdmission(c, {}).error(); }},
      {"PublishStream", "publishStream",
       [](Handler& h, const base::Context& c) { return h.PublishStream(c, {}).error(); }},
      {"QueryChunkedData", "queryChunkedData",
       [](Handler& h, const base::Context& c) { return h.QueryChunkedData(c, {}, writer); }},
      {"QueryData", "queryData", [](Handler& h, const base::Context& c) { return h.QueryData(c, {}).error(); }},
      {"RunStream", "runStream",
       [](Handler& h, const base::Context& c) {
         // Made anew for each call and gone when the lambda returns, so a handler may use the
         // sender only during RunStream.
         StreamSender sender(packets);
         return h.RunStream(c, {}, sender);
       }},
      {"SubscribeStream", "subscribeStream",
       [](Handler& h, const base::Context& c) { return h.SubscribeStream(c, {}).error(); }},
      {"ValidateAdmission", "validateAdmission",
       [](Handler& h, const base::Context& c) { return h.ValidateAdmission(c, {}).error(); }},
  };
}

// A middleware that logs its name on the way in and what context it was called with.
class NamedMiddleware final : public HandlerMiddleware {
 public:
  // Keeps a reference to the log, not a copy, so the vector must outlive the middleware and the
  // handlers it creates.
  NamedMiddleware(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}

  // Each call makes a new Wrapper that owns next, so holding the outermost handler keeps the
  // handlers behind it alive. The name is copied, hence a Wrapper does not need its middleware to
  // stay alive.
  std::shared_ptr<Handler> CreateHandlerMiddleware(std::shared_ptr<Handler> next) override {
    return std::make_shared<Wrapper>(name_, log_, std::move(next));
  }

 private:
  class Wrapper final : public Handler {
   public:
    Wrapper(std::string name, std::vector<std::string>& log, std::shared_ptr<Handler> next)
        : name_(std::move(name)), log_(log), next_(std::move(next)) {}
    base::Result<QueryDataResponse> QueryData(const base::Context& ctx, const QueryDataRequest& req) override {
      // Logged before the call goes on, so the log shows the order of entry: with A around B, A's
      // line comes first even though B returns first.
      log_.push_back(name_ + " sees " + EndpointFromContext(ctx).String());
      // The context goes down unchanged, so the next handler finds the same endpoint.
      return next_->QueryData(ctx, req);
    }
    // The test calls QueryData only.
    base::Error CallResource(const base::Context&, const CallResourceRequest&, CallResourceResponseSender&) override {
      // Stops here with an error and never reaches next_, so a test that sends this operation
      // through the wrapper fails visibly.
      return NotImplementedError();
    }
    base::Result<CheckHealthResult> CheckHealth(const base::Context&, const CheckHealthRequest&) override {
      return NotImplementedError();
    }
    base::Result<CollectMetricsResult> CollectMetrics(const base::Context&, const CollectMetricsRequest&) override {
      return NotImplementedError();
    }
    base::Result<ConversionResponse> ConvertObjects(const base::Context&, const ConversionRequest&) override {
      return NotImplementedError();
    }
    base::Result<MutationResponse> MutateAdmission(const base::Context&, const AdmissionRequest&) override {
      return NotImplementedError();
    }
    base::Result<PublishStreamResponse> PublishStream(const base::Context&, const PublishStreamRequest&) override {
      return NotImplementedError();
    }
    base::Error QueryChunkedData(const base::Context&, const QueryChunkedDataRequest&, ChunkedDataWriter&) override {
      return NotImplementedError();
    }
    base::Error RunStream(const base::Context&, const RunStreamRequest&, StreamSender&) override {
      return NotImplementedError();
    }
    base::Result<SubscribeStreamResponse> SubscribeStream(const base::Context&,
                                                          const SubscribeStreamRequest&) override {
      return NotImplementedError();
    }
    base::Result<ValidationResponse> ValidateAdmission(const base::Context&, const AdmissionRequest&) override {
      return NotImplementedError();
    }

   private:
    std::string name_;
    std::vector<std::string>& log_;
    // The next handler inwards: another Wrapper or the final handler.
    std::shared_ptr<Handler> next_;
  };

  std::string name_;
  std::vector<std::string>& log_;
};

// Drops the handler it is given and creates none, to provoke the refusal of a null link in the
// chain.
class NullMiddleware final : public HandlerMiddleware {
 public:
  std::shared_ptr<Handler> CreateHandlerMiddleware(std::shared_ptr<Handler>) override { return nullptr; }
};

TEST(HandlerFromMiddlewares, RefusesMissingPiecesAtStart) {
  std::vector<std::string> log;
  auto a = std::make_shared<NamedMiddleware>("A", log);
  EXPECT_EQ(HandlerFromMiddlewares(nullptr, {}).error().Message(), "finalHandler cannot be nil");
  // A valid middleware in the list does not make up for the missing final handler.
  EXPECT_EQ(HandlerFromMiddlewares(nullptr, {a}).error().Message(), "finalHandler cannot be nil");
  auto final_handler = std::make_shared<RecordingHandler>();
  // The number in the message is the zero-based place in the list: the null entry is second, hence
  // 1.
  EXPECT_EQ(HandlerFromMiddlewares(final_handler, {a, nullptr}).error().Message(), "middleware 1 cannot be nil");
  EXPECT_EQ(HandlerFromMiddlewares(final_handler, {std::make_shared<NullMiddleware>(), a}).error().Message(),
            "middleware 0 created a nil handler");
  // With no middlewares the head is the final handler itself.
  auto h = HandlerFromMiddlewares(final_handler, {});
  ASSERT_TRUE(h.ok());
  // Compares pointers, so it proves that no wrapper was put around the final handler.
  EXPECT_EQ((*h)->handler(), final_handler);
}

TEST(MiddlewareHandler, RunsMiddlewaresInListOrderThenTheFinalHandler) {
  std::vector<std::string> log;
  auto final_handler = std::make_shared<RecordingHandler>();
  // Both middlewares write to one log, which makes their relative order visible.
  auto h = HandlerFromMiddlewares(
      final_handler, {std::make_shared<NamedMiddleware>("A", log), std::make_shared<NamedMiddleware>("B", log)});
  ASSERT_TRUE(h.ok()) << h.error().Message();
  ASSERT_TRUE((*h)->QueryData(base::Context(), QueryDataRequest{}).ok());
  // A, the outermost, already sees the prepared context.
  EXPECT_EQ(log, (std::vector<std::string>{"A sees queryData", "B sees queryData"}));
  EXPECT_EQ(final_handler->calls, (std::vector<std::string>{"QueryData"}));
}

TEST(MiddlewareHandler, EveryOperationGetsItsEndpointAndReachesItsHandler) {
  auto final_handler = std::make_shared<RecordingHandler>();
  // One MiddlewareHandler serves all operations in turn, so the loop also shows that an endpoint
  // does not linger from one call to the next.
  MiddlewareHandler h(final_handler);
  for (const Op& op : AllOps()) {
    // Without this the names of earlier rounds would remain and the comparison with a single name
    // would fail from the second round on.
    final_handler->calls.clear();
    // An error converts to true when it holds a failure, so false means the call succeeded.
    ASSERT_FALSE(op.call(h, base::Context())) << op.name;
    EXPECT_EQ(final_handler->calls, std::vector<std::string>{op.name});
    EXPECT_EQ(final_handler->seen.endpoint, op.endpoint) << op.name;
    // No handler has set a source here, so this is the value a new call starts with.
    EXPECT_EQ(final_handler->seen.error_source, Source("plugin")) << op.name;
  }
}

TEST(MiddlewareHandler, CheckHealthContextHoldsTheRequestsValues) {
  auto final_handler = std::make_shared<RecordingHandler>();
  MiddlewareHandler h(final_handler);

  CheckHealthRequest req;
  req.PluginContext.OrgID = 3;
  req.PluginContext.PluginID = "orvane-quillet-datasource";
  req.PluginContext.User = User{"ada", "Ada", "ada@example.com", "Admin"};
  req.PluginContext.OrvaneConfig = config::NewOrvaneCfg({{"OV_APP_URL", "http://host"}});
  req.PluginContext.UserAgent = std::make_shared<const useragent::UserAgent>("10.0.0", "linux", "amd64");
  ASSERT_TRUE(h.CheckHealth(base::Context(), req).ok());
  // A reference, not a copy: the second CheckHealth below overwrites what it shows, so the checks
  // through it have to come first.
  const Seen& s = final_handler->seen;
  EXPECT_EQ(s.endpoint, "checkHealth");
  ASSERT_TRUE(s.plugin_context.has_value());
  EXPECT_EQ(*s.plugin_context, req.PluginContext);
  EXPECT_EQ(s.user, req.PluginContext.User);
  // Shared pointers compare by address, so the handler must get the request's own object, not an
  // equal one.
  EXPECT_EQ(s.user_agent, req.PluginContext.UserAgent);
  EXPECT_EQ(s.config, req.PluginContext.OrvaneConfig);

  // A request without user and user agent stores none, hiding what the caller's context held.
  base::Context caller = WithUser(base::Context(), User{"old", "", "", ""});
  caller = WithUserAgent(caller, req.PluginContext.UserAgent);
  caller = WithEndpoint(caller, Endpoint("outer"));
  CheckHealthRequest bare;
  ASSERT_TRUE(h.CheckHealth(caller, bare).ok());
  EXPECT_EQ(final_handler->seen.endpoint, "checkHealth");
  EXPECT_EQ(final_handler->seen.user, std::nullopt);
  EXPECT_EQ(final_handler->seen.user_agent, nullptr);
  ASSERT_NE(final_handler->seen.config, nullptr);  // the lookup gives an empty configuration
  EXPECT_TRUE(final_handler->seen.config->Config().empty());
}

TEST(MiddlewareHandler, CancelledCallsArePassedDown) {
  auto final_handler = std::make_shared<RecordingHandler>();
  MiddlewareHandler h(final_handler);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Cancelled before the call starts, so a check for cancellation on the way down would keep the
  // handler from running.
  cancel.Cancel();
  ASSERT_TRUE(h.QueryData(ctx, QueryDataRequest{}).ok());
  EXPECT_EQ(final_handler->calls, std::vector<std::string>{"QueryData"});
  // The cancellation is still visible through the layers that the preparation put on top of the
  // context.
  EXPECT_EQ(final_handler->seen.ctx_err, base::Canceled());
}

// A handler that marks its call's failure as the fault of a system behind it.
class DownstreamMarker final : public QueryDataHandler {
 public:
  // A non-empty Queries list is the switch: such a request marks its call, an empty one only reads
  // the source.
  base::Result<QueryDataResponse> QueryData(const base::Context& ctx, const QueryDataRequest& req) override {
    if (!req.Queries.empty()) {
      // Fails when the context has no cell; the call then ends before seen gets an entry.
      if (base::Error err = SetErrorSource(ctx, "downstream")) return err;
    }
    // Read back through the same const context: the mark is stored in the cell the context refers
    // to, so no new context is needed to see it.
    seen.push_back(ErrorSourceFromContext(ctx).String());
    return QueryDataResponse{};
  }
  std::vector<std::string> seen;
};

TEST(MiddlewareHandler, EachCallHasItsOwnErrorSourceCell) {
  auto marker = std::make_shared<DownstreamMarker>();
  auto handlers = std::make_shared<Handlers>();
  handlers->QueryDataHandler = marker;
  MiddlewareHandler h(handlers);
  QueryDataRequest marking;
  // One default query is enough, as the handler only asks whether the list is empty.
  marking.Queries.emplace_back();
  ASSERT_TRUE(h.QueryData(base::Context(), marking).ok());
  // Must follow the marking call. If both calls shared a cell, this one would read "downstream"
  // instead of "plugin".
  ASSERT_TRUE(h.QueryData(base::Context(), QueryDataRequest{}).ok());
  EXPECT_EQ(marker->seen, (std::vector<std::string>{"downstream", "plugin"}));

  // Outside a prepared call there is no cell.
  EXPECT_EQ(ErrorSourceFromContext(base::Context()), Source("plugin"));
  EXPECT_EQ(ErrorSourceCellFromContext(base::Context()), nullptr);
  EXPECT_EQ(SetErrorSource(base::Context(), "downstream").Message(), "error source cell not found in context");
}

TEST(Handlers, ForwardEachOperationToItsMemberOrAnswerNotImplemented) {
  auto rec = std::make_shared<RecordingHandler>();
  Handlers full;
  full.QueryDataHandler = rec;
  full.QueryChunkedDataHandler = rec;
  full.CheckHealthHandler = rec;
  full.CallResourceHandler = rec;
  full.CollectMetricsHandler = rec;
  // Serves PublishStream, RunStream and SubscribeStream, as the admission member serves
  // MutateAdmission and ValidateAdmission; thus eight members cover eleven operations.
  full.StreamHandler = rec;
  full.AdmissionHandler = rec;
  full.ConversionHandler = rec;
  Handlers empty;
  for (const Op& op : AllOps()) {
    rec->calls.clear();
    EXPECT_FALSE(op.call(full, base::Context())) << op.name;
    EXPECT_EQ(rec->calls, std::vector<std::string>{op.name});
    // Handlers checks nothing and stores nothing: the context passes as it is.
    EXPECT_EQ(rec->seen.endpoint, "") << op.name;

    // The same operation on a record with no members set: it must answer with an error instead of
    // calling through a null pointer.
    base::Error err = op.call(empty, base::Context());
    ASSERT_TRUE(err) << op.name;
    // Looks for the gRPC status carried by the error; the pointer is null when there is none, so
    // it is asserted before use.
    const base::GrpcStatus* status = base::FindGrpcStatus(err);
    ASSERT_NE(status, nullptr) << op.name;
    EXPECT_EQ(status->code, 12) << op.name;
    EXPECT_EQ(status->message, "not implemented") << op.name;
  }
}

// The single steps layered over a prepared call context each replace their one value; the others,
// the user taken from the prepared plugin context included, stay as they were.
TEST(CallContext, SingleStepsOverAPreparedContext) {
  PluginContext pc;
  pc.PluginID = "p1";
  pc.User = User{"first", "", "", ""};
  // Stores the user "first" as a value of its own besides the plugin context, which is what the
  // following steps tell apart.
  const base::Context prepared = PrepareCallContext(base::Context(), kEndpointQueryData, pc);

  PluginContext other;
  other.PluginID = "p2";
  other.User = User{"second", "", "", ""};
  const base::Context replaced = WithPluginContext(prepared, other);
  ASSERT_NE(PluginContextFromContext(replaced), nullptr);
  EXPECT_EQ(PluginContextFromContext(replaced)->PluginID, "p2");
  ASSERT_NE(UserFromContext(replaced), nullptr);
  // The new plugin context names "second", yet the user lookup still gives "first": replacing the
  // plugin context does not derive the user again.
  EXPECT_EQ(UserFromContext(replaced)->Login, "first");
  EXPECT_EQ(EndpointFromContext(replaced).String(), "queryData");
  // The same cell, not an equal one, so a source set through either context is seen through both.
  EXPECT_EQ(ErrorSourceCellFromContext(replaced), ErrorSourceCellFromContext(prepared));

  // Storing nullopt hides the user of the layers below; it does not fall through to "first".
  const base::Context no_user = WithUser(replaced, std::nullopt);
  EXPECT_EQ(UserFromContext(no_user), nullptr);
  EXPECT_EQ(PluginContextFromContext(no_user)->PluginID, "p2");
  // The layers below are not changed.
  EXPECT_EQ(UserFromContext(prepared)->Login, "first");
  EXPECT_EQ(PluginContextFromContext(prepared)->PluginID, "p1");

  // Adds a new cell that starts as "downstream" instead of writing to the existing one, which is
  // why prepared still reads "plugin" below.
  const base::Context outer = WithEndpoint(WithErrorSourceCell(no_user, Source("downstream")), Endpoint("x"));
  EXPECT_EQ(ErrorSourceFromContext(outer), Source("downstream"));
  EXPECT_EQ(ErrorSourceFromContext(prepared), Source("plugin"));
  EXPECT_EQ(EndpointFromContext(outer).String(), "x");
  EXPECT_EQ(UserFromContext(outer), nullptr);
}

TEST(Endpoint, TextAndEmptiness) {
  EXPECT_TRUE(Endpoint().IsEmpty());
  EXPECT_EQ(Endpoint("queryData").String(), "queryData");
  EXPECT_FALSE(Endpoint("queryData").IsEmpty());
  // An absent endpoint is given as an empty value, while an absent plugin context or user is given
  // as a null pointer.
  EXPECT_TRUE(EndpointFromContext(base::Context()).IsEmpty());
  EXPECT_EQ(PluginContextFromContext(base::Context()), nullptr);
  EXPECT_EQ(UserFromContext(base::Context()), nullptr);
}

}  // namespace
}  // namespace orvane::backend
