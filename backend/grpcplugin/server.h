// The plugin process's gRPC server: the plugin's own services (the kinds of the plugin set) and
// the five services of the plugin-process protocol that the host's plugin client uses:
// "grpc.health.v1.Health" (the empty name and "plugin" SERVING), the two reflection services,
// "plugin.GRPCBroker", "plugin.GRPCController" and "plugin.GRPCStdio".
//
// The serving routine (serve.h) drives it: Register, Start on the socket path, then Wait until the
// host's Shutdown. Tests use it in-process the same way.
//
//   PluginServer server(logger, std::move(stdout_read), std::move(stderr_read));
//   if (auto err = server.Register(plugins, options)) ...     // "protocol init"
//   if (auto err = server.Start(path, credentials)) ...       // "plugin init error"
//   server.Wait();   // returns after GRPCController.Shutdown (or RequestStop)
//
// Thread-safety: Register, Start and Wait belong to one thread; RequestStop may be called from any
// thread, the controller's handler included.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "backend/grpcplugin/plugin.h"
#include "backend/grpcplugin/recovery.h"
#include "backend/log/log.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "runtime/mutex.h"

namespace grpc {
class Server;
class ServerBuilder;
class ServerCredentials;
}  // namespace grpc

namespace orvane::backend::grpcplugin {

class Broker;
class HealthService;
class ReflectionServices;
class StdioForwarder;
class InlineServer;

// Server options that come before the serving layer's own: message size limits, stats handler,
// interceptor chains. Applied to the builder first, before any service is registered.
using ServerOptions = std::function<void(grpc::ServerBuilder&)>;

class PluginServer {
 public:
  // `logger` is the serving routine's own log; the read ends feed StreamStdio (either may be
  // invalid, and that stream then stays silent). `recovery` ends a call of the plugin-process
  // services that raised a failure; without one, the failure is logged as "panic triggered" (Error,
  // "error") through `logger` and the call ends with Unknown "panic triggered: <what>".
  PluginServer(std::shared_ptr<log::Logger> logger, base::UniqueFd stdout_read, base::UniqueFd stderr_read,
               RecoveryHandler recovery = {});
  // Stops the server at once if it still runs.
  ~PluginServer();
  PluginServer(const PluginServer&) = delete;
  PluginServer& operator=(const PluginServer&) = delete;

  // Applies `options`, registers the plugin-process services and then calls GRPCServer of every
  // kind. Errors: "%q is not a GRPC-compatible plugin" for a kind that is not a gRPC kind, "error
  // registering %q: %s" for a failing GRPCServer (kind names quoted). The server keeps the kinds
  // (and so the services they registered) alive as long as it lives. Call once.
  base::Error Register(const PluginSet& plugins, const ServerOptions& options);

  // Binds the Unix socket at `socket_path` (with TLS when `credentials` is not null; plaintext
  // otherwise) and starts serving. Call once, after a successful Register.
  base::Error Start(const std::string& socket_path, std::shared_ptr<grpc::ServerCredentials> credentials);

  // Asks for the server to stop; Wait then stops it.
  void RequestStop();

  // Blocks until a stop is asked for, then stops the server at once (the listener and every
  // connection close; calls in progress are cancelled), closes the broker and returns when the
  // server is gone. Returns at once when the server was never started.
  void Wait();

  HealthService& health() { return *health_; }
  Broker& broker() { return *broker_; }
  const ReflectionServices& reflection() const { return *reflection_; }

 private:
  class Controller;

  std::shared_ptr<log::Logger> logger_;
  const RecoveryHandler recovery_;
  // The services outlive the server (declared before it, so destroyed after it).
  std::unique_ptr<HealthService> health_;
  std::unique_ptr<ReflectionServices> reflection_;
  std::unique_ptr<Broker> broker_;
  std::unique_ptr<Controller> controller_;
  std::unique_ptr<StdioForwarder> stdio_;
  PluginSet plugins_;
  // The kinds' unary methods served inline: stopped after the server's shutdown and before its
  // destruction; its queue outlives the server (declared before it).
  std::unique_ptr<InlineServer> inline_;
  std::unique_ptr<grpc::ServerBuilder> builder_;
  std::unique_ptr<grpc::Server> server_;

  runtime::Mutex mu_;
  runtime::CondVar stop_cv_;
  bool stop_requested_ ORVANE_GUARDED_BY(mu_) = false;
  bool stopped_ = false;  // set by Wait's thread only
};

}  // namespace orvane::backend::grpcplugin
