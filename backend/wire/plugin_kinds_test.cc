// The plugin kinds on an in-process gRPC server (no socket): the wrappers' hand-over to the
// adapters, statuses of failed calls, recovery of failures inside a call and the call context.
#include "backend/wire/plugin_kinds.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <string>
#include <functional>
#include <thread>
#include <vector>

#include "backend/wire/data_adapter.h"
#include "backend/wire/diagnostics_adapter.h"
#include "backend/grpcplugin/server.h"
#include "backend/handler_middleware.h"
#include "backend/log/json_logger.h"
#include "data/arrow_reader.h"
#include "genproto/google/rpc/error_details.pb.h"
#include "genproto/google/rpc/status.pb.h"
#include "genproto/pluginv2/backend.grpc.pb.h"
#include "metrics/registry.h"
#include "backend/testing/sample_handlers.h"

namespace orvane::backend {
namespace {

using std::chrono::milliseconds;

// A server holding the given kinds, reached through its in-process channel.
class InProcessServer {
 public:
  explicit InProcessServer(std::vector<std::shared_ptr<grpcplugin::GRPCPlugin>> kinds) : kinds_(std::move(kinds)) {
    grpc::ServerBuilder builder;
    for (auto& kind : kinds_) EXPECT_FALSE(kind->GRPCServer(builder));
    server_ = builder.BuildAndStart();
    channel_ = server_->InProcessChannel(grpc::ChannelArguments());
  }
  ~InProcessServer() { server_->Shutdown(); }

  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

 private:
  std::vector<std::shared_ptr<grpcplugin::GRPCPlugin>> kinds_;  // outlive the server
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

std::shared_ptr<MiddlewareHandler> Chain(std::shared_ptr<CheckHealthHandler> health,
                                         std::shared_ptr<QueryDataHandler> data) {
  auto handlers = std::make_shared<Handlers>();
  handlers->CheckHealthHandler = std::move(health);
  handlers->QueryDataHandler = std::move(data);
  return std::make_shared<MiddlewareHandler>(handlers);
}

class FixedHealth final : public CheckHealthHandler {
 public:
  std::atomic<int> status{1};
  base::Result<CheckHealthResult> CheckHealth(const base::Context&, const CheckHealthRequest&) override {
    return CheckHealthResult{HealthStatus{status.load()}, "checked", {}};
  }
};

pluginv2::QueryDataRequest OneQuery(const std::string& ref_id) {
  pluginv2::QueryDataRequest req;
  req.mutable_plugincontext()->set_pluginid("orvane-quillet-datasource");
  pluginv2::DataQuery* q = req.add_queries();
  q->set_refid(ref_id);
  q->set_querytype("range");
  q->mutable_timerange()->set_toepochms(1000);
  return req;
}

TEST(PluginKinds, SampleServicesAnswerOverGRPC) {
  auto host = std::make_shared<backend::testing::SampleHandlers>();
  auto chain = Chain(host, host);
  InProcessServer server({
      std::make_shared<DiagnosticsGRPCPlugin>(
          std::make_shared<diagnosticsSDKAdapter>(&metrics::DefaultRegistry(), chain)),
      std::make_shared<DataGRPCPlugin>(std::make_shared<dataSDKAdapter>(chain, nullptr)),
  });

  auto data = pluginv2::Data::NewStub(server.channel());
  grpc::ClientContext query_ctx;
  pluginv2::QueryDataResponse resp;
  grpc::Status st = data->QueryData(&query_ctx, OneQuery("A"), &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  const pluginv2::DataResponse& d = resp.responses().at("A");
  EXPECT_EQ(d.status(), 200);
  base::Result<std::shared_ptr<data::Frame>> frame = data::UnmarshalArrowFrame(d.frames(0));
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ((*frame)->RefID, "A");
  EXPECT_EQ((*frame)->Name, "range");

  // The chunked query of a plugin without a chunked handler: one message of status 501, then OK.
  grpc::ClientContext chunked_ctx;
  pluginv2::QueryChunkedDataRequest chunked;
  chunked.mutable_plugincontext();
  auto reader = data->QueryChunkedData(&chunked_ctx, chunked);
  std::vector<pluginv2::QueryChunkedDataResponse> got;
  pluginv2::QueryChunkedDataResponse msg;
  while (reader->Read(&msg)) got.push_back(msg);
  EXPECT_TRUE(reader->Finish().ok());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].status(), 501);

