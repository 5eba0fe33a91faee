// RawMessage: bytes that already are one encoded JSON value.
//
// It is the element type of raw-JSON frame columns and a value that the JSON writer copies into its
// output unchanged. A RawMessage is a plain value; it does not check its bytes (readers and
// WriteAny do where it matters). Not synchronised, like any std::string.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::json {

struct RawMessage {
  std::string bytes;

  bool empty() const { return bytes.empty(); }
  size_t size() const { return bytes.size(); }
  const char* data() const { return bytes.data(); }
  std::string_view view() const { return bytes; }

  friend bool operator==(const RawMessage& a, const RawMessage& b) = default;
};

}  // namespace orvane::json
