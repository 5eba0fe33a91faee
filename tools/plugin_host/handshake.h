// The host side of the plugin handshake: the one line a plugin prints on standard output to say
// where it listens ("1|2|unix|/tmp/plugin123|grpc|<base64 DER certificate>"), checked field by
// field, and the small codecs that turn field 6 into the PEM root that the TLS client trusts.
//
// Used by plugin-host (plugin_process.cc reads the line, main.cc connects to what it names).
// Pure functions: safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace orvane::tools {

// The core protocol and the application protocol version that plugin-host speaks.
inline constexpr int kCoreProtocolVersion = 1;
inline constexpr int kAppProtocolVersion = 2;

struct Handshake {
  int core_version = 0;
  int app_version = 0;
  std::string network;          // "unix" or "tcp"
  std::string address;          // socket path, or host:port for tcp
  std::string protocol;         // "grpc"
  std::string server_cert_der;  // decoded field 6; empty when the plugin serves without TLS
  bool multiplex = false;       // field 7 present and "true"

  // The gRPC target of the address: "unix:/path", or host:port as it stands for tcp.
  std::string Target() const;
};

// Parses one handshake line (without or with its line end). Errors, all naming what was read:
//   "malformed handshake line %q: want 6 or 7 fields separated by \"|\", got %d"
//   "malformed handshake line %q: core protocol version %q is not 1"
//   "malformed handshake line %q: protocol version %q is not a number"
//   "plugin speaks protocol version %d, plugin-host speaks 2"
//   "malformed handshake line %q: unsupported network %q (want unix or tcp)"
//   "malformed handshake line %q: empty address"
//   "plugin speaks wire protocol %q, plugin-host speaks grpc"
//   "malformed handshake line %q: server certificate is not base64: ..."
// Long lines are cut in the messages.
base::Result<Handshake> ParseHandshake(std::string_view line);

// Standard base64 (RFC 4648 alphabet); the "=" padding is optional, whitespace is not allowed.
base::Result<std::string> Base64Decode(std::string_view text);
// Standard base64 with padding.
std::string Base64Encode(std::string_view bytes);

// A DER certificate as one PEM "CERTIFICATE" block with 64-column lines.
std::string DerToPem(std::string_view der);

}  // namespace orvane::tools
