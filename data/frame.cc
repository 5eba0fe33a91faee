/*
 * Implements row and field operations on a frame, which stores its data by column: a row exists
 * only as the same index across all fields. Row edits go field by field through FieldAt, which
 * turns a bad index or an absent field into a usage fault. RowLen is the check that all columns
 * are present and equally long, and filtering runs it before it reads any row. Time series
 * classification looks only at field types, and the Arrow and JSON conversions are handed to free
 * functions.
 */
#include "data/frame.h"

#include <algorithm>

#include "base/strings.h"
#include "base/usage_fault.h"
#include "data/arrow_frame.h"
#include "data/frame_json.h"

namespace orvane::data {

std::string_view TimeSeriesType::String() const {
  switch (value_) {
    case 1:
      return "long";
    case 2:
      return "wide";
    default:
      return "not";
  }
}

Frame::~Frame() = default;

// The range is checked before the pointer, so an index outside the frame and an absent field give
// different faults. The row methods below rely on these checks instead of making their own.
Field& Frame::FieldAt(int index) {
  if (index < 0 || static_cast<size_t>(index) >= Fields.size()) {
    internal::ThrowIndexOutOfRange(index, static_cast<int64_t>(Fields.size()));
  }
  Field* f = Fields[static_cast<size_t>(index)].get();
  if (f == nullptr) base::ThrowUsageFault(base::StrFormat("frame's field at index %d is nil", index));
  return *f;
}

// The non-const overload changes nothing in the frame, so casting const away here just shares its
// checks.
const Field& Frame::FieldAt(int index) const { return const_cast<Frame*>(this)->FieldAt(index); }

void Frame::AppendRowValues(std::span<const base::Any> values) {
  // The loop follows the values, not the fields, so pass one value per field. With 2 values for 3
  // fields, the third field stays one row shorter and RowLen then gives an error.
  for (size_t k = 0; k < values.size(); ++k) FieldAt(static_cast<int>(k)).Append(values[k]);
}

void Frame::InsertRowValues(int64_t row, std::span<const base::Any> values) {
  for (size_t k = 0; k < values.size(); ++k) FieldAt(static_cast<int>(k)).Insert(row, values[k]);
}

void Frame::SetRowValues(int64_t row, std::span<const base::Any> values) {
  for (size_t k = 0; k < values.size(); ++k) FieldAt(static_cast<int>(k)).Set(row, values[k]);
}

void Frame::DeleteRow(int64_t row) {
  for (size_t k = 0; k < Fields.size(); ++k) FieldAt(static_cast<int>(k)).Delete(row);
}

std::vector<base::Any> Frame::RowCopy(int64_t row) const {
  std::vector<base::Any> values;
  values.reserve(Fields.size());
  for (size_t k = 0; k < Fields.size(); ++k) values.push_back(FieldAt(static_cast<int>(k)).CopyAt(row));
  return values;
}

void Frame::Extend(int64_t n) {
  for (size_t k = 0; k < Fields.size(); ++k) FieldAt(static_cast<int>(k)).Extend(n);
}

void Frame::SetRowCapacity(int64_t n) {
  for (auto& f : Fields) {
    // Absent fields and fields without a vector are skipped here and in Clear, whereas Extend and
    // DeleteRow fault on an absent field.
    if (f && f->HasVector()) f->Grow(n);
  }
}

void Frame::Clear() {
  for (auto& f : Fields) {
    if (f && f->HasVector()) f->Clear();
  }
}

// Looks at the first field only and gives 0 if it is absent. Use RowLen where the columns may
// differ in length.
int64_t Frame::Rows() const {
  if (Fields.empty() || !Fields[0]) return 0;
  return Fields[0]->Len();
}

base::Result<int64_t> Frame::RowLen() const {
  if (Fields.empty()) return int64_t{0};
  int64_t length = 0;
  for (size_t k = 0; k < Fields.size(); ++k) {
    const Field* f = Fields[k].get();
    // A field object without a vector is reported just like an absent one.
    if (f == nullptr || !f->HasVector()) {
      return base::Errorf("frame's field at index %zu is nil", k);
    }
    if (k == 0) {
      // Field 0 sets the length and later fields are compared with it: lengths 3, 3, 2 give an
      // error naming field 2.
      length = f->Len();
    } else if (f->Len() != length) {
      return base::Errorf("frame has different field lengths, field 0 is len %lld but field %zu is len %lld",
                          static_cast<long long>(length), k, static_cast<long long>(f->Len()));
    }
  }
  return length;
}

std::vector<int> Frame::TypeIndices(std::initializer_list<FieldType> types) const {
  return TypeIndices(std::span<const FieldType>(types.begin(), types.size()));
}

std::vector<int> Frame::TypeIndices(std::span<const FieldType> types) const {
  std::vector<int> indices;
  for (size_t k = 0; k < Fields.size(); ++k) {
    const Field* f = Fields[k].get();
    if (f == nullptr) continue;
    if (std::find(types.begin(), types.end(), f->Type()) != types.end()) {
      // Skipped absent fields still count in k, so the results are real positions in Fields.
      indices.push_back(static_cast<int>(k));
    }
  }
  return indices;
}

std::pair<Field*, int> Frame::FieldByName(std::string_view name) {
  for (size_t k = 0; k < Fields.size(); ++k) {
    // With duplicate names the first field wins. The pointer is borrowed from the frame, which
    // keeps ownership.
    if (Fields[k] && Fields[k]->Name == name) return {Fields[k].get(), static_cast<int>(k)};
  }
  return {nullptr, -1};
}

std::pair<const Field*, int> Frame::FieldByName(std::string_view name) const {
  auto [f, i] = const_cast<Frame*>(this)->FieldByName(name);
  return {f, i};
}

base::Error Frame::SetFieldNames(std::span<const std::string> names) {
  // Checked before any name is written, so a wrong count leaves all names as they were.
  if (names.size() != Fields.size()) {
    return base::Errorf("can not set field names, number of names %zu does not match frame field length %zu",
                        names.size(), Fields.size());
  }
  for (size_t k = 0; k < names.size(); ++k) {
    if (Fields[k]) Fields[k]->Name = names[k];
  }
  return nullptr;
}

std::pair<FrameType, FrameTypeVersion> Frame::TypeInfo(std::string_view) const {
  if (!Meta) return {FrameType(), FrameTypeVersion()};
  return {Meta->Type, Meta->TypeVersion};
}

Frame& Frame::AppendNoticeList(std::span<const Notice> notices) {
  // Metadata is created on first use, even for an empty list. Existing metadata is changed in
  // place, so other holders of the same pointer see the new notices.
  if (!Meta) Meta = std::make_shared<FrameMeta>();
  Meta->Notices.insert(Meta->Notices.end(), notices.begin(), notices.end());
  return *this;
}

std::shared_ptr<Frame> Frame::EmptyCopy() const {
  auto copy = std::make_shared<Frame>(Name);
  copy->RefID = RefID;
  copy->Fields.reserve(Fields.size());
  for (const auto& f : Fields) {
    if (f == nullptr) {
      copy->Fields.push_back(nullptr);  // stays absent; RowLen reports it
      continue;
    }
    // The type is asked for only when there is a vector; otherwise the copy gets a field without
    // one as well.
    auto nf = f->HasVector() ? NewFieldFromFieldType(f->Type(), 0) : std::make_unique<Field>();
    nf->Name = f->Name;
    nf->Labels = f->Labels ? f->Labels->Copy() : data::Labels();
    copy->Fields.push_back(std::move(nf));
  }
  return copy;
}

base::Result<std::shared_ptr<Frame>> Frame::FilterRowsByField(int field, const RowFilter& filter) const {
  // Measured first, so that a frame with an absent field gives the RowLen error.
  ORVANE_ASSIGN_OR_RETURN(int64_t rows, RowLen());
  std::shared_ptr<Frame> result = EmptyCopy();
  // RowLen has already ruled out absent fields, so the only fault left here is an index out of
  // range.
  const Field& key = FieldAt(field);
  for (int64_t r = 0; r < rows; ++r) {
    base::Result<bool> keep = filter(key.At(r));
    // A filter error ends the whole call, and the rows gathered so far are dropped with the
    // result.
    if (!keep.ok()) return keep.error();
    if (!*keep) continue;
    for (size_t k = 0; k < Fields.size(); ++k) {
      // Direct access works because EmptyCopy kept the field order and RowLen proved that each
      // field has row r.
      result->Fields[k]->Append(Fields[k]->CopyAt(r));
    }
  }
  return result;
}

data::TimeSeriesSchema Frame::TimeSeriesSchema() const {
  // The data:: prefix is needed because inside the class the bare name means this method, not the
  // type.
  data::TimeSeriesSchema s;
  if (Fields.empty()) return s;
  std::vector<int> times = TypeIndices({FieldTypeTime, FieldTypeNullableTime});
  if (times.empty()) return s;
  // The first time field becomes the time index; a further one is no factor and ends up among the
  // values.
  s.TimeIndex = times.front();
  s.TimeIsNullable = Fields[static_cast<size_t>(s.TimeIndex)]->Nullable();
  s.FactorIndices = TypeIndices({FieldTypeString, FieldTypeNullableString, FieldTypeBool, FieldTypeNullableBool});
  for (size_t k = 0; k < Fields.size(); ++k) {
    int i = static_cast<int>(k);
    if (i == s.TimeIndex) continue;
    if (std::find(s.FactorIndices.begin(), s.FactorIndices.end(), i) != s.FactorIndices.end()) continue;
    s.ValueIndices.push_back(i);
  }
  if (s.ValueIndices.empty()) {
    s.Type = TimeSeriesTypeNot;
  } else {
    // Time, string and float64 fields give factors {1}, values {2} and so long. Without the string
    // field the result is wide, and without the float64 field it is not a time series.
    s.Type = s.FactorIndices.empty() ? TimeSeriesTypeWide : TimeSeriesTypeLong;
  }
  return s;
}

// Unqualified names would find the members themselves, so data:: is what reaches the free
// functions.
base::Result<std::string> Frame::MarshalArrow() const { return data::MarshalArrow(*this); }
base::Result<std::string> Frame::MarshalJSON() const { return data::MarshalJSON(*this); }
base::Error Frame::UnmarshalJSON(std::string_view text) { return data::UnmarshalJSON(*this, text); }

}  // namespace orvane::data
