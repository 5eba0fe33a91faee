// Frame: a named table of typed columns (fields), the unit in which query results travel to the
// host; and Frames, the list of frames of one answer.
//
//   auto frame = NewFrame("cpu",
//                         NewField("time", std::nullopt, std::vector<base::Time>{}),
//                         NewField("value", std::nullopt, std::vector<double>{}));
//   frame->SetRowCapacity(1000);
//   frame->AppendRow(base::Time::Now(), 0.5);
//   frame->SetRefID("A").AppendNotices(Notice{NoticeSeverityInfo, "partial data"});
//   base::Result<int64_t> rows = frame->RowLen();   // checked row count
//
// A frame owns its fields. It is well formed when every field is present, has a vector and all
// fields have the same length; that is checked by RowLen (and so by the encoders), not on every
// change. Row and cell operations forward to the vectors with their usage faults (wrong element
// type, index out of range, more values than fields); a row operation that fails part-way leaves
// the fields before the failing one changed. RowLen, SetFieldNames and FilterRowsByField return
// error values and leave the frame unchanged.
//
// Not thread-safe: a frame is built by one task and then handed on without further change;
// concurrent reads of an unchanged frame are fine.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/any.h"
#include "base/error.h"
#include "base/result.h"
#include "data/field.h"
#include "data/frame_meta.h"
#include "data/frame_type.h"
#include "data/string_table.h"

namespace orvane::data {

// The shape a frame has as a time series: 0 TimeSeriesTypeNot ("not"), 1 TimeSeriesTypeLong
// ("long"), 2 TimeSeriesTypeWide ("wide"); any other value has the text "not".
class TimeSeriesType {
 public:
  constexpr TimeSeriesType() = default;
  constexpr explicit TimeSeriesType(int value) : value_(value) {}
  constexpr int value() const { return value_; }
  constexpr operator int() const { return value_; }  // NOLINT: for switch
  friend constexpr bool operator==(TimeSeriesType a, TimeSeriesType b) { return a.value_ == b.value_; }
  std::string_view String() const;

 private:
  int value_ = 0;
};

inline constexpr TimeSeriesType TimeSeriesTypeNot{0};
inline constexpr TimeSeriesType TimeSeriesTypeLong{1};
inline constexpr TimeSeriesType TimeSeriesTypeWide{2};

// The result of the time-series analysis of a frame (Frame::TimeSeriesSchema).
struct TimeSeriesSchema {
  TimeSeriesType Type;
  int TimeIndex = 0;               // index of the first time field
  bool TimeIsNullable = false;     // whether that field is nullable
  std::vector<int> ValueIndices;   // every other field that is not a factor
  std::vector<int> FactorIndices;  // text and boolean fields

  friend bool operator==(const TimeSeriesSchema&, const TimeSeriesSchema&) = default;
};

class Frame {
 public:
  std::string Name;
  // Column order. An entry may be null (the frame is then not well formed).
  std::vector<std::unique_ptr<Field>> Fields;
  // The reference id of the query that produced the frame.
  std::string RefID;
  // Absent when null.
  std::shared_ptr<FrameMeta> Meta;

  Frame() = default;
  explicit Frame(std::string name) : Name(std::move(name)) {}
  Frame(Frame&&) noexcept = default;
  Frame& operator=(Frame&&) noexcept = default;
  // Frames are moved, not copied; EmptyCopy and FilterRowsByField make new frames.
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
  ~Frame();

  // --- Rows -----------------------------------------------------------------------------------
  // Value k goes to field k (Append, Insert, Set). More values than fields is a usage fault once
  // the first surplus value is reached; fewer values change only the first fields.
  template <class... V>
  void AppendRow(V&&... values) {
    std::array<base::Any, sizeof...(V)> row{base::Any(std::forward<V>(values))...};
    AppendRowValues(row);
  }
  template <class... V>
  void InsertRow(int64_t row, V&&... values) {
    std::array<base::Any, sizeof...(V)> r{base::Any(std::forward<V>(values))...};
    InsertRowValues(row, r);
  }
  template <class... V>
  void SetRow(int64_t row, V&&... values) {
    std::array<base::Any, sizeof...(V)> r{base::Any(std::forward<V>(values))...};
    SetRowValues(row, r);
  }
  void AppendRowValues(std::span<const base::Any> values);
  void InsertRowValues(int64_t row, std::span<const base::Any> values);
  void SetRowValues(int64_t row, std::span<const base::Any> values);
  void DeleteRow(int64_t row);
  // CopyAt(row) of every field, in field order.
  std::vector<base::Any> RowCopy(int64_t row) const;
  // Extend(n) on every field.
  void Extend(int64_t n);
  // Grow(n) on every present field with a vector.
  void SetRowCapacity(int64_t n);
  // Clear() on every present field: all rows go; fields, names, labels and configs stay.
  void Clear();

