#include "backend/grpcplugin/handshake.h"

#include <cstdint>

#include "base/strings.h"

namespace orvane::backend::grpcplugin {

// The null test must come first, because building a string_view from a null pointer is undefined.
bool MagicCookieAccepted(const char* value) { return value != nullptr && std::string_view(value) == kMagicCookieValue; }

ProtocolVersions ParseProtocolVersions(std::string_view text) {
  ProtocolVersions out;
  if (text.empty()) return out;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    std::string_view piece =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // The host reads a version as an optional sign and decimal digits.
    if (const base::Result<int> version = base::ParseInt<int>(piece, {.plus_sign = true}); version.ok()) {
      out.versions.push_back(*version);
    } else {
      out.invalid.emplace_back(piece);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string InvalidVersionMessage(std::string_view piece) {
  return "server sent invalid plugin version " + base::Quote(piece) + "\n";
}

bool ParseTrue(std::string_view text) {
  return text == "1" || text == "t" || text == "T" || text == "true" || text == "True" || text == "TRUE";
}

std::string FormatHandshakeLine(const HandshakeInfo& info) {
  return base::StrFormat("%d|%d|%s|%s|%s|%s%s\n", info.core_version, info.app_version, info.network.c_str(),
                         info.address.c_str(), info.protocol.c_str(), info.server_cert.c_str(),
                         info.multiplex_field ? "|true" : "");
}

}  // namespace orvane::backend::grpcplugin
