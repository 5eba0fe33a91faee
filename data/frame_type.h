// The vocabulary of frame shapes that FrameMeta carries: FrameType, its kind and FrameTypeVersion.
//
// A FrameType is a text; eight values are known to the host ("timeseries-wide", "numeric-long",
// "log-lines", ...). Any other text is stored and travels unchanged; it is simply not a known
// type. All comparisons are exact (case sensitive).
//
//   FrameType t = FrameTypeTimeSeriesWide;
//   t.IsTimeSeries();                 // true
//   t.Kind();                         // "timeseries"
//   FrameTypeVersion{0, 1}.String();  // "0.1"
//
// Plain values; all operations are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::json {
class Writer;
class Reader;
}  // namespace orvane::json

namespace orvane::data {

// "timeseries", "numeric" or empty.
using FrameTypeKind = std::string;
inline constexpr std::string_view FrameTypeKindTimeSeries = "timeseries";
inline constexpr std::string_view FrameTypeKindNumeric = "numeric";

class FrameType {
 public:
  FrameType() = default;
  FrameType(std::string value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  FrameType(std::string_view value) : value_(value) {}        // NOLINT
  FrameType(const char* value) : value_(value) {}             // NOLINT

  const std::string& str() const { return value_; }
  bool empty() const { return value_.empty(); }
  friend bool operator==(const FrameType&, const FrameType&) = default;

  // One of the eight known values.
  bool IsKnownType() const;
  // The four "timeseries-" values.
  bool IsTimeSeries() const;
  // The three "numeric-" values.
  bool IsNumeric() const;
  // "log-lines".
  bool IsLogs() const;
  // The kind of a known value; empty for "log-lines" and unknown values.
  FrameTypeKind Kind() const;

 private:
  std::string value_;
};

inline const FrameType FrameTypeTimeSeriesWide{"timeseries-wide"};
inline const FrameType FrameTypeTimeSeriesLong{"timeseries-long"};
inline const FrameType FrameTypeTimeSeriesMany{"timeseries-many"};
inline const FrameType FrameTypeTimeSeriesMulti{"timeseries-multi"};
inline const FrameType FrameTypeNumericWide{"numeric-wide"};
inline const FrameType FrameTypeNumericLong{"numeric-long"};
inline const FrameType FrameTypeNumericMulti{"numeric-multi"};
inline const FrameType FrameTypeLogLines{"log-lines"};

// The version of a frame type's contract: (major, minor); JSON: [major,minor]. Zero is [0,0].
struct FrameTypeVersion {
  uint64_t Major = 0;
  uint64_t Minor = 0;

  bool IsZero() const { return Major == 0 && Minor == 0; }
  // "major.minor" in decimal: "0.1".
  std::string String() const;
  // The parts are compared separately, not lexicographically: [1,5] is less than [2,0] and
  // [2,0] is less than [1,5] too.
  bool Less(const FrameTypeVersion& o) const { return Major < o.Major || Minor < o.Minor; }
  bool Greater(const FrameTypeVersion& o) const { return Major > o.Major || Minor > o.Minor; }
  friend bool operator==(const FrameTypeVersion&, const FrameTypeVersion&) = default;

  // [major,minor].
  void WriteJSON(json::Writer& w) const;
  // An array of unsigned integers: the first two are the parts (missing ones stay 0, further
  // ones are ignored); null leaves the version unchanged. False on failure (see the reader).
  bool ReadJSON(json::Reader& r);
};

}  // namespace orvane::data