  // --- Cells (a field index out of range is a usage fault) ------------------------------------
  base::Any At(int field, int64_t row) const { return FieldAt(field).At(row); }
  base::Any CopyAt(int field, int64_t row) const { return FieldAt(field).CopyAt(row); }
  std::pair<base::Any, bool> ConcreteAt(int field, int64_t row) const { return FieldAt(field).ConcreteAt(row); }
  bool NilAt(int field, int64_t row) const { return FieldAt(field).NilAt(row); }
  void Set(int field, int64_t row, const base::Any& v) { FieldAt(field).Set(row, v); }
  void SetConcrete(int field, int64_t row, const base::Any& v) { FieldAt(field).SetConcrete(row, v); }
  base::Result<double> FloatAt(int field, int64_t row) const { return FieldAt(field).FloatAt(row); }

  // The field at `index`; a usage fault when the index is out of range or the field is null.
  Field& FieldAt(int index);
  const Field& FieldAt(int index) const;

  // --- Measuring and finding ------------------------------------------------------------------
  // The length of the first field; 0 without fields or when the first is null or has no vector.
  int64_t Rows() const;
  // The checked row count:
  //   "frame's field at index %v is nil" for a null field or one without a vector;
  //   "frame has different field lengths, field 0 is len %v but field %v is len %v".
  base::Result<int64_t> RowLen() const;
  // Indexes, ascending, of the fields whose type is one of `types`.
  std::vector<int> TypeIndices(std::initializer_list<FieldType> types) const;
  std::vector<int> TypeIndices(std::span<const FieldType> types) const;
  // The first field named exactly `name` and its index; (null, -1) when there is none.
  std::pair<Field*, int> FieldByName(std::string_view name);
  std::pair<const Field*, int> FieldByName(std::string_view name) const;
  // Field k gets names[k]. Fails without change when the counts differ: "can not set field
  // names, number of names %v does not match frame field length %v".
  base::Error SetFieldNames(std::span<const std::string> names);
  base::Error SetFieldNames(std::initializer_list<std::string> names) {
    return SetFieldNames(std::span<const std::string>(names.begin(), names.size()));
  }
  // The Type and TypeVersion of Meta; empty and [0,0] without Meta. The argument is not used.
  std::pair<FrameType, FrameTypeVersion> TypeInfo(std::string_view unused = {}) const;

  // --- Building and copying -------------------------------------------------------------------
  Frame& SetMeta(std::shared_ptr<FrameMeta> meta) {
    Meta = std::move(meta);
    return *this;
  }
  Frame& SetRefID(std::string ref_id) {
    RefID = std::move(ref_id);
    return *this;
  }
  // Gives the frame an empty FrameMeta when it has none, then appends the notices in order.
  template <class... N>
  requires(std::is_convertible_v<N, const Notice&>&&...) Frame& AppendNotices(N&&... notices) {
    std::array<Notice, sizeof...(N)> list{Notice(std::forward<N>(notices))...};
    return AppendNoticeList(list);
  }
  Frame& AppendNoticeList(std::span<const Notice> notices);

  // A new frame with the same Name and RefID, no Meta, and per field a new empty field of the
  // same type and name, no config, and a fresh copy of its labels (an empty map when it had none).
  std::shared_ptr<Frame> EmptyCopy() const;
  // A copy holding the rows for which `filter(At(field, row))` keeps the row. Fails with the
  // RowLen error or the filter's first error; the frame is not changed.
  using RowFilter = std::function<base::Result<bool>(const base::Any&)>;
  base::Result<std::shared_ptr<Frame>> FilterRowsByField(int field, const RowFilter& filter) const;

  // The time-series analysis: the first time field, the factor (text and boolean) fields and the
  // value fields (all others), and from them the shape (wide, long or not a time series).
  data::TimeSeriesSchema TimeSeriesSchema() const;

  // --- Encodings ------------------------------------------------------------------------------
  // The frame as one Arrow IPC file (see data/arrow_frame.h).
  base::Result<std::string> MarshalArrow() const;
  // The full frame JSON document, and reading one into this frame (see data/frame_json.h).
  base::Result<std::string> MarshalJSON() const;
  base::Error UnmarshalJSON(std::string_view data);

  // --- Text form ------------------------------------------------------------------------------
  // The frame as a text table of at most `max_fields` columns and `max_rows` rows (see
  // data/string_table.h).
  base::Result<std::string> StringTable(int max_fields, int max_rows) const {
    return data::StringTable(*this, max_fields, max_rows);
  }
};

// A new frame named `name` holding `fields` in order.
template <class... F>
std::shared_ptr<Frame> NewFrame(std::string name, F&&... fields) {
  auto frame = std::make_shared<Frame>(std::move(name));
  frame->Fields.reserve(sizeof...(F));
  (frame->Fields.push_back(std::forward<F>(fields)), ...);
  return frame;
}

// The frames of one answer; an entry may be null (the encoders refuse it: "frame can not be nil").
using Frames = std::vector<std::shared_ptr<Frame>>;

}  // namespace orvane::data
