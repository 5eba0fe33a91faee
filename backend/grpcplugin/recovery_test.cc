/*
 * Checks that an exception thrown inside a gRPC handler becomes a failed status for that call and
 * leaves the server running. The first test drives a real server over a Unix socket, through a
 * service that throws on demand, and compares the status the client gets with the log kept in
 * memory. The second calls RecoveredStatus directly with a stored exception and a table of
 * handlers, so the rules for what a handler may give back are checked without a server.
 */
#include "backend/grpcplugin/recovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "backend/grpcplugin/test_util.h"
#include "genproto/grpc/health/v1/health.grpc.pb.h"

namespace orvane::backend::grpcplugin {
namespace {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

// A health service whose Check raises for the names "boom" (a std::exception) and "odd" (not one),
// under the same guard as the plugin-process services.
class FailingHealth final : public grpc::health::v1::Health::Service {
 public:
  explicit FailingHealth(RecoveryHandler recovery) : recovery_(std::move(recovery)) {}
  grpc::Status Check(grpc::ServerContext*, const HealthCheckRequest* req, HealthCheckResponse* resp) override {
    return Recovered(recovery_, [&] {
      if (req->service() == "boom") throw std::runtime_error("boom went the handler");
      // An int carries no what() text, so the expected status for this name is the fixed "unknown
      // exception".
      if (req->service() == "odd") throw 42;
      resp->set_status(HealthCheckResponse::SERVING);
      return grpc::Status::OK;
    });
  }

 private:
  RecoveryHandler recovery_;
};

TEST(Recovery, AFailureEndsThatCallAloneWithUnknownAndIsLoggedOnce) {
  auto sink = std::make_shared<log::MemorySink>();
  // The builder keeps only a pointer to the service. Declared before the server, the service is
  // destroyed after it.
  FailingHealth service(LoggingRecovery(log::NewJSONLogger(sink, log::Level::Trace)));
  testing::TempDir dir;
  const std::string path = dir.path() + "/r.sock";
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + path, grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  auto stub = grpc::health::v1::Health::NewStub(testing::InsecureChannel(path));
  auto check = [&](const std::string& name) {
    // A ClientContext serves one call only, so each check makes its own. The deadline turns a hung
    // server into a failed check.
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    HealthCheckRequest req;
    req.set_service(name);
    HealthCheckResponse resp;
    return stub->Check(&ctx, req, &resp);
  };

  grpc::Status st = check("boom");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "panic triggered: boom went the handler");
  EXPECT_EQ(check("odd").error_message(), "panic triggered: unknown exception");
  EXPECT_TRUE(check("fine").ok());  // the server goes on serving

  const std::string log = sink->Contents();
  EXPECT_EQ(testing::LinesWith(log, {"\"@message\":\"panic triggered\"", "boom went the handler"}).size(), 1u) << log;
  // Three calls were made and two of them threw, so two entries are expected: one for "boom", one
  // for "odd" and none for "fine".
  EXPECT_EQ(testing::LinesWith(log, {"\"@message\":\"panic triggered\""}).size(), 2u) << log;
  server->Shutdown();
}

TEST(Recovery, TheCallNeverEndsAsASuccess) {
  const auto failure = std::make_exception_ptr(std::runtime_error("bad"));
  struct Case {
    const char* name;
    RecoveryHandler recovery;
    grpc::StatusCode code;
    std::string message;
  };
  // The first three handlers yield no usable error, so the status falls back to the original
  // failure's text, "bad". The text "again" from the handler that throws does not reach the
  // client.
  const Case cases[] = {
      {"no handler", {}, grpc::StatusCode::UNKNOWN, "panic triggered: bad"},
      {"handler gives no error", [](std::exception_ptr) { return base::Error(); }, grpc::StatusCode::UNKNOWN,
       "panic triggered: bad"},
      {"handler raises", [](std::exception_ptr) -> base::Error { throw std::logic_error("again"); },
       grpc::StatusCode::UNKNOWN, "panic triggered: bad"},
      {"handler gives a plain error", [](std::exception_ptr) { return base::New("it failed"); },
       grpc::StatusCode::UNKNOWN, "it failed"},
      {"handler gives a status",
       [](std::exception_ptr) {
         return base::FromGrpcStatus(base::GrpcStatus{static_cast<int>(grpc::StatusCode::INTERNAL), "inside", {}});
       },
       grpc::StatusCode::INTERNAL, "inside"},
      {"handler gives status OK",
       [](std::exception_ptr) {
         // Code 0 is OK, and passing it on would report a failed call as a success. It is expected
         // as UNKNOWN, with the error's whole text as the message.
         return base::FromGrpcStatus(base::GrpcStatus{0, "fine?", {}});
       },
       grpc::StatusCode::UNKNOWN, "rpc error: code = OK desc = fine?"},
  };
  for (const Case& c : cases) {
    grpc::Status st = RecoveredStatus(c.recovery, failure);
    EXPECT_EQ(st.error_code(), c.code) << c.name;
    EXPECT_EQ(st.error_message(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace orvane::backend::grpcplugin
