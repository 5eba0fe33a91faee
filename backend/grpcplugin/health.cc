#include "backend/grpcplugin/health.h"
#include "runtime/mutex.h"

#include <optional>

namespace orvane::backend::grpcplugin {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

void HealthService::SetServingStatus(const std::string& service, ServingStatus status) {
  runtime::MutexLock lock(mu_);
  statuses_[service] = status;
  changed_.notify_all();
}

void HealthService::Shutdown() {
  runtime::MutexLock lock(mu_);
  shut_down_ = true;
  changed_.notify_all();
}

HealthService::ServingStatus HealthService::StatusLocked(const std::string& service) const {
  auto it = statuses_.find(service);
  return it == statuses_.end() ? HealthCheckResponse::SERVICE_UNKNOWN : it->second;
}

grpc::Status HealthService::Check(grpc::ServerContext* context, const HealthCheckRequest* request,
                                  HealthCheckResponse* response) {
  return Recovered(recovery_, [&] {
    std::optional<ServingStatus> status;
    {
      runtime::MutexLock lock(mu_);
      auto it = statuses_.find(request->service());
      if (it != statuses_.end()) status = it->second;
    }
    if (!status) return grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service");
    response->set_status(*status);
    return grpc::Status::OK;
  });
}

grpc::Status HealthService::List(grpc::ServerContext* context, const grpc::health::v1::HealthListRequest* request,
                                 grpc::health::v1::HealthListResponse* response) {
  return Recovered(recovery_, [&] {
    runtime::MutexLock lock(mu_);
    auto& out = *response->mutable_statuses();
    for (const auto& [name, status] : statuses_) out[name].set_status(status);
    return grpc::Status::OK;
  });
}

grpc::Status HealthService::Watch(grpc::ServerContext* context, const HealthCheckRequest* request,
                                  grpc::ServerWriter<HealthCheckResponse>* writer) {
  return Recovered(recovery_, [&] { return WatchCall(context, request->service(), writer); });
}

// Writes the current status, then every change. Changes that come while a write is under way
// collapse into the latest one, so the watcher always ends with the latest status.
grpc::Status HealthService::WatchCall(grpc::ServerContext* context, const std::string& service,
                                      grpc::ServerWriter<HealthCheckResponse>* writer) {
  std::optional<ServingStatus> last;
  HealthCheckResponse response;
  while (true) {
    {
      runtime::UniqueLock lock(mu_);
      const bool ready = changed_.wait_for(lock, kCancelPoll, [&]() ORVANE_REQUIRES(mu_) {
        return shut_down_ || !last || StatusLocked(service) != *last;
      });
      if (shut_down_ || context->IsCancelled()) return grpc::Status::OK;
      if (!ready) continue;
      last = StatusLocked(service);
    }
    response.set_status(*last);
    if (!writer->Write(response)) return grpc::Status::OK;
  }
}

}  // namespace orvane::backend::grpcplugin