  auto diag = pluginv2::Diagnostics::NewStub(server.channel());
  grpc::ClientContext health_ctx;
  pluginv2::CheckHealthRequest health_req;
  health_req.mutable_plugincontext();
  pluginv2::CheckHealthResponse health;
  ASSERT_TRUE(diag->CheckHealth(&health_ctx, health_req, &health).ok());
  EXPECT_EQ(health.status(), pluginv2::CheckHealthResponse::OK);
  EXPECT_EQ(health.message(), "quillet datasource just works but does nothing");

  grpc::ClientContext metrics_ctx;
  pluginv2::CollectMetricsResponse metrics_resp;
  ASSERT_TRUE(diag->CollectMetrics(&metrics_ctx, {}, &metrics_resp).ok());
  EXPECT_NE(metrics_resp.metrics().prometheus().find("process_start_time_seconds"), std::string::npos);

  // Services without a kind are not served.
  auto stream = pluginv2::Stream::NewStub(server.channel());
  grpc::ClientContext sub_ctx;
  pluginv2::SubscribeStreamResponse sub;
  EXPECT_EQ(stream->SubscribeStream(&sub_ctx, {}, &sub).error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

TEST(PluginKinds, FailureInsideACallEndsThatCallAlone) {
  auto health = std::make_shared<FixedHealth>();
  auto adapter = std::make_shared<diagnosticsSDKAdapter>(nullptr, Chain(health, nullptr));
  std::atomic<int> recovered{0};
  InProcessServer plain({std::make_shared<DiagnosticsGRPCPlugin>(adapter)});
  InProcessServer with_recovery({std::make_shared<DiagnosticsGRPCPlugin>(adapter, [&](std::exception_ptr e) {
    ++recovered;
    return DefaultRecovery(e);
  })});

  pluginv2::CheckHealthRequest req;
  req.mutable_plugincontext();
  for (InProcessServer* server : {&plain, &with_recovery}) {
    auto diag = pluginv2::Diagnostics::NewStub(server->channel());
    health->status = 3;
    grpc::ClientContext ctx;
    pluginv2::CheckHealthResponse resp;
    grpc::Status st = diag->CheckHealth(&ctx, req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), "panic triggered: unsupported protobuf health status type in sdk");

    // The next call is served normally.
    health->status = 2;
    grpc::ClientContext again;
    ASSERT_TRUE(diag->CheckHealth(&again, req, &resp).ok());
    EXPECT_EQ(resp.status(), pluginv2::CheckHealthResponse::ERROR);
  }
  EXPECT_EQ(recovered.load(), 1);
}

class ErrorData final : public QueryDataHandler {
 public:
  explicit ErrorData(base::Error err) : err_(std::move(err)) {}
  base::Result<QueryDataResponse> QueryData(const base::Context&, const QueryDataRequest&) override { return err_; }

