#include "backend/grpcplugin/health.h"

#include <optional>
#include <vector>

namespace orvane::backend::grpcplugin {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

// One Watch call: writes the current status, then every change, one write at a time (a change
// that comes while a write is under way replaces any change still waiting, so the watcher always
// ends with the latest status). Deletes itself when the call is done.
//
// The library is never called under a lock: it may run a reaction (OnWriteDone, OnDone) at once
// on the calling thread. A reactor whose write has been prepared (writing_ set) cannot finish, and
// so cannot be deleted, before that write is started and done; that is what lets the service
// start writes after it has released its own lock.
class HealthService::WatchReactor final : public grpc::ServerWriteReactor<HealthCheckResponse> {
 public:
  WatchReactor(HealthService* service, std::string name)
      : service_(service), name_(std::move(name)) {
    if (service_->AddWatcher(this)) StartWrite(&response_);
  }

  const std::string& name() const { return name_; }

  // Takes a (possibly) new status for this watcher's name. Gives true when the caller must start
  // the write of response_ (outside its locks).
  bool Prepare(ServingStatus status) {
    std::lock_guard<std::mutex> lock(mu_);
    if (finished_ || (last_ == status && !pending_)) return false;
    pending_ = status;
    return !writing_ && PrepareNextLocked();
  }

  void Start() { StartWrite(&response_); }

  void OnWriteDone(bool ok) override {
    bool write = false, finish = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      writing_ = false;
      if (!ok || cancelled_) {
        finish = MarkFinishedLocked();
      } else if (pending_) {
        write = PrepareNextLocked();
      }
    }
    if (write) StartWrite(&response_);
    if (finish) Finish(grpc::Status::OK);
  }

  void OnCancel() override {
    bool finish = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      cancelled_ = true;
      // A write under way completes (unsuccessfully) and finishes the call from OnWriteDone.
      if (!writing_) finish = MarkFinishedLocked();
    }
    if (finish) Finish(grpc::Status::OK);
  }

  void OnDone() override {
    service_->RemoveWatcher(this);
    delete this;
  }

 private:
  // Requires mu_. Moves the pending status into response_ and marks the write as under way.
  bool PrepareNextLocked() {
    if (finished_ || !pending_) return false;
    last_ = *pending_;
    response_.set_status(*pending_);
    pending_.reset();
    writing_ = true;
    return true;
  }
  // Requires mu_. Gives true for the one caller that must call Finish.
  bool MarkFinishedLocked() {
    if (finished_) return false;
    finished_ = true;
    return true;
  }

  HealthService* const service_;
  const std::string name_;
  std::mutex mu_;
  HealthCheckResponse response_;          // the message of the write under way
  std::optional<ServingStatus> last_;     // the status last written
  std::optional<ServingStatus> pending_;  // a status still to write
  bool writing_ = false;
  bool cancelled_ = false;
  bool finished_ = false;
};

void HealthService::SetServingStatus(const std::string& service, ServingStatus status) {
  std::vector<WatchReactor*> start;
  {
    std::lock_guard<std::mutex> lock(mu_);
    statuses_[service] = status;
    for (WatchReactor* w : watchers_) {
      if (w->name() == service && w->Prepare(status)) start.push_back(w);
    }
  }
  for (WatchReactor* w : start) w->Start();
}

HealthService::ServingStatus HealthService::StatusLocked(const std::string& service) const {
  auto it = statuses_.find(service);
  return it == statuses_.end() ? HealthCheckResponse::SERVICE_UNKNOWN : it->second;
}

bool HealthService::AddWatcher(WatchReactor* watcher) {
  std::lock_guard<std::mutex> lock(mu_);
  watchers_.insert(watcher);
  return watcher->Prepare(StatusLocked(watcher->name()));
}

void HealthService::RemoveWatcher(WatchReactor* watcher) {
  std::lock_guard<std::mutex> lock(mu_);
  watchers_.erase(watcher);
}

grpc::ServerUnaryReactor* HealthService::Check(grpc::CallbackServerContext* context,
                                               const HealthCheckRequest* request,
                                               HealthCheckResponse* response) {
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  std::optional<ServingStatus> status;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = statuses_.find(request->service());
    if (it != statuses_.end()) status = it->second;
  }
  if (!status) {
    reactor->Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service"));
  } else {
    response->set_status(*status);
    reactor->Finish(grpc::Status::OK);
  }
  return reactor;
}

grpc::ServerUnaryReactor* HealthService::List(grpc::CallbackServerContext* context,
                                              const grpc::health::v1::HealthListRequest* request,
                                              grpc::health::v1::HealthListResponse* response) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto& out = *response->mutable_statuses();
    for (const auto& [name, status] : statuses_) out[name].set_status(status);
  }
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerWriteReactor<HealthCheckResponse>* HealthService::Watch(
    grpc::CallbackServerContext* context, const HealthCheckRequest* request) {
  return new WatchReactor(this, request->service());
}

}  // namespace orvane::backend::grpcplugin
