#include "backend/grpcplugin/server.h"

#include "backend/grpcplugin/inline_calls.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/completion_queue.h>

#include <absl/synchronization/mutex.h>

#include <chrono>

#include "backend/grpcplugin/broker.h"
#include "backend/grpcplugin/handshake.h"
#include "backend/grpcplugin/health.h"
#include "backend/grpcplugin/reflection.h"
#include "backend/grpcplugin/stdio.h"
#include "base/strings.h"
#include "genproto/plugin/grpc_controller.grpc.pb.h"
#include "runtime/mutex.h"

namespace orvane::backend::grpcplugin {

namespace {

class SingleServicePlugin final : public GRPCPlugin {
 public:
  explicit SingleServicePlugin(std::shared_ptr<grpc::Service> service) : service_(std::move(service)) {}
  base::Error GRPCServer(grpc::ServerBuilder& builder) override {
    if (service_ == nullptr) return base::New("no service");
    builder.RegisterService(service_.get());
    return nullptr;
  }

 private:
  std::shared_ptr<grpc::Service> service_;
};

// Lets the closes of the server's connections finish. Once the server is gone (and the inline
// queue stopped) no thread of its own polls; a client in this same process (a test)
// would otherwise go on seeing its old connection as ready until it polls itself.
void DrainPendingIo() {
  grpc::CompletionQueue cq;
  void* tag = nullptr;
  bool ok = false;
  for (int i = 0; i < 3; ++i) {
    cq.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + std::chrono::milliseconds(1));
  }
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
}

}  // namespace

std::shared_ptr<GRPCPlugin> ServicePlugin(std::shared_ptr<grpc::Service> service) {
  return std::make_shared<SingleServicePlugin>(std::move(service));
}

// "plugin.GRPCController": Shutdown closes the broker and asks the server to stop. The stop itself
// happens on the serving routine's thread: a server cannot be stopped from inside one of its own
// calls, since stopping waits for every call, this one included, to end.
class PluginServer::Controller final : public plugin::GRPCController::Service {
 public:
  explicit Controller(PluginServer* server) : server_(server) {}
  grpc::Status Shutdown(grpc::ServerContext* context, const plugin::Empty* request, plugin::Empty* response) override {
    return Recovered(server_->recovery_, [this] {
      server_->broker_->Close();
      server_->RequestStop();
      return grpc::Status::OK;
    });
  }

 private:
  PluginServer* server_;
};

PluginServer::PluginServer(std::shared_ptr<log::Logger> logger, base::UniqueFd stdout_read, base::UniqueFd stderr_read,
                           RecoveryHandler recovery)
    : logger_(std::move(logger)),
      recovery_(recovery ? std::move(recovery) : LoggingRecovery(logger_)),
      health_(std::make_unique<HealthService>(recovery_)),
      reflection_(std::make_unique<ReflectionServices>(recovery_)),
      broker_(std::make_unique<Broker>(Broker::Options{}, recovery_)),
      controller_(std::make_unique<Controller>(this)),
      stdio_(std::make_unique<StdioForwarder>(std::move(stdout_read), std::move(stderr_read), *logger_, recovery_)) {
  health_->SetServingStatus("", grpc::health::v1::HealthCheckResponse::SERVING);
  health_->SetServingStatus("plugin", grpc::health::v1::HealthCheckResponse::SERVING);
}

PluginServer::~PluginServer() {
  RequestStop();
  Wait();
  stdio_->Close();
}

base::Error PluginServer::Register(const PluginSet& plugins, const ServerOptions& options) {
  plugins_ = plugins;
  builder_ = std::make_unique<grpc::ServerBuilder>();
  if (options) options(*builder_);
  builder_->RegisterService(health_.get());
  reflection_->Register(*builder_);
  builder_->RegisterService(broker_.get());
  builder_->RegisterService(controller_.get());
  builder_->RegisterService(stdio_.get());
  inline_ = std::make_unique<InlineServer>(*builder_);
  InlineServer::Scope scope(*builder_, inline_.get());
  for (const auto& [name, kind] : plugins_) {
    auto* grpc_kind = dynamic_cast<GRPCPlugin*>(kind.get());
    if (grpc_kind == nullptr) {
      return base::Errorf("%s is not a GRPC-compatible plugin", base::Quote(name).c_str());
    }
    if (base::Error err = grpc_kind->GRPCServer(*builder_)) {
      return base::WrapMessage(
          err, base::StrFormat("error registering %s: %s", base::Quote(name).c_str(), err.Message().c_str()));
    }
  }
  return nullptr;
}

base::Error PluginServer::Start(const std::string& socket_path, std::shared_ptr<grpc::ServerCredentials> credentials) {
  if (builder_ == nullptr || server_ != nullptr) {
    return base::New("server is not registered, or already started");
  }
  if (credentials == nullptr) credentials = grpc::InsecureServerCredentials();
  // gRPC's locks are Abseil mutexes, and Debian's Abseil is built with their deadlock detection
  // on: a lock-order graph kept on every lock and unlock, several per cent of a call's CPU in
  // gRPC, for a check that only reports gRPC's own lock order. The plugin's own locks are not
  // Abseil's and keep their checks (the kit's debug and sanitizer builds).
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  int port = 0;
  builder_->AddListeningPort("unix:" + socket_path, std::move(credentials), &port);
  server_ = builder_->BuildAndStart();
  builder_.reset();
  if (server_ == nullptr || port == 0) {
    server_.reset();
    return base::Errorf("listen unix %s: the gRPC server could not bind the socket", socket_path.c_str());
  }
  inline_->Start();
  return nullptr;
}

void PluginServer::RequestStop() {
  runtime::MutexLock lock(mu_);
  stop_requested_ = true;
  stop_cv_.notify_all();
}

void PluginServer::Wait() {
  if (server_ == nullptr || stopped_) return;
  {
    runtime::UniqueLock lock(mu_);
    stop_cv_.wait(lock, [this]() ORVANE_REQUIRES(mu_) { return stop_requested_; });
  }
  // The long-lived calls of the synchronous services are woken to end; a deadline already passed
  // cancels every other call in progress at once.
  health_->Shutdown();
  stdio_->Close();
  server_->Shutdown(std::chrono::system_clock::now());
  broker_->Close();
  server_->Wait();
  inline_->Stop();
  server_.reset();
  DrainPendingIo();
  stopped_ = true;
}

}  // namespace orvane::backend::grpcplugin
