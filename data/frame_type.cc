/*
 * Classifies frame type texts through one constant table and converts the two-part version to and
 * from a JSON array. Find is the lookup behind the known, time series, numeric and kind queries,
 * so one table row settles those answers together. IsLogs compares the text itself instead.
 */
#include "data/frame_type.h"

#include "json/reader.h"
#include "json/writer.h"

namespace orvane::data {

namespace {

struct KnownType {
  std::string_view type;
  std::string_view kind;
};

// The empty kind makes "log-lines" a known type for which IsTimeSeries and IsNumeric stay false.
constexpr KnownType kKnownTypes[] = {
    {"timeseries-wide", FrameTypeKindTimeSeries}, {"timeseries-long", FrameTypeKindTimeSeries},
    {"timeseries-many", FrameTypeKindTimeSeries}, {"timeseries-multi", FrameTypeKindTimeSeries},
    {"numeric-wide", FrameTypeKindNumeric},       {"numeric-long", FrameTypeKindNumeric},
    {"numeric-multi", FrameTypeKindNumeric},      {"log-lines", ""},
};

const KnownType* Find(std::string_view t) {
  for (const KnownType& k : kKnownTypes) {
    if (k.type == t) return &k;
  }
  return nullptr;
}

}  // namespace

bool FrameType::IsKnownType() const { return Find(value_) != nullptr; }

bool FrameType::IsTimeSeries() const {
  const KnownType* k = Find(value_);
  return k != nullptr && k->kind == FrameTypeKindTimeSeries;
}

bool FrameType::IsNumeric() const {
  const KnownType* k = Find(value_);
  return k != nullptr && k->kind == FrameTypeKindNumeric;
}

bool FrameType::IsLogs() const { return value_ == "log-lines"; }

FrameTypeKind FrameType::Kind() const {
  const KnownType* k = Find(value_);
  return k != nullptr ? FrameTypeKind(k->kind) : FrameTypeKind();
}

std::string FrameTypeVersion::String() const { return std::to_string(Major) + "." + std::to_string(Minor); }

void FrameTypeVersion::WriteJSON(json::Writer& w) const {
  w.BeginArray();
  w.Uint(Major);
  w.Uint(Minor);
  w.EndArray();
}

bool FrameTypeVersion::ReadJSON(json::Reader& r) {
  if (r.TryReadNull()) return true;
  // Filled first and assigned last, so a failed read leaves *this as it was; [3] gives 3.0.
  FrameTypeVersion v;
  if (!r.ReadArrayStart()) return false;
  for (int i = 0; r.NextElement(); ++i) {
    uint64_t part = 0;
    // Elements past the second must still be unsigned integers: [1,2,9] gives 1.2, [1,2,"x"]
    // fails.
    if (!r.ReadUint64(part)) return false;
    if (i == 0) v.Major = part;
    if (i == 1) v.Minor = part;
  }
  if (!r.ok()) return false;
  *this = v;
  return true;
}

}  // namespace orvane::data
