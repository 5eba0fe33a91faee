#include "metrics/names.h"

#include <array>
#include <cstdint>

namespace orvane::metrics {
namespace {

// Bit 1: may start a label name; bit 2: may follow in a label name; bit 4: may start a metric
// name; bit 8: may follow in a metric name. Names are checked on every write, so they are
// classified by table.
constexpr std::array<uint8_t, 256> kNameChar = [] {
  std::array<uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    table[c] =
        (alpha ? 1 : 0) | (alpha || digit ? 2 : 0) | (alpha || c == ':' ? 4 : 0) | (alpha || digit || c == ':' ? 8 : 0);
  }
  return table;
}();

bool Matches(std::string_view name, uint8_t first, uint8_t rest) {
  if (name.empty() || !(kNameChar[static_cast<unsigned char>(name[0])] & first)) return false;
  uint8_t all = rest;
  for (size_t i = 1; i < name.size(); ++i) all &= kNameChar[static_cast<unsigned char>(name[i])];
  return all & rest;
}

}  // namespace

bool IsValidMetricName(std::string_view name) { return Matches(name, 4, 8); }

bool IsValidLabelName(std::string_view name) { return !name.starts_with("__") && Matches(name, 1, 2); }

std::string BuildFQName(std::string_view metric_namespace, std::string_view subsystem, std::string_view name) {
  if (name.empty()) return {};
  std::string out;
  out.reserve(metric_namespace.size() + subsystem.size() + name.size() + 2);
  for (std::string_view part : {metric_namespace, subsystem, name}) {
    if (part.empty()) continue;
    if (!out.empty()) out += '_';
    out += part;
  }
  return out;
}

}  // namespace orvane::metrics
