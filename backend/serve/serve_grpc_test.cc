// Every service of a plugin that gives every kind of handler, served as Serve assembles it (the
// kinds under handlePanic, the default server options with their call metrics) on a real gRPC
// server on a Unix socket.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "backend/log/default_logger.h"
#include "backend/log/json_logger.h"
#include "backend/serve/serve.h"
#include "backend/serve/serve_services.h"
#include "base/usage_fault.h"
#include "data/frame.h"
#include "data/frame_json.h"
#include "genproto/pluginv2/backend.grpc.pb.h"
#include "metrics/registry.h"
#include "metrics/text_format.h"

namespace orvane::backend {
namespace {

using std::chrono::milliseconds;

// A plugin with every handler. RunStream: "count/N" sends N one-row frames, "throw" throws, "wait"
// sends one packet and then waits for its context to end, reporting how it ended.
class EveryService final : public CheckHealthHandler,
                           public QueryDataHandler,
                           public QueryChunkedDataHandler,
                           public CallResourceHandler,
                           public StreamHandler,
                           public AdmissionHandler,
                           public ConversionHandler,
                           public QueryConversionHandler {
 public:
  base::Result<CheckHealthResult> CheckHealth(const base::Context&, const CheckHealthRequest&) override {
    return CheckHealthResult{HealthStatus::kOk, "fine", {}};
  }
  base::Result<QueryDataResponse> QueryData(const base::Context&, const QueryDataRequest& req) override {
    QueryDataResponse resp;
    for (const DataQuery& q : req.Queries) resp.Responses[q.RefID];
    return resp;
  }
  base::Error QueryChunkedData(const base::Context& ctx, const QueryChunkedDataRequest& req,
                               ChunkedDataWriter& w) override {
    for (const DataQuery& q : req.Queries) {
      for (const char* id : {"f0", "f1"}) {
        auto frame = data::NewFrame("f", data::NewField("n", std::nullopt, std::vector<int64_t>{1}));
        ORVANE_RETURN_IF_ERROR(w.WriteFrame(ctx, q.RefID, id, *frame));
      }
    }
    return nullptr;
  }
  base::Error CallResource(const base::Context&, const CallResourceRequest& req,
                           CallResourceResponseSender& sender) override {
    for (const char* part : {"1", "2", "3"}) {
      ORVANE_RETURN_IF_ERROR(sender.Send({200, {{"X-Path", {req.Path}}}, part}));
    }
    return nullptr;
  }
  base::Result<SubscribeStreamResponse> SubscribeStream(const base::Context&,
                                                        const SubscribeStreamRequest& req) override {
    if (req.Path != "ok") return SubscribeStreamResponse{SubscribeStreamStatus::kNotFound, std::nullopt};
    return SubscribeStreamResponse{SubscribeStreamStatus::kOk, InitialData(json::RawMessage{R"({"hello":"world"})"})};
  }
  base::Result<PublishStreamResponse> PublishStream(const base::Context&, const PublishStreamRequest& req) override {
    return PublishStreamResponse{PublishStreamStatus::kOk, req.Data};
  }
  base::Error RunStream(const base::Context& ctx, const RunStreamRequest& req, StreamSender& sender) override {
    if (req.Path == "throw") base::ThrowUsageFault("stream handler failed on purpose");
    if (req.Path == "wait") {
      ORVANE_RETURN_IF_ERROR(sender.SendJSON(R"({"waiting":true})"));
      const bool done = ctx.WaitFor(std::chrono::seconds(30));
      std::lock_guard<std::mutex> lock(mu_);
      wait_result_ = done ? ctx.Err() : base::New("not cancelled");
      wait_over_ = true;
      cv_.notify_all();
      return wait_result_;
    }
    const int n = std::stoi(req.Path.substr(std::string("count/").size()));
    for (int64_t i = 0; i < n; ++i) {
      auto frame = data::NewFrame("count", data::NewField("n", std::nullopt, std::vector<int64_t>{i}));
      ORVANE_RETURN_IF_ERROR(sender.SendFrame(*frame, i == 0 ? data::IncludeAll : data::IncludeDataOnly));
    }
    return nullptr;
  }
  base::Result<MutationResponse> MutateAdmission(const base::Context&, const AdmissionRequest& req) override {
    return MutationResponse{true, std::nullopt, {}, req.ObjectBytes + "+"};
  }
  base::Result<ValidationResponse> ValidateAdmission(const base::Context&, const AdmissionRequest&) override {
    return ValidationResponse{false, StatusResult{"Failure", "name is required", "Invalid", 400}, {}};
  }
  base::Result<ConversionResponse> ConvertObjects(const base::Context&, const ConversionRequest& req) override {
    return ConversionResponse{req.UID, std::nullopt, req.Objects};
  }
  base::Result<QueryConversionResponse> ConvertQueryDataRequest(const base::Context&,
                                                                const QueryDataRequest& req) override {
    QueryConversionResponse out;
    for (const DataQuery& q : req.Queries) out.Queries.emplace_back(q.RefID);
    return out;
  }

  // How the last "wait" stream's context ended; gives up after 10 seconds.
  base::Error WaitResult() {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return wait_over_; })) {
      return base::New("handler still running");
    }
    wait_over_ = false;
    return wait_result_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool wait_over_ = false;   // guarded by mu_
  base::Error wait_result_;  // guarded by mu_
};

class ServeGRPCTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/serve_grpc_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_ = std::make_shared<log::MemorySink>();
    log::SetDefaultLogger(log::NewJSONLogger(log_));

    plugin_ = std::make_shared<EveryService>();
    ServeOpts opts;
    opts.CheckHealthHandler = plugin_;
    opts.QueryDataHandler = plugin_;
    opts.QueryChunkedDataHandler = plugin_;
    opts.CallResourceHandler = plugin_;
    opts.StreamHandler = plugin_;
    opts.AdmissionHandler = plugin_;
    opts.ConversionHandler = plugin_;
    opts.QueryConversionHandler = plugin_;
    base::Result<ServiceServers> servers = GRPCServeOpts(opts);
    ASSERT_TRUE(servers.ok()) << servers.error().Message();
    kinds_ = PluginSetFromServiceServers(*servers);
    ASSERT_EQ(kinds_.size(), 6u);

    grpc::ServerBuilder builder;
    for (const ServerOption& option : defaultGRPCMiddlewares(opts, registry_)) option(builder);
    for (auto& [name, kind] : kinds_) {
      auto* grpc_kind = dynamic_cast<grpcplugin::GRPCPlugin*>(kind.get());
      ASSERT_NE(grpc_kind, nullptr) << name;
      ASSERT_EQ(grpc_kind->GRPCServer(builder), nullptr) << name;
    }
    builder.AddListeningPort("unix:" + dir_ + "/s", grpc::InsecureServerCredentials());
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    channel_ = grpc::CreateChannel("unix:" + dir_ + "/s", grpc::InsecureChannelCredentials());
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
    std::filesystem::remove_all(dir_);
    log::SetDefaultLogger(log::NewJSONLogger(log::NewFdSink(2)));
  }

  template <class Request>
  static Request WithContext() {
    Request req;
    req.mutable_plugincontext()->set_pluginid("p");
    return req;
  }

  // The packets of one RunStream call and its final status.
  grpc::Status RunStream(const std::string& path, std::vector<std::string>* packets = nullptr) {
    auto stub = pluginv2::Stream::NewStub(channel_);
    auto req = WithContext<pluginv2::RunStreamRequest>();
    req.set_path(path);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    auto reader = stub->RunStream(&ctx, req);
    pluginv2::StreamPacket packet;
    while (reader->Read(&packet)) {
      if (packets != nullptr) packets->push_back(packet.data());
    }
    return reader->Finish();
  }

  std::string Exposition() {
    auto families = registry_.Gather();
    EXPECT_TRUE(families.ok());
    std::string out;
    EXPECT_EQ(metrics::WriteText(out, *families), nullptr);
    return out;
  }

  int PanicLines() const {
    int n = 0;
    for (const std::string& line : log_->Lines()) {
      if (line.find(R"("@message":"panic triggered")") != std::string::npos) ++n;
    }
    return n;
  }

  std::string dir_;
  std::shared_ptr<log::MemorySink> log_;
  std::shared_ptr<EveryService> plugin_;
  grpcplugin::PluginSet kinds_;  // outlive the server
  metrics::Registry registry_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(ServeGRPCTest, EveryServiceIsServed) {
  {
    auto stub = pluginv2::Resource::NewStub(channel_);
    auto req = WithContext<pluginv2::CallResourceRequest>();
    req.set_path("parts");
    grpc::ClientContext ctx;
    auto reader = stub->CallResource(&ctx, req);
    std::vector<std::string> bodies;
    pluginv2::CallResourceResponse part;
    while (reader->Read(&part)) {
      bodies.push_back(part.body());
      EXPECT_EQ(part.code(), 200);
      EXPECT_EQ(part.headers().at("X-Path").values(0), "parts");
    }
    ASSERT_TRUE(reader->Finish().ok());
    EXPECT_EQ(bodies, (std::vector<std::string>{"1", "2", "3"}));
  }
  {
    auto stub = pluginv2::Stream::NewStub(channel_);
    auto sub = WithContext<pluginv2::SubscribeStreamRequest>();
    sub.set_path("ok");
    grpc::ClientContext ctx;
    pluginv2::SubscribeStreamResponse sub_resp;
    ASSERT_TRUE(stub->SubscribeStream(&ctx, sub, &sub_resp).ok());
    EXPECT_EQ(sub_resp.status(), pluginv2::SubscribeStreamResponse::OK);
    EXPECT_EQ(sub_resp.data(), R"({"hello":"world"})");

    auto pub = WithContext<pluginv2::PublishStreamRequest>();
    pub.set_data(R"({"x":1})");
    grpc::ClientContext pub_ctx;
    pluginv2::PublishStreamResponse pub_resp;
    ASSERT_TRUE(stub->PublishStream(&pub_ctx, pub, &pub_resp).ok());
    EXPECT_EQ(pub_resp.data(), R"({"x":1})");

    std::vector<std::string> packets;
    ASSERT_TRUE(RunStream("count/3", &packets).ok());
    ASSERT_EQ(packets.size(), 3u);
    // Read back with the frame JSON reader.
    for (size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(packets[i].find("\"schema\"") != std::string::npos, i == 0) << packets[i];
    }
    data::Frame first;
    ASSERT_EQ(data::UnmarshalJSON(first, packets[0]), nullptr);
    EXPECT_EQ(first.Name, "count");
    EXPECT_EQ(first.Rows(), 1);
    EXPECT_EQ(packets[2], R"({"data":{"values":[[2]]}})");
  }
  {
    auto stub = pluginv2::Data::NewStub(channel_);
    auto req = WithContext<pluginv2::QueryChunkedDataRequest>();
    auto* q = req.add_queries();
    q->set_refid("A");
    q->mutable_timerange();
    req.set_format(pluginv2::JSON);
    grpc::ClientContext ctx;
    auto reader = stub->QueryChunkedData(&ctx, req);
    std::vector<pluginv2::QueryChunkedDataResponse> got;
    pluginv2::QueryChunkedDataResponse msg;
    while (reader->Read(&msg)) got.push_back(msg);
    ASSERT_TRUE(reader->Finish().ok());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].frameid(), "f1");
    EXPECT_EQ(got[1].status(), 200);
  }
  {
    auto stub = pluginv2::AdmissionControl::NewStub(channel_);
    auto req = WithContext<pluginv2::AdmissionRequest>();
    req.mutable_kind();
    req.set_object_bytes("{}");
    grpc::ClientContext ctx;
    pluginv2::ValidationResponse validated;
    ASSERT_TRUE(stub->ValidateAdmission(&ctx, req, &validated).ok());
    EXPECT_FALSE(validated.allowed());
    EXPECT_EQ(validated.result().message(), "name is required");
    grpc::ClientContext mutate_ctx;
    pluginv2::MutationResponse mutated;
    ASSERT_TRUE(stub->MutateAdmission(&mutate_ctx, req, &mutated).ok());
    EXPECT_EQ(mutated.object_bytes(), "{}+");
  }
  {
    auto stub = pluginv2::ResourceConversion::NewStub(channel_);
    auto req = WithContext<pluginv2::ConversionRequest>();
    req.set_uid("u");
    req.mutable_target_version();
    auto* obj = req.add_objects();
    obj->set_raw(R"({"Queries":[{"RefID":"A"},{"RefID":"B"}]})");
    obj->set_content_type("application/json");
    grpc::ClientContext ctx;
    pluginv2::ConversionResponse converted;
    ASSERT_TRUE(stub->ConvertObjects(&ctx, req, &converted).ok());
    ASSERT_EQ(converted.objects_size(), 2);
    EXPECT_EQ(converted.objects(1).raw(), R"("B")");
    EXPECT_TRUE(converted.uid().empty());

    obj->set_content_type("text/plain");
    grpc::ClientContext general_ctx;
    ASSERT_TRUE(stub->ConvertObjects(&general_ctx, req, &converted).ok());
    EXPECT_EQ(converted.uid(), "u");
    EXPECT_EQ(converted.objects(0).content_type(), "text/plain");
  }
  {
    auto stub = pluginv2::Diagnostics::NewStub(channel_);
    grpc::ClientContext ctx;
    pluginv2::CheckHealthResponse health;
    ASSERT_TRUE(stub->CheckHealth(&ctx, WithContext<pluginv2::CheckHealthRequest>(), &health).ok());
    EXPECT_EQ(health.message(), "fine");
  }
}

