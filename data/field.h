// Field: one column of a frame: a name, optional labels, an optional configuration and a typed,
// growable column of values (its vector, see data/vector.h).
//
// Making fields:
//
//   auto f = NewField("value", std::nullopt, std::vector<double>{1, 2.5});  // FieldTypeFloat64
//   auto g = NewField("host", Labels{{"job", "api"}},
//                     std::vector<std::optional<std::string>>{"a", std::nullopt});
//   auto h = NewFieldFromFieldType(FieldTypeNullableTime, 10);              // 10 null rows
//
// Values at the run-time interface (Set, Append, At, ...) are base::Any holding exactly the
// element form of the column; see data/vector.h. Typed access for producers and encoders goes
// straight to the contiguous column, with one type check per call:
//
//   f->Append(3.5);                                  // typed: checked against the column once
//   std::span<const double> xs = f->Values<double>();
//   VisitValues(*f, [](auto values) { ... });        // values: std::span<const E> of the column
//
// Faults (wrong element type, index out of range, an operation on a field without a vector) throw
// base::UsageFault; data errors (FloatAt on a text that is not a number, ...) are error values.
//
// Not thread-safe: a field is changed by one task; concurrent reads of an unchanged one are fine.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/any.h"
#include "base/result.h"
#include "data/field_config.h"
#include "data/field_type.h"
#include "data/labels.h"
#include "data/vector.h"

namespace orvane::data {

namespace internal {
[[noreturn]] void ThrowFieldTypeMismatch(const std::string& name, FieldType have, FieldType want);
[[noreturn]] void ThrowUnsupportedFieldValues(const std::string& name, const base::Any& values);
}  // namespace internal

class Field {
 public:
  std::string Name;
  // Absent is not the same as empty: the encoders write an empty map and omit an absent one.
  std::optional<data::Labels> Labels;
  // Absent when null.
  std::shared_ptr<FieldConfig> Config;

  // A field without a vector: Len() 0, Type() FieldTypeUnknown; every other operation on it is a
  // usage fault. Fields are made with NewField and NewFieldFromFieldType.
  Field() = default;
  // A field over `vector` (from NewVector); for the kit's readers and copies.
  Field(std::string name, std::optional<data::Labels> labels, std::unique_ptr<vector> values);
  // Deep copies: the copy has its own vector (and shares the configuration, which is a reference).
  Field(const Field& other);
  Field& operator=(const Field& other);
  Field(Field&&) noexcept = default;
  Field& operator=(Field&&) noexcept = default;
  ~Field();

  // --- Forwarded to the vector ------------------------------------------------------------------
  void Set(int64_t i, const base::Any& v) { vec().Set(i, v); }
  void SetConcrete(int64_t i, const base::Any& v) { vec().SetConcrete(i, v); }
  void Append(const base::Any& v) { vec().Append(v); }
  void Insert(int64_t i, const base::Any& v) { vec().Insert(i, v); }
  void Delete(int64_t i) { vec().Delete(i); }
  base::Any At(int64_t i) const { return vec().At(i); }
  base::Any CopyAt(int64_t i) const { return vec().CopyAt(i); }
  std::pair<base::Any, bool> ConcreteAt(int64_t i) const { return vec().ConcreteAt(i); }
  bool NilAt(int64_t i) const { return vec().NilAt(i); }
  base::Any PointerAt(int64_t i) { return vec().PointerAt(i); }
  void Extend(int64_t n) { vec().Extend(n); }
  void Grow(int64_t n) { vec().Grow(n); }
  // Removes every row; the capacity stays.
  void Clear() { vec().Clear(); }
  int64_t Capacity() const { return vec().Cap(); }
  // FieldTypeUnknown for a field without a vector.
  FieldType Type() const { return type_; }

  // The number of rows; 0 for a field without a vector.
  int64_t Len() const { return vector_ ? vector_->Len() : 0; }
  // Whether the column is of a nullable type (a usage fault without a vector).
  bool Nullable() const { return type_.Nullable(); }
  bool HasVector() const { return vector_ != nullptr; }
  // The vector; null for a field without one.
  const vector* Vector() const { return vector_.get(); }

  Field& SetConfig(std::shared_ptr<FieldConfig> config) {
    Config = std::move(config);
    return *this;
  }

  // Appends copies of all rows of `other`, which must be of the same type. Nothing happens when
  // `other` is null, has no vector or has no rows.
  void AppendAll(const Field* other);
  void AppendAll(const Field& other) { AppendAll(&other); }

  // The row as a double: numbers converted, texts parsed, booleans 1 or 0, instants as
  // milliseconds since the Unix epoch (truncated towards zero). Null rows give NaN (0 for
  // booleans). JSON and enum fields fail with "unsupported field type " and the type's String().
  base::Result<double> FloatAt(int64_t i) const;
  // As FloatAt, with null for null rows.
  base::Result<std::optional<double>> NullableFloatAt(int64_t i) const;

