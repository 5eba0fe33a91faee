// Fuzzes the typed JSON decoder with arbitrary bytes, into a struct of every member form.
//
// Checks, beyond "no crash, no sanitizer report": every failure is an error "decode Model: ...";
// a text that decodes is encoded again, and that encoding decodes and encodes to itself (so
// Encode writes only what Decode reads, durations and times included).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "json/typed.h"

namespace orvane::json {
namespace {

struct Inner {
  std::string s;
  std::vector<int16_t> v;
};
ORVANE_JSON_MEMBERS(Inner, s, v)

struct Node {
  std::vector<Node> children;
  std::optional<uint8_t> tag;
};
ORVANE_JSON_MEMBERS(Node, children, tag)

struct Model {
  int8_t i8 = 0;
  uint16_t u16 = 0;
  int32_t i32 = 0;
  uint64_t u64 = 0;
  int64_t i64 = 0;
  double f64 = 0;
  float f32 = 0;
  bool b = false;
  std::string s;
  std::optional<std::string> os;
  std::vector<std::string> vs;
  std::map<std::string, double> m;
  Inner inner;
  std::vector<Inner> inners;
  Node tree;
  base::Duration d{0};
  base::Time t;
  RawMessage raw;
};
ORVANE_JSON_NAMED_MEMBERS(Model, (i8, "i8"), (u16, "u16"), (i32, "i32"), (u64, "u64"), (i64, "i64"), (f64, "f64"),
                          (f32, "f32"), (b, "b"), (s, "s"), (os, "os"), (vs, "vs"), (m, "m"), (inner, "inner"),
                          (inners, "inners"), (tree, "tree"), (d, "d"), (t, "t"), (raw, "raw"))

}  // namespace
}  // namespace orvane::json

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace json = orvane::json;
  using orvane::fuzz::Check;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  orvane::base::Result<json::Model> m = json::Decode<json::Model>(text);
  if (!m.ok()) {
    Check(m.error().Message().starts_with("decode Model: "), "failure names the type", m.error().Message());
    return 0;
  }
  const std::string once = json::Encode(*m);
  orvane::base::Result<json::Model> again = json::Decode<json::Model>(once);
  Check(again.ok(), "the encoding decodes", again.ok() ? std::string_view() : std::string_view(once));
  if (again.ok()) Check(json::Encode(*again) == once, "the encoding is stable", once);
  // Durations and texts of their own.
  orvane::base::Result<orvane::base::Duration> d = json::ParseDuration(text);
  if (d.ok()) Check(json::ParseDuration(json::FormatDuration(*d)).ok(), "a formatted duration parses", text);
  return 0;
}