 private:
  base::Error err_;
};

TEST(PluginKinds, HandlerErrorsReachTheHostAsStatuses) {
  struct Case {
    base::Error err;
    grpc::StatusCode code;
    std::string message;
    std::string source;  // of the ErrorInfo detail; empty: no details
  };
  const std::vector<Case> cases = {
      {base::New("plain failure"), grpc::StatusCode::UNKNOWN, "plain failure", ""},
      {PluginError(base::New("bad query")), grpc::StatusCode::UNKNOWN, "bad query", "plugin"},
      {DownstreamError(base::New("backend down")), grpc::StatusCode::UNKNOWN, "backend down", "downstream"},
      {base::Wrap(base::Canceled(), "query"), grpc::StatusCode::UNKNOWN, "query: context canceled", "downstream"},
  };
  for (const Case& c : cases) {
    InProcessServer server({std::make_shared<DataGRPCPlugin>(
        std::make_shared<dataSDKAdapter>(Chain(nullptr, std::make_shared<ErrorData>(c.err)), nullptr))});
    auto data = pluginv2::Data::NewStub(server.channel());
    grpc::ClientContext ctx;
    pluginv2::QueryDataResponse resp;
    grpc::Status st = data->QueryData(&ctx, OneQuery("A"), &resp);
    EXPECT_EQ(st.error_code(), c.code) << c.message;
    EXPECT_EQ(st.error_message(), c.message);
    if (c.source.empty()) {
      EXPECT_TRUE(st.error_details().empty()) << c.message;
      continue;
    }
    google::rpc::Status details;
    ASSERT_TRUE(details.ParseFromString(st.error_details())) << c.message;
    ASSERT_EQ(details.details_size(), 1);
    google::rpc::ErrorInfo info;
    ASSERT_TRUE(details.details(0).UnpackTo(&info));
    EXPECT_EQ(info.metadata().at("errorSource"), c.source);
  }
}

TEST(GRPCStatusFromError, CodesOfTheErrorKinds) {
  EXPECT_TRUE(GRPCStatusFromError(nullptr).ok());
  EXPECT_EQ(GRPCStatusFromError(base::Canceled()).error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(GRPCStatusFromError(base::Wrap(base::DeadlineExceeded(), "x")).error_code(),
            grpc::StatusCode::DEADLINE_EXCEEDED);
  grpc::Status carried = GRPCStatusFromError(base::FromGrpcStatus({5, "no such thing", {}}));
  EXPECT_EQ(carried.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(carried.error_message(), "no such thing");
  // A wrapped status keeps its code and reports the whole text.
  grpc::Status wrapped = GRPCStatusFromError(base::Wrap(base::FromGrpcStatus({5, "no such thing", {}}), "lookup"));
  EXPECT_EQ(wrapped.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(wrapped.error_message(), "lookup: rpc error: code = NotFound desc = no such thing");
  // An error never goes out as a success, whatever status it claims.
  grpc::Status ok_claim = GRPCStatusFromError(base::FromGrpcStatus({0, "fine?", {}}));
  EXPECT_EQ(ok_claim.error_code(), grpc::StatusCode::UNKNOWN);
}

// A data server whose calls for refId "slow" wait until released.
class SlowAndFast final : public DataServer {
 public:
  base::Result<pluginv2::QueryDataResponse> QueryData(const base::Context&, pluginv2::QueryDataRequest&& req) override {
    if (!req.queries().empty() && req.queries(0).refid() == "slow") {
      std::unique_lock<std::mutex> lock(mu_);
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }
    return pluginv2::QueryDataResponse();
  }
  base::Error QueryChunkedData(pluginv2::QueryChunkedDataRequest&&,
                               ServerStreamSender<pluginv2::QueryChunkedDataResponse>&) override {
    return nullptr;
  }
  void AwaitWaiting(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return waiting_ >= n; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;        // guarded by mu_
  bool released_ = false;  // guarded by mu_
};

// A data server that reports what its call context does. The host may see its call end (by
// deadline or cancellation) before the handler has noticed, so the test waits for `finished`.
class ContextProbe final : public DataServer {
 public:
  struct Report {
    std::optional<base::Context::Clock::time_point> deadline;
    base::Error waited;
    base::Context kept;
  };

  base::Result<pluginv2::QueryDataResponse> QueryData(const base::Context& ctx, pluginv2::QueryDataRequest&&) override {
    entered = true;
    ctx.WaitFor(std::chrono::seconds(20));
    std::lock_guard<std::mutex> lock(mu_);
    report_ = Report{ctx.Deadline(), ctx.Err(), ctx};
    finished_ = true;
    cv_.notify_all();
    return pluginv2::QueryDataResponse();
  }
  base::Error QueryChunkedData(pluginv2::QueryChunkedDataRequest&&,
                               ServerStreamSender<pluginv2::QueryChunkedDataResponse>&) override {
    return nullptr;
  }

  // The report of the next call that finishes after the last Take.
  Report Take() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return finished_; });
    finished_ = false;
    entered = false;
    return report_;
  }

  std::atomic<bool> entered{false};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;  // guarded by mu_
  Report report_;          // guarded by mu_
};

// A plugin server (as the plugin serves) holding the given kinds on a Unix socket; there the
// kinds' unary calls run inline on the thread that polls the server.
class SocketServer {
 public:
  explicit SocketServer(grpcplugin::PluginSet kinds)
      : server_(log::NewJSONLogger(std::make_shared<log::MemorySink>()), base::UniqueFd(), base::UniqueFd()) {
    char dir[] = "/tmp/plugin_kinds_test.XXXXXX";
    EXPECT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    EXPECT_EQ(server_.Register(kinds, {}), nullptr);
    EXPECT_EQ(server_.Start(dir_ + "/s", nullptr), nullptr);
    channel_ = grpc::CreateChannel("unix:" + dir_ + "/s", grpc::InsecureChannelCredentials());
  }
  ~SocketServer() {
    server_.RequestStop();
    server_.Wait();
    std::filesystem::remove_all(dir_);
  }
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

 private:
  grpcplugin::PluginServer server_;
  std::string dir_;
  std::shared_ptr<grpc::Channel> channel_;
};

// The marks of a server-streaming call's messages, or the status of the failed call.
template <class Message, class Mark>
std::string Streamed(std::unique_ptr<grpc::ClientReader<Message>> reader, Mark mark) {
  std::string marks;
  Message message;
  while (reader->Read(&message)) marks += mark(message);
  grpc::Status st = reader->Finish();
  return st.ok() ? marks : "status " + std::to_string(st.error_code());
}

// One implementation of every service that notes which of its methods ran and marks its answer.
class EveryMethod final : public DiagnosticsServer,
                          public ResourceServer,
                          public DataServer,
                          public StreamServer,
                          public AdmissionServer,
                          public ConversionServer {
 public:
  base::Result<pluginv2::CheckHealthResponse> CheckHealth(const base::Context&,
                                                          pluginv2::CheckHealthRequest&&) override {
    Ran("CheckHealth");
    pluginv2::CheckHealthResponse resp;
    resp.set_message("CheckHealth");
    return resp;
  }
  base::Result<pluginv2::CollectMetricsResponse> CollectMetrics(const base::Context&,
                                                                pluginv2::CollectMetricsRequest&&) override {
    Ran("CollectMetrics");
    pluginv2::CollectMetricsResponse resp;
    resp.mutable_metrics()->set_prometheus("CollectMetrics");
    return resp;
  }
  base::Error CallResource(pluginv2::CallResourceRequest&&,
                           ServerStreamSender<pluginv2::CallResourceResponse>& sender) override {
    Ran("CallResource");
    pluginv2::CallResourceResponse resp;
    resp.set_body("CallResource");
    return sender.Send(resp);
  }
  base::Result<pluginv2::QueryDataResponse> QueryData(const base::Context&, pluginv2::QueryDataRequest&&) override {
    Ran("QueryData");
    pluginv2::QueryDataResponse resp;
    (*resp.mutable_responses())["QueryData"].set_status(200);
    return resp;
  }
  base::Error QueryChunkedData(pluginv2::QueryChunkedDataRequest&&,
                               ServerStreamSender<pluginv2::QueryChunkedDataResponse>& sender) override {
    Ran("QueryChunkedData");
    pluginv2::QueryChunkedDataResponse resp;
    resp.set_refid("QueryChunkedData");
    return sender.Send(resp);
  }
  base::Result<pluginv2::SubscribeStreamResponse> SubscribeStream(const base::Context&,
                                                                  pluginv2::SubscribeStreamRequest&&) override {
    Ran("SubscribeStream");
    pluginv2::SubscribeStreamResponse resp;
    resp.set_data("SubscribeStream");
    return resp;
  }
  base::Result<pluginv2::PublishStreamResponse> PublishStream(const base::Context&,
                                                              pluginv2::PublishStreamRequest&&) override {
    Ran("PublishStream");
    pluginv2::PublishStreamResponse resp;
    resp.set_data("PublishStream");
    return resp;
  }
  base::Error RunStream(pluginv2::RunStreamRequest&&, ServerStreamSender<pluginv2::StreamPacket>& sender) override {
    Ran("RunStream");
    pluginv2::StreamPacket packet;
    packet.set_data("RunStream");
    return sender.Send(packet);
  }
  base::Result<pluginv2::ValidationResponse> ValidateAdmission(const base::Context&,
                                                               pluginv2::AdmissionRequest&&) override {
    Ran("ValidateAdmission");
    pluginv2::ValidationResponse resp;
    resp.add_warnings("ValidateAdmission");
    return resp;
  }
  base::Result<pluginv2::MutationResponse> MutateAdmission(const base::Context&,
                                                           pluginv2::AdmissionRequest&&) override {
    Ran("MutateAdmission");
    pluginv2::MutationResponse resp;
    resp.set_object_bytes("MutateAdmission");
    return resp;
  }
  base::Result<pluginv2::ConversionResponse> ConvertObjects(const base::Context&,
                                                            pluginv2::ConversionRequest&&) override {
    Ran("ConvertObjects");
    pluginv2::ConversionResponse resp;
    resp.set_uid("ConvertObjects");
    return resp;
  }

  // The methods that ran since the last call, in order.
  std::vector<std::string> TakeRan() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(ran_, {});
  }

 private:
  void Ran(const char* method) {
    std::lock_guard<std::mutex> lock(mu_);
    ran_.push_back(method);
  }
  std::mutex mu_;
  std::vector<std::string> ran_;  // guarded by mu_
};

// Every method of every kind, on a server where the unary ones run inline: each call reaches the
// implementation's method of its own name and its answer comes back as that method's response.
TEST(PluginKinds, EveryMethodReachesItsOwnImplementation) {
  auto every = std::make_shared<EveryMethod>();
  SocketServer server({
      {"diagnostics", std::make_shared<DiagnosticsGRPCPlugin>(every)},
      {"resource", std::make_shared<ResourceGRPCPlugin>(every)},
      {"data", std::make_shared<DataGRPCPlugin>(every)},
      {"stream", std::make_shared<StreamGRPCPlugin>(every)},
      {"admission", std::make_shared<AdmissionGRPCPlugin>(every)},
      {"conversion", std::make_shared<ConversionGRPCPlugin>(every)},
  });
  const std::shared_ptr<grpc::Channel>& channel = server.channel();
  // Each call gives its answer's mark, or the status of the failed call.
  auto failed = [](const grpc::Status& st) { return "status " + std::to_string(st.error_code()); };
  auto diag = pluginv2::Diagnostics::NewStub(channel);
  auto resource = pluginv2::Resource::NewStub(channel);
  auto data = pluginv2::Data::NewStub(channel);
  auto stream = pluginv2::Stream::NewStub(channel);
  auto admission = pluginv2::AdmissionControl::NewStub(channel);
  auto conversion = pluginv2::ResourceConversion::NewStub(channel);
  const std::vector<std::pair<std::string, std::function<std::string(grpc::ClientContext*)>>> calls = {
      {"CheckHealth",
       [&](grpc::ClientContext* ctx) {
         pluginv2::CheckHealthResponse r;
         grpc::Status st = diag->CheckHealth(ctx, {}, &r);
         return st.ok() ? r.message() : failed(st);
       }},
      {"CollectMetrics",
       [&](grpc::ClientContext* ctx) {
         pluginv2::CollectMetricsResponse r;
         grpc::Status st = diag->CollectMetrics(ctx, {}, &r);
         return st.ok() ? r.metrics().prometheus() : failed(st);
       }},
      {"CallResource",
       [&](grpc::ClientContext* ctx) {
         return Streamed(resource->CallResource(ctx, {}), [](const auto& m) { return m.body(); });
       }},
      {"QueryData",
       [&](grpc::ClientContext* ctx) {
         pluginv2::QueryDataResponse r;
         grpc::Status st = data->QueryData(ctx, {}, &r);
         if (!st.ok()) return failed(st);
         return r.responses().size() == 1 ? r.responses().begin()->first : std::string("?");
       }},
      {"QueryChunkedData",
       [&](grpc::ClientContext* ctx) {
         return Streamed(data->QueryChunkedData(ctx, {}), [](const auto& m) { return m.refid(); });
       }},
      {"SubscribeStream",
       [&](grpc::ClientContext* ctx) {
         pluginv2::SubscribeStreamResponse r;
         grpc::Status st = stream->SubscribeStream(ctx, {}, &r);
         return st.ok() ? r.data() : failed(st);
       }},
      {"RunStream",
       [&](grpc::ClientContext* ctx) {
         return Streamed(stream->RunStream(ctx, {}), [](const auto& m) { return m.data(); });
       }},
      {"PublishStream",
       [&](grpc::ClientContext* ctx) {
         pluginv2::PublishStreamResponse r;
         grpc::Status st = stream->PublishStream(ctx, {}, &r);
         return st.ok() ? r.data() : failed(st);
       }},
      {"ValidateAdmission",
       [&](grpc::ClientContext* ctx) {
         pluginv2::ValidationResponse r;
         grpc::Status st = admission->ValidateAdmission(ctx, {}, &r);
         if (!st.ok()) return failed(st);
         return r.warnings_size() == 1 ? r.warnings(0) : std::string("?");
       }},
      {"MutateAdmission",
       [&](grpc::ClientContext* ctx) {
         pluginv2::MutationResponse r;
         grpc::Status st = admission->MutateAdmission(ctx, {}, &r);
         return st.ok() ? r.object_bytes() : failed(st);
       }},
      {"ConvertObjects",
       [&](grpc::ClientContext* ctx) {
         pluginv2::ConversionResponse r;
         grpc::Status st = conversion->ConvertObjects(ctx, {}, &r);
         return st.ok() ? r.uid() : failed(st);
       }},
  };
  // Each method a few times: a unary method is requested twice ahead, and a wrong number puts its
  // requests behind another method's, where only the later calls meet them.
  for (int round = 0; round < 4; ++round) {
    for (const auto& [method, call] : calls) {
      SCOPED_TRACE(method + " #" + std::to_string(round));
      // A call of a method marked async that is never requested would hang: hence a deadline.
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
      EXPECT_EQ(call(&ctx), method);
      EXPECT_EQ(every->TakeRan(), std::vector<std::string>{method});
    }
  }
}

// Handlers that block must not hold up the calls behind them, nor their own cancellation.
TEST(PluginKinds, InlineCallsBehindBlockingHandlersAreServed) {
  auto data_server = std::make_shared<SlowAndFast>();
  SocketServer server({{"data", std::make_shared<DataGRPCPlugin>(data_server)}});
  auto data = pluginv2::Data::NewStub(server.channel());
  constexpr int kSlow = 6;
  std::vector<std::thread> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.emplace_back([&] {
      grpc::ClientContext ctx;
      pluginv2::QueryDataRequest req;
      req.add_queries()->set_refid("slow");
      pluginv2::QueryDataResponse resp;
      EXPECT_TRUE(data->QueryData(&ctx, req, &resp).ok());
    });
  }
  data_server->AwaitWaiting(kSlow);  // every slow call holds a handler at once
  for (int i = 0; i < 20; ++i) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    pluginv2::QueryDataRequest req;
    req.add_queries()->set_refid("fast");
    pluginv2::QueryDataResponse resp;
    ASSERT_TRUE(data->QueryData(&ctx, req, &resp).ok()) << i;
  }
  data_server->Release();
  for (auto& t : slow) t.join();

