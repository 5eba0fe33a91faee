// The standard gRPC server-reflection services, "grpc.reflection.v1.ServerReflection" and
// "grpc.reflection.v1alpha.ServerReflection", answered from the process's generated descriptor
// pool: the list of every service registered on the server, the schema file of a file name, of a
// symbol or of an extension (each followed by the files it depends on, transitively, each file
// once per answer) and the extension numbers of a message type.
//
// Register adds both services to a server builder together with a builder option that learns,
// when the server is built, the names of all services registered on it (these two included).
//
// Thread-safety: the services answer any number of calls at once; the service list is set once
// while the server is built and only read afterwards.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/grpcplugin/recovery.h"
#include "runtime/mutex.h"

namespace grpc {
class ServerBuilder;
class Service;
}  // namespace grpc

namespace orvane::backend::grpcplugin {

class ReflectionServices {
 public:
  // `recovery` ends a call that raised a failure (recovery.h).
  explicit ReflectionServices(RecoveryHandler recovery = {});
  ~ReflectionServices();
  ReflectionServices(const ReflectionServices&) = delete;
  ReflectionServices& operator=(const ReflectionServices&) = delete;

  // Registers the v1 and v1alpha services on `builder`; this object must outlive the server.
  void Register(grpc::ServerBuilder& builder);

  // The names of the services registered on the built server (empty before it is built).
  std::vector<std::string> ServiceNames() const;

  // State shared by both services and the builder option.
  struct Shared {
    explicit Shared(RecoveryHandler r) : recovery(std::move(r)) {}
    mutable runtime::Mutex mu;
    std::vector<std::string> services ORVANE_GUARDED_BY(mu);
    const RecoveryHandler recovery;
  };

 private:
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<grpc::Service> v1_;
  std::unique_ptr<grpc::Service> v1alpha_;
};

}  // namespace orvane::backend::grpcplugin
