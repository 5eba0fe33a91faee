#include "backend/serve/default_grpc.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include "backend/wire/plugin_kinds.h"
#include "backend/serve/serve.h"
#include "genproto/pluginv2/backend.grpc.pb.h"
#include "metrics/registry.h"
#include "metrics/text_format.h"

namespace orvane::backend {
namespace {

// Answers QueryData with a response holding `bytes` of padding per query, throws for the refId
// "boom", and streams `count` messages for a chunked query with that count as its refId.
class FakeData final : public DataServer {
 public:
  base::Result<pluginv2::QueryDataResponse> QueryData(const base::Context&, pluginv2::QueryDataRequest&& req) override {
    pluginv2::QueryDataResponse resp;
    for (const auto& q : req.queries()) {
      if (q.refid() == "boom") throw std::runtime_error("boom went the handler");
      if (q.refid() == "fault") base::ThrowUsageFault("index out of range");
      (*resp.mutable_responses())[q.refid()].set_error(std::string(static_cast<size_t>(q.maxdatapoints()), 'x'));
    }
    return resp;
  }
  base::Error QueryChunkedData(pluginv2::QueryChunkedDataRequest&& req,
                               ServerStreamSender<pluginv2::QueryChunkedDataResponse>& sender) override {
    const int count = std::stoi(req.queries(0).refid());
    for (int i = 0; i < count; ++i) {
      if (base::Error err = sender.Send(pluginv2::QueryChunkedDataResponse{})) return err;
    }
    return nullptr;
  }
};

// A server with the default options for `settings`, its metrics in its own registry.
class DefaultGRPCTest : public ::testing::Test {
 protected:
  void Start(GRPCSettings settings) {
    char tmpl[] = "/tmp/default_grpc_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ServeOpts opts;
    opts.GRPCSettings = settings;
    grpc::ServerBuilder builder;
    registry_ = std::make_unique<metrics::Registry>();
    for (const ServerOption& option : defaultGRPCMiddlewares(opts, *registry_)) option(builder);
    kind_ = std::make_unique<DataGRPCPlugin>(std::make_shared<FakeData>(), handlePanic);
    ASSERT_EQ(kind_->GRPCServer(builder), nullptr);
    builder.AddListeningPort("unix:" + dir_ + "/s", grpc::InsecureServerCredentials());
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(-1);
    stub_ = pluginv2::Data::NewStub(
        grpc::CreateCustomChannel("unix:" + dir_ + "/s", grpc::InsecureChannelCredentials(), args));
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  grpc::Status Query(const std::string& ref_id, int64_t response_bytes = 0, size_t request_bytes = 0,
                     pluginv2::QueryDataResponse* out = nullptr) {
    pluginv2::QueryDataRequest req;
    auto* q = req.add_queries();
    q->set_refid(ref_id);
    q->set_maxdatapoints(response_bytes);
    if (request_bytes > 0) {
      // Pad the request to exactly `request_bytes` on the wire.
      q->set_json(std::string(request_bytes, 'j'));
      const size_t over = req.ByteSizeLong() - request_bytes;
      q->set_json(std::string(request_bytes - over, 'j'));
      while (req.ByteSizeLong() < request_bytes) q->mutable_json()->push_back('j');
      EXPECT_EQ(req.ByteSizeLong(), request_bytes);
    }
    grpc::ClientContext ctx;
    pluginv2::QueryDataResponse resp;
    grpc::Status status = stub_->QueryData(&ctx, req, &resp);
    if (out != nullptr) *out = std::move(resp);
    return status;
  }

  std::string Exposition() {
    auto families = registry_->Gather();
    EXPECT_TRUE(families.ok());
    std::string out;
    EXPECT_EQ(metrics::WriteText(out, *families), nullptr);
    return out;
  }

  std::unique_ptr<metrics::Registry> registry_;
  std::string dir_;
  std::unique_ptr<DataGRPCPlugin> kind_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<pluginv2::Data::Stub> stub_;
};

TEST_F(DefaultGRPCTest, FailureInHandlerEndsOnlyThatCall) {
  Start({});
  for (const char* ref : {"boom", "fault"}) {
    grpc::Status status = Query(ref);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN) << ref;
    EXPECT_EQ(status.error_message().rfind("panic triggered: ", 0), 0u) << status.error_message();
  }
  EXPECT_EQ(Query("boom").error_message(), "panic triggered: boom went the handler");
  EXPECT_EQ(Query("fault").error_message(), "panic triggered: index out of range");
  EXPECT_TRUE(Query("A").ok());
}

TEST_F(DefaultGRPCTest, UnaryCallsAreCountedByOutcome) {
  Start({});
  ASSERT_TRUE(Query("A").ok());
  ASSERT_FALSE(Query("boom").ok());
  const std::string text = Exposition();
  const std::string labels = "grpc_method=\"QueryData\",grpc_service=\"pluginv2.Data\",grpc_type=\"unary\"";
  EXPECT_NE(text.find("grpc_server_started_total{" + labels + "} 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("grpc_server_msg_received_total{" + labels + "} 2\n"), std::string::npos) << text;
  // Sent once per unary call, the failed one included.
  EXPECT_NE(text.find("grpc_server_msg_sent_total{" + labels + "} 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("grpc_server_handled_total{grpc_code=\"OK\"," + labels + "} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("grpc_server_handled_total{grpc_code=\"Unknown\"," + labels + "} 1\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("grpc_server_handling_seconds_count{" + labels + "} 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("grpc_server_handling_seconds_bucket{" + labels + ",le=\"0.005\"}"), std::string::npos) << text;
  EXPECT_NE(text.find("# HELP grpc_server_handled_total Total number of RPCs completed on the server, regardless of "
                      "success or failure.\n"),
            std::string::npos);
}

TEST_F(DefaultGRPCTest, StreamMessagesAreCountedAsTheyHappen) {
  Start({});
  pluginv2::QueryChunkedDataRequest req;
  req.add_queries()->set_refid("3");
  grpc::ClientContext ctx;
  auto reader = stub_->QueryChunkedData(&ctx, req);
  pluginv2::QueryChunkedDataResponse msg;
  int got = 0;
  while (reader->Read(&msg)) ++got;
  ASSERT_TRUE(reader->Finish().ok());
  EXPECT_EQ(got, 3);
  const std::string text = Exposition();
  const std::string labels =
      "grpc_method=\"QueryChunkedData\",grpc_service=\"pluginv2.Data\",grpc_type=\"server_stream\"";
  EXPECT_NE(text.find("grpc_server_msg_sent_total{" + labels + "} 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("grpc_server_msg_received_total{" + labels + "} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("grpc_server_handled_total{grpc_code=\"OK\"," + labels + "} 1\n"), std::string::npos) << text;
}

TEST_F(DefaultGRPCTest, NothingIsCountedBeforeTheFirstCall) {
  Start({});
  const std::string text = Exposition();
  EXPECT_EQ(text.find("grpc_server_"), std::string::npos) << text;
}

// The receive limit is 16 MiB for settings of 0 or less; a set send limit ends a larger answer.
TEST_F(DefaultGRPCTest, ReceiveLimitDefaultsTo16MiB) {
  for (int64_t setting : {int64_t{0}, int64_t{-5}}) {
    SCOPED_TRACE(setting);
    Start({.MaxReceiveMsgSize = setting});
    EXPECT_TRUE(Query("A", 0, kDefaultMaxReceiveMsgSize).ok());
    grpc::Status status = Query("A", 0, kDefaultMaxReceiveMsgSize + 1);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();
    TearDown();
    server_.reset();
    dir_.clear();
  }
}

TEST_F(DefaultGRPCTest, SendLimitEndsLargerAnswers) {
  Start({.MaxSendMsgSize = 1024});
  EXPECT_TRUE(Query("A", 900).ok());
  EXPECT_EQ(Query("A", 2000).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  TearDown();
  server_.reset();
  dir_.clear();
  // With no send limit of the kit's own, a large answer goes out.
  Start({});
  EXPECT_TRUE(Query("A", 8 << 20).ok());
}

TEST(DefaultGRPCMiddlewares, RegistersItsCollectorOncePerRegistry) {
  metrics::Registry registry;
  ServeOpts opts;
  EXPECT_EQ(defaultGRPCMiddlewares(opts, registry).size(), 3u);  // receive limit, stats hook, interceptors
  opts.GRPCSettings.MaxSendMsgSize = 1024;
  metrics::Registry second;
  EXPECT_EQ(defaultGRPCMiddlewares(opts, second).size(), 4u);
  EXPECT_THROW(defaultGRPCMiddlewares(opts, registry), base::UsageFault);
}

TEST(RunRecovered, TurnsFailuresIntoUnknown) {
  EXPECT_EQ(RunRecovered([] { return base::New("plain"); }).Message(), "plain");
  EXPECT_EQ(GRPCStatusFromError(RunRecovered([]() -> base::Error { throw 42; })).error_message(),
            "panic triggered: unknown exception");
  base::Error err = RunRecovered([]() -> base::Error { throw std::out_of_range("index 3 out of range"); });
  EXPECT_EQ(GRPCStatusFromError(err).error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(GRPCStatusFromError(err).error_message(), "panic triggered: index 3 out of range");
}

// The "panic triggered" log line carries the stack of the throw with functions and lines.
TEST(RunRecovered, LogsASymbolizedStack) {
  char path[] = "/tmp/default_grpc_log.XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  static const int throw_line = __LINE__ + 1;
  (void)RunRecovered([]() -> base::Error { throw std::runtime_error("logged"); });
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fd);
  std::string log;
  {
    std::FILE* f = std::fopen(path, "r");
    ASSERT_NE(f, nullptr);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) log.append(buf, n);
    std::fclose(f);
  }
  ::unlink(path);
  EXPECT_NE(log.find("\"panic triggered\""), std::string::npos) << log;
  // The stack is the throw's: it begins on the line that threw, in this test, and holds no frame of
  // the recovery.
  const size_t stack = log.find("\"stack\":\"");
  ASSERT_NE(stack, std::string::npos) << log;
  const std::string first = log.substr(stack, log.find("\\n", stack) - stack);
  EXPECT_NE(first.find("backend/serve/default_grpc_test.cc:" + std::to_string(throw_line)), std::string::npos) << log;
  EXPECT_NE(log.find("LogsASymbolizedStack"), std::string::npos) << log;
  EXPECT_EQ(log.find("handlePanic"), std::string::npos) << log;
}

}  // namespace
}  // namespace orvane::backend
