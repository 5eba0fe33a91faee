// Labels: the name/value pairs that tell one series from another (host, job, ...), and their
// fingerprint.
//
// A `Labels` value is a map from text to text; it is an ordered map, so iteration, String() and the
// JSON form always see the keys in ascending byte order. A field holds it as
// std::optional<Labels>: an absent map is not the same as an empty one to the encoders (the frame
// JSON document and the Arrow metadata write an empty map and omit an absent one).
//
//   Labels l{{"job", "api"}, {"env", "prod"}};
//   l.String();                 // "env=prod, job=api"
//   l.Fingerprint().String();   // 16 lower-case hex digits
//   l.ToJSON();                 // {"env":"prod","job":"api"}
//
// Used by fields and frames, the frame encoders and plugin code. A Labels value is a plain value:
// concurrent reads are safe, writes need the caller's synchronisation.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/any.h"
#include "base/error.h"
#include "json/writer.h"

namespace orvane::json {
class Reader;
}  // namespace orvane::json

namespace orvane::data {

// Identifies a set of labels: the 64-bit FNV-1 hash of its sorted entries.
class Fingerprint {
 public:
  constexpr Fingerprint() = default;
  constexpr explicit Fingerprint(uint64_t value) : value_(value) {}
  constexpr uint64_t value() const { return value_; }
  // Exactly 16 lower-case hexadecimal digits, zero-padded: "cbf29ce484222325".
  std::string String() const;
  friend constexpr bool operator==(Fingerprint a, Fingerprint b) = default;

 private:
  uint64_t value_ = 0;
};

class Labels : public std::map<std::string, std::string, std::less<>>, public base::JsonMarshaler {
 public:
  using Map = std::map<std::string, std::string, std::less<>>;
  using Map::Map;
  Labels() = default;
  Labels(std::initializer_list<value_type> entries) : Map(entries) {}

  const Map& map() const { return *this; }

  // Same number of entries and every key of this map in `other` with a byte-equal value.
  bool Equals(const Labels& other) const;
  // A new map with the same entries.
  Labels Copy() const { return *this; }
  // Every entry of `sub` is in this map with a byte-equal value (an empty `sub` always is).
  bool Contains(const Labels& sub) const;
  // "k1=v1, k2=v2" in ascending key order, no quoting or escaping; "" when empty.
  std::string String() const;
  // FNV-1 (64 bits) over, per key in ascending order: key bytes, 0xff, value bytes, 0xff.
  // An empty map gives the offset basis cbf29ce484222325.
  ::orvane::data::Fingerprint Fingerprint() const;

  // --- JSON form ---
  // An object with one string member per entry, keys ascending, compact; {} when empty. The plain
  // form leaves "<", ">" and "&" as they are (Escape::kNone); the Arrow field metadata asks for
  // them escaped (Escape::kHTML).
  void AppendJSON(std::string& out, json::Escape escape = json::Escape::kNone) const;
  std::string ToJSON(json::Escape escape = json::Escape::kNone) const;
  // Writes the plain form whatever the writer's escape mode is (the generic encoding meets Labels
  // in that form everywhere). Never fails.
  void WriteJSON(json::Writer& w) const;
  // base::JsonMarshaler: a Labels held in a base::Any is written in the plain form.
  bool MarshalJSON(json::Writer& w) const override;

  // Reads a JSON object whose members are all strings into this map, replacing its entries (keys
  // exact, a repeated key keeps its last value). null gives an empty map. Anything else fails
  // with the reader's error; gives false on failure (the reader holds the error and this map is
  // left as it was).
  bool ReadJSON(json::Reader& r);
  // Reads one whole JSON text; errors as ReadJSON.
  base::Error UnmarshalJSON(std::string_view data);

  friend bool operator==(const Labels& a, const Labels& b) { return a.map() == b.map(); }
};

}  // namespace orvane::data
