// Standard-stream forwarding "plugin.GRPCStdio": what the plugin prints on its standard output and
// standard error after the handshake goes into two pipes, and the host reads it back through
// StreamStdio calls.
//
// `StdioForwarder` runs one copying task per pipe: it reads at most 1024 bytes at a time and hands
// each non-empty read, as one chunk, to whichever StreamStdio call takes it first; while no call
// takes chunks the task waits, and the pipe fills. At end of file a task logs "stdio EOF, exiting
// copy loop" (Debug); on a read error "error copying stdio data, stopping copy" (Warn, "err").
//
// `RedirectStdStreams` points the process's ordinary printing at the pipes: descriptor 1 itself
// (printf, std::cout, write(1, ...)), and the C stderr handle with std::cerr and std::clog.
// Descriptor 2 is left alone: the JSON log (backend/log) writes there and must keep reaching the
// host's log collector directly.
//
// StreamStdio uses the synchronous API (see health.h for why): a call holds one server thread
// while it lasts, takes chunks as they come and notices Close at once and the host's cancellation
// within kCancelPoll.
//
// Thread-safety: StreamStdio calls and the copying tasks share one lock; Close may be called from
// any thread. RedirectStdStreams is meant for the serving routine, once per process.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "backend/grpcplugin/recovery.h"
#include "backend/log/log.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "genproto/plugin/grpc_stdio.grpc.pb.h"
#include "runtime/mutex.h"

namespace orvane::backend::grpcplugin {

class StdioForwarder final : public plugin::GRPCStdio::Service {
 public:
  // Starts a copying task for each valid read end. `logger` must outlive this object.
  StdioForwarder(base::UniqueFd stdout_read, base::UniqueFd stderr_read, const log::Logger& logger,
                 RecoveryHandler recovery = {});
  // Close, then waits for the copying tasks. The gRPC server must be gone (or shut down) first.
  ~StdioForwarder() override;
  StdioForwarder(const StdioForwarder&) = delete;
  StdioForwarder& operator=(const StdioForwarder&) = delete;

  // Stops the copying tasks and ends the StreamStdio calls waiting for a chunk. Idempotent.
  void Close();

  grpc::Status StreamStdio(grpc::ServerContext* context, const google::protobuf::Empty* request,
                           grpc::ServerWriter<plugin::StdioData>* writer) override;

 private:
  void Copy(int fd, plugin::StdioData::Channel channel);
  grpc::Status StreamCall(grpc::ServerContext* context, grpc::ServerWriter<plugin::StdioData>* writer);

  const log::Logger& logger_;
  const RecoveryHandler recovery_;
  base::UniqueFd stdout_read_, stderr_read_;
  base::UniqueFd wake_read_, wake_write_;  // written on Close, to end the tasks' waits in poll

  runtime::Mutex mu_;
  runtime::CondVar taken_;       // a chunk was taken (or Close)
  runtime::CondVar offered_cv_;  // a chunk was offered (or Close)
  bool closed_ ORVANE_GUARDED_BY(mu_) = false;
  std::deque<plugin::StdioData> offered_ ORVANE_GUARDED_BY(mu_);  // at most one per task
  std::jthread stdout_task_, stderr_task_;
};

// Redirects the process's ordinary printing (see above) into the write ends, which it keeps open
// for the rest of the process. Flushes what was buffered before.
base::Error RedirectStdStreams(base::UniqueFd stdout_write, base::UniqueFd stderr_write);

}  // namespace orvane::backend::grpcplugin
