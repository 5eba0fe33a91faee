#include "config/pem.h"

#include <array>
#include <cstdint>

namespace orvane::config {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr std::array<int8_t, 256> kDecode = MakeDecodeTable();

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The position of `needle` at or after `from` where it starts a line, or npos.
size_t FindAtLineStart(std::string_view text, std::string_view needle, size_t from) {
  while (true) {
    size_t p = text.find(needle, from);
    if (p == std::string_view::npos) return p;
    if (p == 0 || text[p - 1] == '\n') return p;
    from = p + 1;
  }
}

// The line that starts at `from` (without its line feed) and the start of the next line.
std::string_view LineAt(std::string_view text, size_t from, size_t* next) {
  size_t nl = text.find('\n', from);
  if (nl == std::string_view::npos) {
    *next = text.size();
    return text.substr(from);
  }
  *next = nl + 1;
  return text.substr(from, nl - from);
}

// Tries to read one block whose BEGIN marker is at `begin`.
std::optional<PemBlock> ReadBlockAt(std::string_view text, size_t begin) {
  size_t pos = 0;
  std::string_view type_line = TrimRight(LineAt(text, begin + kBegin.size(), &pos));
  if (type_line.size() < kDashes.size() || !type_line.ends_with(kDashes)) return std::nullopt;
  std::string_view type = type_line.substr(0, type_line.size() - kDashes.size());

  // RFC 1421 headers ("Proc-Type: 4,ENCRYPTED") come first; base64 never holds a colon.
  while (pos < text.size()) {
    size_t next = 0;
    std::string_view line = LineAt(text, pos, &next);
    if (line.starts_with(kEnd) || line.find(':') == std::string_view::npos) break;
    pos = next;
  }

  std::string end_marker;
  end_marker.reserve(kEnd.size() + type.size() + kDashes.size());
  end_marker.append(kEnd).append(type).append(kDashes);
  size_t end = FindAtLineStart(text, end_marker, pos);
  if (end == std::string_view::npos) return std::nullopt;
  size_t after = 0;
  std::string_view end_line = LineAt(text, end, &after);
  if (TrimRight(end_line).size() != end_marker.size()) return std::nullopt;

  std::optional<std::string> bytes = Base64Decode(text.substr(pos, end - pos));
  if (!bytes) return std::nullopt;
  return PemBlock{std::string(type), std::move(*bytes)};
}

}  // namespace

std::optional<PemBlock> DecodeFirstPemBlock(std::string_view text) {
  size_t from = 0;
  while (true) {
    size_t begin = FindAtLineStart(text, kBegin, from);
    if (begin == std::string_view::npos) return std::nullopt;
    if (auto block = ReadBlockAt(text, begin)) return block;
    from = begin + kBegin.size();
  }
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  std::string chars;
  chars.reserve(text.size());
  for (char c : text) {
    if (!IsSpace(c)) chars += c;
  }
  if (chars.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(chars.size() / 4 * 3);
  for (size_t i = 0; i < chars.size(); i += 4) {
    bool last = i + 4 == chars.size();
    int pad = 0;
    if (last && chars[i + 3] == '=') pad = chars[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (int k = 0; k < 4 - pad; ++k) {
      int8_t d = kDecode[static_cast<unsigned char>(chars[i + k])];
      if (d < 0) return std::nullopt;  // also catches '=' anywhere but the final group's tail
      v = v << 6 | static_cast<uint32_t>(d);
    }
    v <<= 6 * pad;
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

}  // namespace orvane::config
