// The standard gRPC health-checking service "grpc.health.v1.Health" of the plugin process: Check,
// List and Watch over a table of service names and their serving statuses. The serving layer
// files the empty name and "plugin" as SERVING; any other name is unknown (Check: NotFound
// "unknown service"; Watch: SERVICE_UNKNOWN, then changes as they happen).
//
// Thread-safety: all methods may be called from any thread; the table is guarded by one lock,
// and every Watch call is told about changes of its name until the call ends.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "genproto/grpc/health/v1/health.grpc.pb.h"

namespace orvane::backend::grpcplugin {

class HealthService final : public grpc::health::v1::Health::CallbackService {
 public:
  using ServingStatus = grpc::health::v1::HealthCheckResponse::ServingStatus;

  HealthService() = default;

  // Files `service` with `status`, telling every Watch call on that name.
  void SetServingStatus(const std::string& service, ServingStatus status);

  grpc::ServerUnaryReactor* Check(grpc::CallbackServerContext* context,
                                  const grpc::health::v1::HealthCheckRequest* request,
                                  grpc::health::v1::HealthCheckResponse* response) override;
  grpc::ServerUnaryReactor* List(grpc::CallbackServerContext* context,
                                 const grpc::health::v1::HealthListRequest* request,
                                 grpc::health::v1::HealthListResponse* response) override;
  grpc::ServerWriteReactor<grpc::health::v1::HealthCheckResponse>* Watch(
      grpc::CallbackServerContext* context,
      const grpc::health::v1::HealthCheckRequest* request) override;

 private:
  class WatchReactor;

  // The status of `service`, SERVICE_UNKNOWN when it is not filed. Requires mu_.
  ServingStatus StatusLocked(const std::string& service) const;
  // Files `watcher` and prepares its first write; gives true when the watcher must start it.
  bool AddWatcher(WatchReactor* watcher);
  void RemoveWatcher(WatchReactor* watcher);

  mutable std::mutex mu_;
  std::map<std::string, ServingStatus> statuses_;  // guarded by mu_
  std::set<WatchReactor*> watchers_;               // guarded by mu_
};

}  // namespace orvane::backend::grpcplugin
