// FieldType: the element type of a frame column, and the element forms that map to it.
//
// Every column (vector) of a frame has one of 30 field types: 15 element types, each with a
// nullable twin. Odd values are the plain types, the next even value is the nullable twin. The
// item-type strings ("int8", "*time.Time") are part of the wire formats and never change.
//
//   FieldType t = FieldTypeOf<std::optional<double>>;   // FieldTypeNullableFloat64
//   t.Nullable();                                        // true
//   t.NonNullableType() == FieldTypeFloat64;             // true
//   t.String();                                          // "[]*float64"
//
// Element forms in C++: int8_t ... uint64_t, float, double, std::string, bool, base::Time,
// json::RawMessage and EnumItemIndex for the plain types; std::optional of each for the nullable
// twins. `FieldTypeOf<E>` and `ElementTraits<E>` relate an element form to its type at compile time.
//
// All operations are pure and thread-safe. Faults (a type outside 1..30 given to the twin
// operations) throw base::UsageFault.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/time.h"
#include "json/raw_message.h"

namespace orvane::json {
class Writer;
class Reader;
}  // namespace orvane::json

namespace orvane::data {

// An index into the texts of an enum field's configuration. A type of its own (not uint16_t) so
// that a list of enum indexes is told apart from a list of unsigned 16-bit numbers.
enum class EnumItemIndex : uint16_t {};

class FieldType {
 public:
  constexpr FieldType() = default;
  constexpr explicit FieldType(int value) : value_(value) {}

  constexpr int value() const { return value_; }
  // Lets a FieldType stand in a switch with the FieldType constants as case labels.
  constexpr operator int() const { return value_; }  // NOLINT: implicit by design
  friend constexpr bool operator==(FieldType a, FieldType b) { return a.value_ == b.value_; }

  // True for the 30 members (1..30).
  constexpr bool Valid() const { return value_ >= 1 && value_ <= 30; }

  // "int8", "*time.Time", ...; "invalid/unsupported type" outside 1..30.
  std::string_view ItemTypeString() const;
  // "[]" and the item-type string; "invalid/unsupported" for 0 and below.
  std::string String() const;

  // The nullable / non-nullable twin. A usage fault outside 1..30.
  FieldType NullableType() const;
  FieldType NonNullableType() const;
  // Whether this is a nullable member. A usage fault outside 1..30.
  bool Nullable() const;

  constexpr bool Numeric() const { return value_ >= 1 && value_ <= 20; }
  constexpr bool Time() const { return value_ == 25 || value_ == 26; }
  constexpr bool JSON() const { return value_ == 27 || value_ == 28; }

  // The JSON form: the item-type string between quotes, unescaped.
  void WriteJSON(json::Writer& w) const;
  // Reads a JSON string naming a type (aliases accepted). A value that is not a string fails
  // with the reader's error; an unknown name with "unknown field type: %s", reported in `r` under
  // the operation "unmarshalerDecoder". Gives false on failure (the reader then holds the error).
  bool ReadJSON(json::Reader& r);
  // Reads one whole JSON text; errors as ReadJSON.
  base::Error UnmarshalJSON(std::string_view data);

