// The standard gRPC health-checking service "grpc.health.v1.Health" of the plugin process: Check,
// List and Watch over a table of service names and their serving statuses. The serving layer
// files the empty name and "plugin" as SERVING; any other name is unknown (Check: NotFound
// "unknown service"; Watch: SERVICE_UNKNOWN, then changes as they happen).
//
// The service uses the synchronous API, like every service of the plugin's server: a server that
// mixes in callback-API services gets extra polling threads that take the socket's events and hand
// them over to the synchronous calls, one thread hop more on every call. A Watch call therefore
// holds one server thread while it lasts; it notices changes and Shutdown at once (a wake-up) and
// the host's cancellation within kCancelPoll.
//
// Thread-safety: all methods may be called from any thread; the table is guarded by one lock,
// and every Watch call is told about changes of its name until the call ends.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "backend/grpcplugin/recovery.h"
#include "genproto/grpc/health/v1/health.grpc.pb.h"
#include "runtime/mutex.h"

namespace orvane::backend::grpcplugin {

class HealthService final : public grpc::health::v1::Health::Service {
 public:
  using ServingStatus = grpc::health::v1::HealthCheckResponse::ServingStatus;

  explicit HealthService(RecoveryHandler recovery = {}) : recovery_(std::move(recovery)) {}

  // Files `service` with `status`, telling every Watch call on that name.
  void SetServingStatus(const std::string& service, ServingStatus status);

  // Ends every Watch call, now and later (the server is stopping). Idempotent.
  void Shutdown();

  grpc::Status Check(grpc::ServerContext* context, const grpc::health::v1::HealthCheckRequest* request,
                     grpc::health::v1::HealthCheckResponse* response) override;
  grpc::Status List(grpc::ServerContext* context, const grpc::health::v1::HealthListRequest* request,
                    grpc::health::v1::HealthListResponse* response) override;
  grpc::Status Watch(grpc::ServerContext* context, const grpc::health::v1::HealthCheckRequest* request,
                     grpc::ServerWriter<grpc::health::v1::HealthCheckResponse>* writer) override;

 private:
  // The status of `service`, SERVICE_UNKNOWN when it is not filed. Requires mu_.
  ServingStatus StatusLocked(const std::string& service) const ORVANE_REQUIRES(mu_);
  grpc::Status WatchCall(grpc::ServerContext* context, const std::string& service,
                         grpc::ServerWriter<grpc::health::v1::HealthCheckResponse>* writer);

  const RecoveryHandler recovery_;
  mutable runtime::Mutex mu_;
  runtime::CondVar changed_;  // notified on every change and on Shutdown
  std::map<std::string, ServingStatus> statuses_ ORVANE_GUARDED_BY(mu_);
  bool shut_down_ ORVANE_GUARDED_BY(mu_) = false;
};

}  // namespace orvane::backend::grpcplugin
