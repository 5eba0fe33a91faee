// The plugin-serving layer's entry: checks that the host started the process, opens the socket,
// optionally sets up automatic mutual TLS, makes the gRPC server with the caller's options and
// the plugin's kinds, writes the handshake line on standard output and serves until the host's
// GRPCController.Shutdown, or until the host process is gone without one (see host_watch.h).
//
//   grpcplugin::ServeConfig config;
//   config.plugins[std::string(grpcplugin::kDataKind)] = grpcplugin::ServicePlugin(data_service);
//   config.grpc_server = [](grpc::ServerBuilder& b) { b.SetMaxReceiveMessageSize(16 << 20); };
//   base::Error err = grpcplugin::Serve(config);   // always null; returns when serving has ended
//
// Besides returning, Serve ends the process itself in three cases: exit status 1 when the magic
// cookie is missing or wrong (after the refusal text on standard error) or when the standard-stream
// pipes cannot be made, and exit status 2 when the server certificate cannot be made. Failures to
// open the socket or to register the services are logged at Error level and end serving without a
// handshake line. From the handshake on it counts interrupt signals instead of stopping, ignores
// SIGPIPE (a log write to a vanished host fails instead of ending the process), and the process's
// ordinary printing goes to the standard-stream forwarding service.
//
// When "PLUGIN_MULTIPLEX_GRPC" reads as true, the host's first connection carries a multiplexed
// session whose streams are each one connection of the server (mux/session.h); the session's end
// ends serving as Shutdown does.
//
// Thread-safety: call once per process, from the main thread.
#pragma once

#include "backend/grpcplugin/plugin.h"
#include "backend/grpcplugin/server.h"
#include "base/error.h"

namespace orvane::backend::grpcplugin {

struct ServeConfig {
  // The kinds to serve, by kind name (kDataKind, ...), all under application protocol version 2.
  PluginSet plugins;
  // Options applied to the server builder before the layer's own (message size limits, stats
  // handler, interceptor chains); may be empty. Transport credentials are the layer's.
  ServerOptions grpc_server;
  // Ends a call of the plugin-process services (health, reflection, broker, controller, stdio)
  // that raised a failure; the backend layer gives the same handler as to the plugin's kinds. Empty:
  // the failure is logged as "panic triggered" and the call ends with Unknown.
  RecoveryHandler recovery;
};

base::Error Serve(const ServeConfig& config);

}  // namespace orvane::backend::grpcplugin