  // A handler waiting on its context sees the host's cancel while it holds a poller.
  auto probe = std::make_shared<ContextProbe>();
  SocketServer probed({{"data", std::make_shared<DataGRPCPlugin>(probe)}});
  auto stub = pluginv2::Data::NewStub(probed.channel());
  grpc::ClientContext cancelled;
  std::thread canceller([&] {
    while (!probe->entered) std::this_thread::sleep_for(milliseconds(1));
    cancelled.TryCancel();
  });
  pluginv2::QueryDataResponse resp;
  EXPECT_EQ(stub->QueryData(&cancelled, {}, &resp).error_code(), grpc::StatusCode::CANCELLED);
  canceller.join();
  EXPECT_EQ(probe->Take().waited, base::Canceled());
}

// With and without the poll window (the default depends on the machine): calls back to back, some
// from several threads at once, and a blocked handler with calls behind it.
TEST(PluginKinds, InlineCallsWithAndWithoutThePollWindow) {
  constexpr const char* kName = "ORVANE_PLUGIN_POLL_WINDOW_US";
  for (const char* window : {"0", "200"}) {
    SCOPED_TRACE(window);
    setenv(kName, window, 1);
    auto data_server = std::make_shared<SlowAndFast>();
    SocketServer server({{"data", std::make_shared<DataGRPCPlugin>(data_server)}});
    unsetenv(kName);
    auto data = pluginv2::Data::NewStub(server.channel());
    auto call = [&](const char* ref_id) {
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
      pluginv2::QueryDataRequest req;
      req.add_queries()->set_refid(ref_id);
      pluginv2::QueryDataResponse resp;
      return data->QueryData(&ctx, req, &resp).ok();
    };
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&] {
        for (int i = 0; i < 100; ++i) EXPECT_TRUE(call("fast"));
      });
    }
    for (auto& t : callers) t.join();
    std::thread slow([&] { EXPECT_TRUE(call("slow")); });
    data_server->AwaitWaiting(1);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(call("fast")) << i;
    data_server->Release();
    slow.join();
  }
}