 private:
  int value_ = 0;
};

inline constexpr FieldType FieldTypeUnknown{0};
inline constexpr FieldType FieldTypeInt8{1};
inline constexpr FieldType FieldTypeNullableInt8{2};
inline constexpr FieldType FieldTypeInt16{3};
inline constexpr FieldType FieldTypeNullableInt16{4};
inline constexpr FieldType FieldTypeInt32{5};
inline constexpr FieldType FieldTypeNullableInt32{6};
inline constexpr FieldType FieldTypeInt64{7};
inline constexpr FieldType FieldTypeNullableInt64{8};
inline constexpr FieldType FieldTypeUint8{9};
inline constexpr FieldType FieldTypeNullableUint8{10};
inline constexpr FieldType FieldTypeUint16{11};
inline constexpr FieldType FieldTypeNullableUint16{12};
inline constexpr FieldType FieldTypeUint32{13};
inline constexpr FieldType FieldTypeNullableUint32{14};
inline constexpr FieldType FieldTypeUint64{15};
inline constexpr FieldType FieldTypeNullableUint64{16};
inline constexpr FieldType FieldTypeFloat32{17};
inline constexpr FieldType FieldTypeNullableFloat32{18};
inline constexpr FieldType FieldTypeFloat64{19};
inline constexpr FieldType FieldTypeNullableFloat64{20};
inline constexpr FieldType FieldTypeString{21};
inline constexpr FieldType FieldTypeNullableString{22};
inline constexpr FieldType FieldTypeBool{23};
inline constexpr FieldType FieldTypeNullableBool{24};
inline constexpr FieldType FieldTypeTime{25};
inline constexpr FieldType FieldTypeNullableTime{26};
inline constexpr FieldType FieldTypeJSON{27};
inline constexpr FieldType FieldTypeNullableJSON{28};
inline constexpr FieldType FieldTypeEnum{29};
inline constexpr FieldType FieldTypeNullableEnum{30};

// Looks up an item-type string or one of the aliases "int", "float", "double", "boolean", "time"
// and "json" (exact case). Gives (FieldTypeNullableString, false) for anything else.
std::pair<FieldType, bool> FieldTypeFromItemTypeString(std::string_view text);

// --- Element forms ----------------------------------------------------------------------------

// ElementTraits<E>: for each of the 30 element forms, `kType` is its FieldType, `Value` the plain
// element type and `kNullable` whether E is the nullable form (std::optional<Value>).
template <class E>
struct ElementTraits {
  static constexpr bool kSupported = false;
};

namespace internal {
template <class T, int kValue>
struct PlainElement {
  static constexpr bool kSupported = true;
  static constexpr FieldType kType{kValue};
  static constexpr bool kNullable = false;
  using Value = T;
};
}  // namespace internal

template <>
struct ElementTraits<int8_t> : internal::PlainElement<int8_t, 1> {};
template <>
struct ElementTraits<int16_t> : internal::PlainElement<int16_t, 3> {};
template <>
struct ElementTraits<int32_t> : internal::PlainElement<int32_t, 5> {};
template <>
struct ElementTraits<int64_t> : internal::PlainElement<int64_t, 7> {};
template <>
struct ElementTraits<uint8_t> : internal::PlainElement<uint8_t, 9> {};
template <>
struct ElementTraits<uint16_t> : internal::PlainElement<uint16_t, 11> {};
template <>
struct ElementTraits<uint32_t> : internal::PlainElement<uint32_t, 13> {};
template <>
struct ElementTraits<uint64_t> : internal::PlainElement<uint64_t, 15> {};
template <>
struct ElementTraits<float> : internal::PlainElement<float, 17> {};
template <>
struct ElementTraits<double> : internal::PlainElement<double, 19> {};
template <>
struct ElementTraits<std::string> : internal::PlainElement<std::string, 21> {};
template <>
struct ElementTraits<bool> : internal::PlainElement<bool, 23> {};
template <>
struct ElementTraits<base::Time> : internal::PlainElement<base::Time, 25> {};
template <>
struct ElementTraits<json::RawMessage> : internal::PlainElement<json::RawMessage, 27> {};
template <>
struct ElementTraits<EnumItemIndex> : internal::PlainElement<EnumItemIndex, 29> {};

template <class T>
requires(ElementTraits<T>::kSupported && !ElementTraits<T>::kNullable) struct ElementTraits<std::optional<T>> {
  static constexpr bool kSupported = true;
  static constexpr FieldType kType{ElementTraits<T>::kType.value() + 1};
  static constexpr bool kNullable = true;
  using Value = T;
};

// True for the 30 element forms.
template <class E>
concept ElementForm = ElementTraits<E>::kSupported;

template <ElementForm E>
inline constexpr FieldType FieldTypeOf = ElementTraits<E>::kType;

// The element form of each member: ElementOf<FieldTypeFloat64> is double,
// ElementOf<FieldTypeNullableTime> is std::optional<base::Time>.
namespace internal {
template <int kValue>
struct ElementOfImpl;
template <>
struct ElementOfImpl<1> {
  using Type = int8_t;
};
template <>
struct ElementOfImpl<3> {
  using Type = int16_t;
};
template <>
struct ElementOfImpl<5> {
  using Type = int32_t;
};
template <>
struct ElementOfImpl<7> {
  using Type = int64_t;
};
template <>
struct ElementOfImpl<9> {
  using Type = uint8_t;
};
template <>
struct ElementOfImpl<11> {
  using Type = uint16_t;
};
template <>
struct ElementOfImpl<13> {
  using Type = uint32_t;
};
template <>
struct ElementOfImpl<15> {
  using Type = uint64_t;
};
template <>
struct ElementOfImpl<17> {
  using Type = float;
};
template <>
struct ElementOfImpl<19> {
  using Type = double;
};
template <>
struct ElementOfImpl<21> {
  using Type = std::string;
};
template <>
struct ElementOfImpl<23> {
  using Type = bool;
};
template <>
struct ElementOfImpl<25> {
  using Type = base::Time;
};
template <>
struct ElementOfImpl<27> {
  using Type = json::RawMessage;
};
template <>
struct ElementOfImpl<29> {
  using Type = EnumItemIndex;
};
template <int kValue>
requires(kValue >= 2 && kValue <= 30 && kValue % 2 == 0) struct ElementOfImpl<kValue> {
  using Type = std::optional<typename ElementOfImpl<kValue - 1>::Type>;
};
}  // namespace internal

template <int kType>
requires(kType >= 1 && kType <= 30) using ElementOf = typename internal::ElementOfImpl<kType>::Type;

}  // namespace orvane::data
