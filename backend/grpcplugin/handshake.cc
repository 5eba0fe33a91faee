#include "backend/grpcplugin/handshake.h"

#include <charconv>
#include <cstdint>

#include "base/strings.h"

namespace orvane::backend::grpcplugin {

bool MagicCookieAccepted(const char* value) { return value != nullptr && std::string_view(value) == kMagicCookieValue; }

namespace {

// An optional sign followed by at least one digit, nothing else, within the range of int.
bool ParseInt(std::string_view piece, int& out) {
  std::string_view digits = piece;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  // from_chars takes a leading '-' but not '+'.
  std::string_view number = piece.front() == '+' ? digits : piece;
  int value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return false;
  out = value;
  return true;
}

// Length of the valid UTF-8 sequence at the start of `s` (1 to 4), or 0 when it is not one.
size_t Utf8SequenceLength(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t len = 0;
  uint32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not valid UTF-8.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

}  // namespace

ProtocolVersions ParseProtocolVersions(std::string_view text) {
  ProtocolVersions out;
  if (text.empty()) return out;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    std::string_view piece =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    int version = 0;
    if (ParseInt(piece, version)) {
      out.versions.push_back(version);
    } else {
      out.invalid.emplace_back(piece);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string InvalidVersionMessage(std::string_view piece) {
  return "server sent invalid plugin version " + Quote(piece) + "\n";
}

bool ParseTrue(std::string_view text) {
  return text == "1" || text == "t" || text == "T" || text == "true" || text == "True" || text == "TRUE";
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      if (size_t len = Utf8SequenceLength(text.substr(i)); len > 0) {
        out.append(text.substr(i, len));
        i += len;
        continue;
      }
      base::StrAppendFormat(out, "\\x%02x", c);
      ++i;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          base::StrAppendFormat(out, "\\x%02x", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

std::string FormatHandshakeLine(const HandshakeInfo& info) {
  return base::StrFormat("%d|%d|%s|%s|%s|%s%s\n", info.core_version, info.app_version, info.network.c_str(),
                         info.address.c_str(), info.protocol.c_str(), info.server_cert.c_str(),
                         info.multiplex_field ? "|true" : "");
}

}  // namespace orvane::backend::grpcplugin
