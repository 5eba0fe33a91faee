#include "tools/plugin_host/handshake.h"

#include <array>
#include <cstdint>
#include <vector>

#include "base/strings.h"

namespace orvane::tools {
namespace {

// Messages quote at most this much of what a plugin printed, so that a plugin printing megabytes
// does not flood the terminal.
constexpr size_t kMaxQuoted = 120;

std::string Quote(std::string_view s) { return base::Quote(s, kMaxQuoted); }

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string Handshake::Target() const {
  if (network == "unix") return "unix:" + address;
  return address;
}

base::Result<std::string> Base64Decode(std::string_view text) {
  static constexpr std::array<int8_t, 256> kValues = [] {
    std::array<int8_t, 256> v{};
    v.fill(-1);
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return v;
  }();
  size_t n = text.size();
  // Padding is optional; when present it must complete the last group.
  if (n % 4 == 0 && n >= 2 && text[n - 1] == '=') {
    n -= (text[n - 2] == '=') ? 2 : 1;
  }
  if (n % 4 == 1) return base::Errorf("illegal base64 data: length %zu", text.size());
  std::string out;
  out.reserve(n / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    const int8_t v = kValues[static_cast<unsigned char>(text[i])];
    if (v < 0) return base::Errorf("illegal base64 data at input byte %zu", i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // The bits left over in a short last group must be zero, else the text is not canonical.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return base::Errorf("illegal base64 data at input byte %zu", n - 1);
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string DerToPem(std::string_view der) {
  const std::string b64 = Base64Encode(der);
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) {
    pem.append(b64, i, 64);
    pem += '\n';
  }
  pem += "-----END CERTIFICATE-----\n";
  return pem;
}

base::Result<Handshake> ParseHandshake(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::string quoted = Quote(line);
  const std::vector<std::string_view> f = Split(line, '|');
  if (f.size() != 6 && f.size() != 7) {
    return base::Errorf("malformed handshake line %s: want 6 or 7 fields separated by \"|\", got %zu", quoted.c_str(),
                        f.size());
  }
  Handshake h;
  const base::Result<int> core = base::ParseInt<int>(f[0]);
  if (!core.ok() || *core != kCoreProtocolVersion) {
    return base::Errorf("malformed handshake line %s: core protocol version %s is not %d", quoted.c_str(),
                        Quote(f[0]).c_str(), kCoreProtocolVersion);
  }
  h.core_version = *core;
  const base::Result<int> app = base::ParseInt<int>(f[1]);
  if (!app.ok()) {
    return base::Errorf("malformed handshake line %s: protocol version %s is not a number", quoted.c_str(),
                        Quote(f[1]).c_str());
  }
  h.app_version = *app;
  if (h.app_version != kAppProtocolVersion) {
    return base::Errorf("plugin speaks protocol version %d, plugin-host speaks %d", h.app_version, kAppProtocolVersion);
  }
  h.network = std::string(f[2]);
  if (h.network != "unix" && h.network != "tcp") {
    return base::Errorf("malformed handshake line %s: unsupported network %s (want unix or tcp)", quoted.c_str(),
                        Quote(f[2]).c_str());
  }
  h.address = std::string(f[3]);
  if (h.address.empty()) {
    return base::Errorf("malformed handshake line %s: empty address", quoted.c_str());
  }
  h.protocol = std::string(f[4]);
  if (h.protocol != "grpc") {
    return base::Errorf("plugin speaks wire protocol %s, plugin-host speaks grpc", Quote(f[4]).c_str());
  }
  if (!f[5].empty()) {
    base::Result<std::string> der = Base64Decode(f[5]);
    if (!der.ok()) {
      return base::Errorf("malformed handshake line %s: server certificate is not base64: %s", quoted.c_str(),
                          der.error().Message().c_str());
    }
    h.server_cert_der = std::move(*der);
  }
  h.multiplex = f.size() == 7 && f[6] == "true";
  return h;
}

}  // namespace orvane::tools
