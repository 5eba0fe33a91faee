#include "backend/grpcplugin/broker.h"
#include "runtime/mutex.h"
#include "runtime/threads.h"

#include <algorithm>

namespace orvane::backend::grpcplugin {

Broker::Broker() : Broker(Options{}) {}

Broker::Broker(Options options, RecoveryHandler recovery)
    : options_(options),
      recovery_(std::move(recovery)),
      reader_(runtime::StartThread("plugin-broker", [this] { ReadLoop(); })) {}

Broker::~Broker() {
  Close();
  reader_.join();
}

void Broker::Close() {
  runtime::MutexLock lock(mu_);
  if (closed_) return;
  closed_ = true;
  for (grpc::ServerContext* stream : streams_) stream->TryCancel();
  changed_.notify_all();
}

grpc::Status Broker::StartStream(grpc::ServerContext* context,
                                 grpc::ServerReaderWriter<plugin::ConnInfo, plugin::ConnInfo>* stream) {
  return Recovered(recovery_, [&] { return StreamCall(context, stream); });
}

grpc::Status Broker::StreamCall(grpc::ServerContext* context,
                                grpc::ServerReaderWriter<plugin::ConnInfo, plugin::ConnInfo>* stream) {
  // Unfiled however the call ends, so that Close never cancels a context that is gone.
  struct Unfile {
    Broker* broker;
    grpc::ServerContext* context;
    ~Unfile() {
      runtime::MutexLock lock(broker->mu_);
      broker->streams_.erase(context);
    }
  };
  {
    runtime::MutexLock lock(mu_);
    if (closed_) return grpc::Status::OK;
    streams_.insert(context);
  }
  Unfile unfile{this, context};
  plugin::ConnInfo info;
  while (stream->Read(&info)) {
    runtime::UniqueLock lock(mu_);
    changed_.wait(lock, [this]() ORVANE_REQUIRES(mu_) { return closed_ || inbound_.size() < options_.max_inbound; });
    if (closed_) break;
    inbound_.push_back(std::move(info));
    changed_.notify_all();
  }
  return grpc::Status::OK;
}

void Broker::DropExpiredLocked(Clock::time_point now) {
  while (!dials_.empty() && dials_.front().expires <= now) dials_.pop_front();
}

void Broker::ReadLoop() {
  runtime::UniqueLock lock(mu_);
  while (true) {
    DropExpiredLocked(Clock::now());
    if (closed_) return;
    if (inbound_.empty()) {
      if (dials_.empty()) {
        changed_.IdleWait(lock);
      } else {
        changed_.IdleWaitUntil(lock, dials_.front().expires);
      }
      continue;
    }
    plugin::ConnInfo info = std::move(inbound_.front());
    inbound_.pop_front();
    changed_.notify_all();  // room for a receiving call
    if (info.knock().knock() && !info.knock().ack()) {
      if (knocks_.size() >= options_.max_pending) knocks_.pop_front();
      knocks_.push_back(std::move(info));
    } else {
      if (dials_.size() >= options_.max_pending) dials_.pop_front();
      dials_.push_back({std::move(info), Clock::now() + options_.dial_expiry});
    }
  }
}

size_t Broker::PendingDials(uint32_t service_id) const {
  runtime::MutexLock lock(mu_);
  const auto now = Clock::now();
  return static_cast<size_t>(std::count_if(dials_.begin(), dials_.end(), [&](const Dial& d) {
    return d.info.service_id() == service_id && d.expires > now;
  }));
}

size_t Broker::PendingKnocks(uint32_t service_id) const {
  runtime::MutexLock lock(mu_);
  return static_cast<size_t>(
      std::count_if(knocks_.begin(), knocks_.end(), [&](const auto& k) { return k.service_id() == service_id; }));
}

}  // namespace orvane::backend::grpcplugin
