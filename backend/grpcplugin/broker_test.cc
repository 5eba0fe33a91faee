/*
 * Runs a Broker behind a real gRPC server on a Unix socket and checks which entries it files,
 * drops and bounds, and how its streams end. A test calls Start first, which opens stream_, and
 * then writes messages with Send. The broker handles them on the server's side, so a test polls
 * the pending counts with Eventually before it compares them.
 */
#include "backend/grpcplugin/broker.h"

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <thread>

#include "backend/grpcplugin/test_util.h"

namespace orvane::backend::grpcplugin {
namespace {

using namespace std::chrono_literals;

// A gRPC server with only the broker on it.
class BrokerTest : public ::testing::Test {
 protected:
  void Start(Broker::Options options) {
    broker_ = std::make_unique<Broker>(options);
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + dir_.path() + "/broker", grpc::InsecureServerCredentials());
    builder.RegisterService(broker_.get());
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    stub_ = plugin::GRPCBroker::NewStub(testing::InsecureChannel(dir_.path() + "/broker"));
    // Bounds the whole stream, so that a read that is never answered fails the test instead of
    // hanging it.
    ctx_.set_deadline(std::chrono::system_clock::now() + 20s);
    stream_ = stub_->StartStream(&ctx_);
  }
  void TearDown() override {
    // A deadline of now cancels calls that are still open; without one, Shutdown would wait for
    // them to end.
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
  }
  void Send(uint32_t id, bool knock, bool ack) {
    plugin::ConnInfo info;
    info.set_service_id(id);
    info.set_network("unix");
    info.set_address("/tmp/x");
    // With both flags false the knock sub-message stays absent, since even mutable_knock() alone
    // would create it.
    if (knock || ack) {
      info.mutable_knock()->set_knock(knock);
      info.mutable_knock()->set_ack(ack);
    }
    ASSERT_TRUE(stream_->Write(info));
  }
  // Polls `f` until it holds, up to five seconds.
  template <class F>
  bool Eventually(F f) {
    for (int i = 0; i < 500; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return f();
  }

  // Members are destroyed in reverse order: the stream goes before its context, and the server
  // before the broker it refers to.
  testing::TempDir dir_;
  std::unique_ptr<Broker> broker_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<plugin::GRPCBroker::Stub> stub_;
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReaderWriter<plugin::ConnInfo, plugin::ConnInfo>> stream_;
};

TEST_F(BrokerTest, FilesKnocksAndDialsAndDropsUntakenDials) {
  Start({.dial_expiry = 300ms});
  Send(7, false, false);  // to dial
  Send(8, true, false);   // a knock
  Send(9, true, true);    // an acknowledged knock is a dial entry
  // Entry 9 was written last on the stream, so once it is filed the earlier two are as well.
  ASSERT_TRUE(Eventually([&] { return broker_->PendingDials(9) == 1; }));
  EXPECT_EQ(broker_->PendingKnocks(8), 1u);
  EXPECT_EQ(broker_->PendingKnocks(7), 0u);
  EXPECT_EQ(broker_->PendingKnocks(9), 0u);
  EXPECT_EQ(broker_->PendingDials(8), 0u);
  // Nothing takes the dial entries: they go after the expiry, the knock stays.
  EXPECT_TRUE(Eventually([&] { return broker_->PendingDials(7) == 0 && broker_->PendingDials(9) == 0; }));
  EXPECT_EQ(broker_->PendingKnocks(8), 1u);
}

TEST_F(BrokerTest, BoundsTheWaitingEntries) {
  Start({.dial_expiry = 60s, .max_pending = 3});
  // Ten knocks for 1 and one for 3 make eleven; a bound of 3 leaves 1, 1, 3. The dials end as 2,
  // 2, 4, so each kind has its own bound.
  for (int i = 0; i < 10; ++i) {
    Send(1, true, false);
    Send(2, false, false);
  }
  Send(3, true, false);
  Send(4, false, false);
  ASSERT_TRUE(Eventually([&] { return broker_->PendingDials(4) == 1; }));
  EXPECT_EQ(broker_->PendingKnocks(3), 1u);
  EXPECT_EQ(broker_->PendingKnocks(1), 2u);  // the oldest went
  EXPECT_EQ(broker_->PendingDials(2), 2u);
}

TEST_F(BrokerTest, StreamEndsWithOKWhenTheHostClosesItOrTheBrokerCloses) {
  Start({});
  Send(1, false, false);
  ASSERT_TRUE(stream_->WritesDone());
  plugin::ConnInfo back;
  EXPECT_FALSE(stream_->Read(&back));
  EXPECT_TRUE(stream_->Finish().ok());

  grpc::ClientContext ctx;
  auto second = stub_->StartStream(&ctx);
  plugin::ConnInfo info;
  ASSERT_TRUE(second->Write(info));
  // An empty message counts as a dial for id 0; seeing it filed proves the call is running before
  // Close.
  ASSERT_TRUE(Eventually([&] { return broker_->PendingDials(0) == 1; }));
  broker_->Close();
  EXPECT_FALSE(second->Read(&back));
  second->Finish().IgnoreError();
  // A call after the close ends at once.
  grpc::ClientContext ctx3;
  auto third = stub_->StartStream(&ctx3);
  EXPECT_FALSE(third->Read(&back));
  EXPECT_TRUE(third->Finish().ok());
  stream_.reset();
}

}  // namespace
}  // namespace orvane::backend::grpcplugin
