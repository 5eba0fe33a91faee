/*
 * Drives the forwarding end to end: text written to a pipe passes through the copying tasks of an
 * InProcessServer and comes back over StreamStdio calls. The fixture keeps the write ends and
 * hands the read ends to the server, so a test plays both the printing process and the host. Calls
 * carry a deadline and the polling loops are counted, so a lost chunk shows as a failed check.
 */
#include "backend/grpcplugin/stdio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "backend/grpcplugin/test_util.h"

namespace orvane::backend::grpcplugin {
namespace {

using namespace std::chrono_literals;
using testing::InProcessServer;

struct Pipe {
  base::UniqueFd read, write;
};
Pipe MakePipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
}
void Write(const base::UniqueFd& fd, std::string_view text) {
  ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

class StdioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Pipe out = MakePipe(), err = MakePipe();
    out_ = std::move(out.write);
    err_ = std::move(err.write);
    InProcessServer::Options options;
    options.stdout_read = std::move(out.read);
    options.stderr_read = std::move(err.read);
    server_ = std::make_unique<InProcessServer>(std::move(options));
    stub_ = plugin::GRPCStdio::NewStub(server_->Channel());
  }
  struct Call {
    // Declared before reader and so destroyed after it; gRPC needs the context to outlive the
    // call.
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientReader<plugin::StdioData>> reader;
  };
  std::unique_ptr<Call> Open() {
    auto call = std::make_unique<Call>();
    call->ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    call->reader = stub_->StreamStdio(&call->ctx, {});
    return call;
  }
  // Reads chunks of `call` until `want` bytes of `channel` came; gives them and the chunk count.
  std::pair<std::string, int> ReadBytes(Call& call, plugin::StdioData::Channel channel, size_t want) {
    std::string got;
    int chunks = 0;
    plugin::StdioData data;
    // Read returns false when the call ends or its deadline passes; the text is then shorter than
    // `want` and the caller's comparison fails.
    while (got.size() < want && call.reader->Read(&data)) {
      EXPECT_EQ(data.channel(), channel);
      EXPECT_FALSE(data.data().empty());
      EXPECT_LE(data.data().size(), 1024u);
      got += data.data();
      ++chunks;
    }
    return {got, chunks};
  }

  base::UniqueFd out_, err_;
  std::unique_ptr<InProcessServer> server_;
  std::unique_ptr<plugin::GRPCStdio::Stub> stub_;
};

TEST_F(StdioTest, ForwardsEachPipeOnItsChannelInChunksOfAtMost1024Bytes) {
  auto call = Open();
  Write(out_, "hello stdout\n");
  EXPECT_EQ(ReadBytes(*call, plugin::StdioData::STDOUT, 13).first, "hello stdout\n");
  Write(err_, "hello stderr\n");
  EXPECT_EQ(ReadBytes(*call, plugin::StdioData::STDERR, 13).first, "hello stderr\n");

  const std::string big(3000, 'b');
  Write(out_, big);
  auto [text, chunks] = ReadBytes(*call, plugin::StdioData::STDOUT, big.size());
  EXPECT_EQ(text, big);
  // Two chunks hold at most 2048 bytes, so 3000 bytes need three or more.
  EXPECT_GE(chunks, 3);
}

TEST_F(StdioTest, OutputWaitsForACallAndGoesToOneCallOnly) {
  // Written before any call: kept in the pipe until a call takes it.
  Write(out_, "early");
  // Gives the copying task time to read and offer the text while no call is open.
  std::this_thread::sleep_for(50ms);
  auto first = Open();
  EXPECT_EQ(ReadBytes(*first, plugin::StdioData::STDOUT, 5).first, "early");

  auto second = Open();
  std::this_thread::sleep_for(100ms);  // both calls wait for a chunk
  std::mutex mu;
  std::string got;
  auto drain = [&](Call& call) {
    plugin::StdioData data;
    while (call.reader->Read(&data)) {
      std::lock_guard<std::mutex> lock(mu);
      got += data.data();
    }
  };
  std::thread t1([&] { drain(*first); });
  std::thread t2([&] { drain(*second); });
  for (int i = 0; i < 20; ++i) {
    // Sends the letters a to t. Two of them landing in one chunk would do no harm, since bytes are
    // compared and not chunks.
    Write(out_, std::string(1, static_cast<char>('a' + i)));
    std::this_thread::sleep_for(2ms);
  }
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (got.size() >= 20) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(50ms);  // a chunk sent twice would show up by now
  // Both threads read until their call ends, so the calls must be cancelled before the joins.
  first->ctx.TryCancel();
  second->ctx.TryCancel();
  t1.join();
  t2.join();
  // Which call gets which letter is open, so arrival order is dropped; a lost or doubled letter
  // would still change the sorted text.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, "abcdefghijklmnopqrst");
}

TEST_F(StdioTest, EndOfFileEndsTheCopyingTaskWithADebugEntry) {
  // These are the write ends of the two pipes; closing them makes read return 0 in both tasks.
  out_.reset();
  err_.reset();
  auto lines = [&] {
    return testing::LinesWith(server_->sink().Contents(),
                              {"\"@level\":\"debug\"", "\"@message\":\"stdio EOF, exiting copy loop\""});
  };
  // Polls for about 500 * 10 ms = 5 s; two entries are expected, one per task.
  for (int i = 0; i < 500 && lines().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(lines().size(), 2u);
  // Calls still work; they just never get a chunk, and end with the server.
  auto call = Open();
  server_->server().RequestStop();
  ASSERT_TRUE(server_->WaitStopped());
  plugin::StdioData data;
  EXPECT_FALSE(call->reader->Read(&data));
}

}  // namespace
}  // namespace orvane::backend::grpcplugin