  // --- Typed access: one type check per call, then the contiguous column ---------------------
  // E is the column's element form (T, or std::optional<T> for nullable columns); any other E is
  // a usage fault.
  template <ElementForm E>
  std::span<const E> Values() const {
    return Typed<E>().values().span();
  }
  // Writable rows; valid until the field next grows or shrinks.
  template <ElementForm E>
  std::span<E> MutableValues() {
    return Typed<E>().values().span();
  }
  // Appends one value of the column's exact element form.
  template <ElementForm E>
  void Append(E v) {
    Typed<E>().values().PushBack(std::move(v));
  }
  template <ElementForm E>
  void Set(int64_t i, E v) {
    auto& t = Typed<E>();
    t.CheckIndex(i);
    t.values()[static_cast<size_t>(i)] = std::move(v);
  }
  // The typed vector itself (for bulk work on its ColumnArray).
  template <ElementForm E>
  VectorOf<E>& Typed() {
    CheckType(FieldTypeOf<E>);
    return static_cast<VectorOf<E>&>(*vector_);
  }
  template <ElementForm E>
  const VectorOf<E>& Typed() const {
    CheckType(FieldTypeOf<E>);
    return static_cast<const VectorOf<E>&>(*vector_);
  }

 private:
  vector& vec();
  const vector& vec() const;
  void CheckType(FieldType want) const {
    if (type_ != want) internal::ThrowFieldTypeMismatch(Name, type_, want);
  }

  std::unique_ptr<vector> vector_;
  // The vector's type, kept here so that typed access needs no virtual call.
  FieldType type_;
};

// A new field holding a copy of `values` (same order, capacity equal to the length). E must be
// one of the 30 element forms; `labels` is kept as given (absent stays absent); no config.
template <ElementForm E>
std::unique_ptr<Field> NewField(std::string name, std::optional<Labels> labels, const std::vector<E>& values) {
  auto v = std::make_unique<VectorOf<E>>(ColumnArray<E>(values.begin(), values.size()));
  return std::make_unique<Field>(std::move(name), std::move(labels), std::move(v));
}

// The run-time form: `values` must hold a std::vector of one of the 30 element forms. Anything
// else (a list of another type, a single value, nothing) is a usage fault with the message
// "field '<name>' specified with unsupported type <type name>".
std::unique_ptr<Field> NewField(std::string name, std::optional<Labels> labels, const base::Any& values);

// A field of `type` with `n` zero rows (plain types) or `n` null rows (nullable types); empty name,
// no labels, no config. A type outside 1..30 is a usage fault ("unsupported FieldType").
std::unique_ptr<Field> NewFieldFromFieldType(FieldType type, int64_t n);

// Calls fn(std::span<const E>) with the column of `f`, E being its element form; the result of fn
// is returned. A field without a vector is a usage fault. Instantiates fn for all 30 forms, so
// use it where a per-type loop is wanted anyway (encoders).
template <class F>
decltype(auto) VisitValues(const Field& f, F&& fn) {
  switch (f.Type().value()) {
// One case per field type, laid out by hand.
// clang-format off
#define ORVANE_DATA_VISIT_CASE(n) \
  case n:                         \
    return fn(f.Values<ElementOf<n>>());
    ORVANE_DATA_VISIT_CASE(1) ORVANE_DATA_VISIT_CASE(2) ORVANE_DATA_VISIT_CASE(3)
    ORVANE_DATA_VISIT_CASE(4) ORVANE_DATA_VISIT_CASE(5) ORVANE_DATA_VISIT_CASE(6)
    ORVANE_DATA_VISIT_CASE(7) ORVANE_DATA_VISIT_CASE(8) ORVANE_DATA_VISIT_CASE(9)
    ORVANE_DATA_VISIT_CASE(10) ORVANE_DATA_VISIT_CASE(11) ORVANE_DATA_VISIT_CASE(12)
    ORVANE_DATA_VISIT_CASE(13) ORVANE_DATA_VISIT_CASE(14) ORVANE_DATA_VISIT_CASE(15)
    ORVANE_DATA_VISIT_CASE(16) ORVANE_DATA_VISIT_CASE(17) ORVANE_DATA_VISIT_CASE(18)
    ORVANE_DATA_VISIT_CASE(19) ORVANE_DATA_VISIT_CASE(20) ORVANE_DATA_VISIT_CASE(21)
    ORVANE_DATA_VISIT_CASE(22) ORVANE_DATA_VISIT_CASE(23) ORVANE_DATA_VISIT_CASE(24)
    ORVANE_DATA_VISIT_CASE(25) ORVANE_DATA_VISIT_CASE(26) ORVANE_DATA_VISIT_CASE(27)
    ORVANE_DATA_VISIT_CASE(28) ORVANE_DATA_VISIT_CASE(29) ORVANE_DATA_VISIT_CASE(30)
#undef ORVANE_DATA_VISIT_CASE
    default:
      break;
  }
  // clang-format on
  internal::ThrowFieldTypeMismatch(f.Name, f.Type(), FieldTypeUnknown);
}

}  // namespace orvane::data