// A handler that sees its call cancelled by the server's stop and answers a little later, when
// the inline queue is already shut down.
class LateAnswer final : public DataServer {
 public:
  base::Result<pluginv2::QueryDataResponse> QueryData(const base::Context& ctx, pluginv2::QueryDataRequest&&) override {
    entered = true;
    ctx.WaitFor(std::chrono::seconds(20));
    std::this_thread::sleep_for(milliseconds(200));
    return pluginv2::QueryDataResponse();
  }
  base::Error QueryChunkedData(pluginv2::QueryChunkedDataRequest&&,
                               ServerStreamSender<pluginv2::QueryChunkedDataResponse>&) override {
    return nullptr;
  }
  std::atomic<bool> entered{false};
};

TEST(PluginKinds, InlineHandlerEndingAfterTheServersStopIsHarmless) {
  auto late = std::make_shared<LateAnswer>();
  auto server = std::make_unique<SocketServer>(grpcplugin::PluginSet{{"data", std::make_shared<DataGRPCPlugin>(late)}});
  auto stub = pluginv2::Data::NewStub(server->channel());
  std::thread caller([&] {
    grpc::ClientContext ctx;
    pluginv2::QueryDataResponse resp;
    EXPECT_FALSE(stub->QueryData(&ctx, {}, &resp).ok());
  });
  while (!late->entered) std::this_thread::sleep_for(milliseconds(1));
  server.reset();  // stops the server, then the queue, while the handler still runs
  caller.join();
}

