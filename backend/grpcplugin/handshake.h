// The handshake with the plugin host: the constants both sides agree on, the magic-cookie test,
// the reading of the host's handshake variables and the one line that tells the host where to
// connect.
//
// The serving routine (serve.h) calls these once at start; they are plain functions of their
// inputs (no environment or stream access of their own) so that tests can drive them directly.
// Thread-safety: all functions are pure and may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvane::backend::grpcplugin {

// Protocol versions: the core (process-level) protocol and the application protocol this plugin
// offers. Only application version 2 exists, and it is served whatever the host lists.
inline constexpr int kCoreProtocolVersion = 1;
inline constexpr int kAppProtocolVersion = 2;

// The magic cookie: the host sets this variable to this value for every plugin it starts.
inline constexpr std::string_view kMagicCookieKey = "orvane_plugin_type";
inline constexpr std::string_view kMagicCookieValue = "datasource";

// The wire protocol announced in the handshake line.
inline constexpr std::string_view kWireProtocol = "grpc";

// Handshake variables set by the host.
inline constexpr std::string_view kEnvProtocolVersions = "PLUGIN_PROTOCOL_VERSIONS";
inline constexpr std::string_view kEnvUnixSocketDir = "PLUGIN_UNIX_SOCKET_DIR";
inline constexpr std::string_view kEnvUnixSocketGroup = "PLUGIN_UNIX_SOCKET_GROUP";
inline constexpr std::string_view kEnvClientCert = "PLUGIN_CLIENT_CERT";
inline constexpr std::string_view kEnvMultiplexGRPC = "PLUGIN_MULTIPLEX_GRPC";

// What a process started by hand, without the host's environment, writes to standard error.
inline constexpr std::string_view kRefusalMessage =
    "This binary is a plugin. These are not meant to be executed directly.\n"
    "Please execute the program that consumes these plugins, which will\n"
    "load any plugins automatically\n";

// True when the cookie variable's value (null when unset) is exactly kMagicCookieValue.
bool MagicCookieAccepted(const char* value);

// The host's list of application protocol versions: "PLUGIN_PROTOCOL_VERSIONS" split at ",".
struct ProtocolVersions {
  std::vector<int> versions;         // the pieces that are decimal integers, in order
  std::vector<std::string> invalid;  // the other pieces, in order
};
// Parses the variable's text. A piece is valid when it is an optional sign followed by decimal
// digits that fit an int, and nothing else. An empty text has no pieces at all.
ProtocolVersions ParseProtocolVersions(std::string_view text);

// The message for one invalid piece: "server sent invalid plugin version %q" plus a line feed, so
// that it does not run into the JSON log line that follows it on standard error.
std::string InvalidVersionMessage(std::string_view piece);

// True exactly for "1", "t", "T", "true", "True" and "TRUE".
bool ParseTrue(std::string_view text);

// The fields of the handshake line.
struct HandshakeInfo {
  int core_version = kCoreProtocolVersion;
  int app_version = kAppProtocolVersion;
  std::string network = "unix";
  std::string address;  // the socket's path
  std::string protocol = std::string(kWireProtocol);
  std::string server_cert;  // base64 of the DER certificate, no padding; empty without TLS
  // The seventh field "true" (multiplexing is supported): when the host set PLUGIN_MULTIPLEX_GRPC
  // at all, whether or not it reads as true.
  bool multiplex_field = false;
};
// "core|app|network|address|protocol|cert" ended by a line feed, with "|true" before the line feed
// when `multiplex_field` is set.
std::string FormatHandshakeLine(const HandshakeInfo& info);

}  // namespace orvane::backend::grpcplugin
