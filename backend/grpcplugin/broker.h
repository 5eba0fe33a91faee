// The connection broker "plugin.GRPCBroker": the host opens one StartStream call and announces
// brokered connections on it as `ConnInfo` messages. A reading task files each message under its
// `service_id`: a knock (`knock.knock` set, `knock.ack` not) as a connection to be accepted, any
// other message as a connection to be dialled. This plugin opens and accepts no brokered
// connection itself, so nothing ever takes them: dial entries are dropped after the dial expiry
// (5 seconds). Both tables are bounded; a message beyond the bound drops the oldest entry of its
// table, so a host that floods the stream cannot grow the plugin's memory.
//
// Close (the controller's Shutdown) ends every StartStream call and stops the reading task.
// Thread-safety: all methods may be called from any thread; the inbound queue and the tables of
// waiting connections are guarded by one lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "backend/grpcplugin/recovery.h"
#include "backend/log/log.h"
#include "genproto/plugin/grpc_broker.grpc.pb.h"
#include "runtime/mutex.h"

namespace orvane::backend::grpcplugin {

class Broker final : public plugin::GRPCBroker::Service {
 public:
  struct Options {
    // How long a connection to be dialled waits to be taken.
    std::chrono::steady_clock::duration dial_expiry = std::chrono::seconds(5);
    // At most this many knocks, and this many dial entries, wait; a further one drops the oldest.
    size_t max_pending = 1024;
    // At most this many received messages wait for the reading task; a StartStream call stops
    // receiving while the queue is full.
    size_t max_inbound = 1024;
  };

  Broker();  // default Options
  // `recovery` ends a StartStream call that raised a failure (recovery.h).
  explicit Broker(Options options, RecoveryHandler recovery = {});
  ~Broker() override;  // Close, then waits for the reading task

  grpc::Status StartStream(grpc::ServerContext* context,
                           grpc::ServerReaderWriter<plugin::ConnInfo, plugin::ConnInfo>* stream) override;

  // Ends every StartStream call (now and later) and stops the reading task. Idempotent.
  void Close();

  // Connections filed under `service_id` and not yet taken or dropped.
  size_t PendingDials(uint32_t service_id) const;
  size_t PendingKnocks(uint32_t service_id) const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Dial {
    plugin::ConnInfo info;
    Clock::time_point expires;
  };

  grpc::Status StreamCall(grpc::ServerContext* context,
                          grpc::ServerReaderWriter<plugin::ConnInfo, plugin::ConnInfo>* stream);
  void ReadLoop();
  void DropExpiredLocked(Clock::time_point now) ORVANE_REQUIRES(mu_);

  const Options options_;
  const RecoveryHandler recovery_;
  mutable runtime::Mutex mu_;
  runtime::CondVar changed_;
  bool closed_ ORVANE_GUARDED_BY(mu_) = false;
  std::deque<plugin::ConnInfo> inbound_ ORVANE_GUARDED_BY(mu_);
  std::deque<Dial> dials_ ORVANE_GUARDED_BY(mu_);                  // arrival (= expiry) order
  std::deque<plugin::ConnInfo> knocks_ ORVANE_GUARDED_BY(mu_);     // arrival order
  std::set<grpc::ServerContext*> streams_ ORVANE_GUARDED_BY(mu_);  // calls to end on Close
  std::jthread reader_;
};

}  // namespace orvane::backend::grpcplugin