// The server's stop cancels a handler that blocks on its context, also when it stops before a
// second poller has been started (the stopping thread then delivers the cancellation).
TEST(PluginKinds, TheServersStopCancelsABlockedInlineHandler) {
  for (int round = 0; round < 3; ++round) {
    auto probe = std::make_shared<ContextProbe>();
    auto server =
        std::make_unique<SocketServer>(grpcplugin::PluginSet{{"data", std::make_shared<DataGRPCPlugin>(probe)}});
    auto stub = pluginv2::Data::NewStub(server->channel());
    std::thread caller([&] {
      grpc::ClientContext ctx;
      pluginv2::QueryDataResponse resp;
      EXPECT_FALSE(stub->QueryData(&ctx, {}, &resp).ok());
    });
    while (!probe->entered) std::this_thread::sleep_for(std::chrono::microseconds(50));
    server.reset();
    EXPECT_EQ(probe->Take().waited, base::Canceled()) << round;
    caller.join();
  }
}

TEST(CallContext, FollowsTheHostsDeadlineAndCancellation) {
  auto probe = std::make_shared<ContextProbe>();
  auto server = std::make_unique<InProcessServer>(
      std::vector<std::shared_ptr<grpcplugin::GRPCPlugin>>{std::make_shared<DataGRPCPlugin>(probe)});
  auto data = pluginv2::Data::NewStub(server->channel());

  grpc::ClientContext with_deadline;
  with_deadline.set_deadline(std::chrono::system_clock::now() + milliseconds(300));
  pluginv2::QueryDataResponse resp;
  // Whether the host sees the deadline or the late answer first is a race; the server's side is not.
  data->QueryData(&with_deadline, {}, &resp).IgnoreError();
  ContextProbe::Report r = probe->Take();
  ASSERT_TRUE(r.deadline.has_value());
  EXPECT_LE(*r.deadline, base::Context::Clock::now());
  // The wait ended with the deadline (or with the server's notice of it), long before 20 seconds.
  EXPECT_TRUE(r.waited == base::DeadlineExceeded() || r.waited == base::Canceled()) << r.waited.Message();

  grpc::ClientContext cancelled;
  std::thread canceller([&] {
    while (!probe->entered) std::this_thread::sleep_for(milliseconds(1));
    cancelled.TryCancel();
  });
  grpc::Status st = data->QueryData(&cancelled, {}, &resp);
  canceller.join();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::CANCELLED);
  r = probe->Take();
  EXPECT_EQ(r.waited, base::Canceled());
  EXPECT_FALSE(r.deadline.has_value());
  // A context kept past its call reads as cancelled, without touching the call that is gone.
  data.reset();
  server.reset();
  EXPECT_EQ(r.kept.Err(), base::Canceled());
}

}  // namespace
}  // namespace orvane::backend