TEST_F(ServeGRPCTest, StreamingCallsAreCountedAsServerStreams) {
  ASSERT_TRUE(RunStream("count/3").ok());
  ASSERT_TRUE(RunStream("count/0").ok());
  const std::string text = Exposition();
  const std::string labels = R"(grpc_method="RunStream",grpc_service="pluginv2.Stream",grpc_type="server_stream")";
  EXPECT_NE(text.find("grpc_server_started_total{" + labels + "} 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("grpc_server_msg_sent_total{" + labels + "} 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("grpc_server_msg_received_total{" + labels + "} 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(grpc_server_handled_total{grpc_code="OK",)" + labels + "} 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("grpc_server_handling_seconds_count{" + labels + "} 2\n"), std::string::npos) << text;
}

TEST_F(ServeGRPCTest, ThrowingStreamHandlerEndsItsStreamAlone) {
  grpc::Status st = RunStream("throw");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "panic triggered: stream handler failed on purpose");
  EXPECT_EQ(PanicLines(), 1);
  // The plugin keeps serving, streams and unary calls alike.
  std::vector<std::string> packets;
  ASSERT_TRUE(RunStream("count/2", &packets).ok());
  EXPECT_EQ(packets.size(), 2u);
  auto stub = pluginv2::Diagnostics::NewStub(channel_);
  grpc::ClientContext ctx;
  pluginv2::CheckHealthResponse health;
  EXPECT_TRUE(stub->CheckHealth(&ctx, WithContext<pluginv2::CheckHealthRequest>(), &health).ok());
  EXPECT_EQ(PanicLines(), 1);
  EXPECT_NE(Exposition().find(R"(grpc_server_handled_total{grpc_code="Unknown",grpc_method="RunStream")"),
            std::string::npos);
}

TEST_F(ServeGRPCTest, HostEndingAStreamEndsTheHandlersContext) {
  auto stub = pluginv2::Stream::NewStub(channel_);
  auto req = WithContext<pluginv2::RunStreamRequest>();
  req.set_path("wait");

  // The host cancels the stream.
  {
    grpc::ClientContext ctx;
    auto reader = stub->RunStream(&ctx, req);
    pluginv2::StreamPacket packet;
    ASSERT_TRUE(reader->Read(&packet));  // the handler runs
    ctx.TryCancel();
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_EQ(plugin_->WaitResult(), base::Canceled());
  }
  // The stream's deadline passes.
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + milliseconds(300));
    auto reader = stub->RunStream(&ctx, req);
    pluginv2::StreamPacket packet;
    ASSERT_TRUE(reader->Read(&packet));
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    base::Error ended = plugin_->WaitResult();
    EXPECT_TRUE(ended == base::DeadlineExceeded() || ended == base::Canceled()) << ended.Message();
  }
  // The next stream is served.
  EXPECT_TRUE(RunStream("count/1").ok());
}

// A host process that starts a stream and dies mid-stream, without ending the call: its
// connection goes away under the call, which the handler must see as cancellation.
TEST_F(ServeGRPCTest, HostGoingAwayEndsTheHandlersContext) {
  const char* proto_dir = std::getenv("ORVANE_GENPROTO_PYTHON_DIR");
  if (proto_dir == nullptr || ::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no python3 host";
  const std::string script = dir_ + "/host.py";
  {
    std::ofstream out(script);
    out << "import os, sys\n"
           "sys.path.insert(0, sys.argv[2])\n"
           "import grpc, backend_pb2, backend_pb2_grpc\n"
           "stub = backend_pb2_grpc.StreamStub(grpc.insecure_channel('unix:' + sys.argv[1]))\n"
           "req = backend_pb2.RunStreamRequest(path='wait')\n"
           "req.pluginContext.pluginId = 'p'\n"
           "next(iter(stub.RunStream(req, timeout=30)))\n"
           "os._exit(0)\n";
  }
  const std::string command = "PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 " + script + " " + dir_ + "/s " + proto_dir;
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(plugin_->WaitResult(), base::Canceled());
  EXPECT_TRUE(RunStream("count/1").ok());
}

}  // namespace
}  // namespace orvane::backend
