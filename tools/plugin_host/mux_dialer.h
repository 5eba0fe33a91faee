// MuxDialer: plugin-host's side of the multiplexed mode. It opens the one connection to the
// plugin's socket and runs the dialing side of the stream-multiplexing session on it; gRPC
// channels connect to a private local socket instead (in a directory only this user can enter),
// and each connection made there becomes one stream of the session, so plain gRPC and mutual TLS
// work per stream as over a direct connection.
//
// Bounds: those of the session (backend/grpcplugin/mux/session.h): at most 256 streams, one window of bytes per
// stream, one thread.
// Thread-safety: Start once; path() may be read from any thread; destroy after the last channel.
#pragma once

#include <memory>
#include <string>

#include "backend/grpcplugin/mux/session.h"
#include "base/result.h"

namespace orvane::tools {

class MuxDialer {
 public:
  // Connects to the plugin's socket at `plugin_socket` and starts the session.
  static base::Result<std::unique_ptr<MuxDialer>> Start(const std::string& plugin_socket);
  // Ends the session (go away 0) and removes the private socket and its directory.
  ~MuxDialer();
  MuxDialer(const MuxDialer&) = delete;
  MuxDialer& operator=(const MuxDialer&) = delete;

  // The local socket whose connections become streams.
  const std::string& path() const { return path_; }

 private:
  MuxDialer() = default;
  std::string dir_, path_;
  std::unique_ptr<backend::grpcplugin::mux::Session> session_;
};

}  // namespace orvane::tools
