// Plugin kinds: the protocol services a plugin serves, filed under their kind names in the plugin
// set that the serving layer (serve.h) hands to the gRPC server.
//
// A kind served over gRPC implements `GRPCPlugin`: while the server is set up, the serving layer
// calls its GRPCServer once, and the kind registers its service(s) on the server builder. Kinds
// that are not gRPC kinds (plain `Plugin`) are refused with "%q is not a GRPC-compatible plugin".
//
//   grpcplugin::PluginSet set;
//   set[std::string(grpcplugin::kDataKind)] = grpcplugin::ServicePlugin(data_service);
//
// Thread-safety: kinds are made before serving and only read afterwards; GRPCServer is called on
// the serving routine's thread. The services a kind registers are called concurrently by the
// gRPC server and must outlive it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace grpc {
class Service;
class ServerBuilder;
}  // namespace grpc

namespace orvane::backend::grpcplugin {

// Kind names of the plugin set.
inline constexpr std::string_view kDiagnosticsKind = "diagnostics";
inline constexpr std::string_view kResourceKind = "resource";
inline constexpr std::string_view kDataKind = "data";
inline constexpr std::string_view kStreamKind = "stream";
inline constexpr std::string_view kAdmissionKind = "admission";
inline constexpr std::string_view kConversionKind = "conversion";

// Any plugin kind.
class Plugin {
 public:
  virtual ~Plugin() = default;
};

// A plugin kind served over gRPC.
class GRPCPlugin : public Plugin {
 public:
  // Registers the kind's services on `builder` (which keeps no ownership: the services must stay
  // alive until the server is gone). An error stops the set-up; nothing is served.
  virtual base::Error GRPCServer(grpc::ServerBuilder& builder) = 0;
};

// The kinds to serve, by kind name.
using PluginSet = std::map<std::string, std::shared_ptr<Plugin>, std::less<>>;

// A gRPC kind that registers one service, which it keeps alive.
std::shared_ptr<GRPCPlugin> ServicePlugin(std::shared_ptr<grpc::Service> service);

}  // namespace orvane::backend::grpcplugin
