/*
 * Converts column types to and from their text and JSON names, and steps between a plain type and
 * its nullable twin by the parity of the type number. One string table serves both directions:
 * writing indexes it by number, reading scans it for a match and then tries a short alias list. A
 * JSON read passes through the reader to that lookup, and the target object is assigned only once
 * everything before has succeeded.
 */
#include "data/field_type.h"

#include <array>

#include "base/strings.h"
#include "base/usage_fault.h"
#include "json/reader.h"
#include "json/writer.h"

namespace orvane::data {

namespace {

// Indexed by the type number, so the order must follow the FieldType constants. Entry 0 is the
// fallback text, and each odd entry is followed by the same name with a star.
constexpr std::array<std::string_view, 31> kItemTypeStrings = {
    "invalid/unsupported type",
    "int8",
    "*int8",
    "int16",
    "*int16",
    "int32",
    "*int32",
    "int64",
    "*int64",
    "uint8",
    "*uint8",
    "uint16",
    "*uint16",
    "uint32",
    "*uint32",
    "uint64",
    "*uint64",
    "float32",
    "*float32",
    "float64",
    "*float64",
    "string",
    "*string",
    "bool",
    "*bool",
    "time.Time",
    "*time.Time",
    "json.RawMessage",
    "*json.RawMessage",
    "enum",
    "*enum",
};

[[noreturn]] void ThrowUnsupported(FieldType t) { base::ThrowUsageFault("unsupported vector ptype: " + t.String()); }

}  // namespace

std::string_view FieldType::ItemTypeString() const { return Valid() ? kItemTypeStrings[value_] : kItemTypeStrings[0]; }

std::string FieldType::String() const {
  // Only 0 and below stop here. 31 goes on and becomes "[]invalid/unsupported type", because
  // ItemTypeString falls back to entry 0.
  if (value_ <= 0) return "invalid/unsupported";
  std::string s = "[]";
  s += ItemTypeString();
  return s;
}

FieldType FieldType::NullableType() const {
  if (!Valid()) ThrowUnsupported(*this);
  // An odd number moves up to its twin and an even one stays: 7 gives 8, 8 gives 8.
  return FieldType(value_ % 2 == 1 ? value_ + 1 : value_);
}

FieldType FieldType::NonNullableType() const {
  if (!Valid()) ThrowUnsupported(*this);
  return FieldType(value_ % 2 == 0 ? value_ - 1 : value_);
}

bool FieldType::Nullable() const { return *this == NullableType(); }

void FieldType::WriteJSON(json::Writer& w) const {
  // Item-type strings need no escaping; writing them raw keeps "*" and "." as they are.
  std::string_view s = ItemTypeString();
  std::string quoted;
  quoted.reserve(s.size() + 2);
  quoted.push_back('"');
  quoted.append(s);
  quoted.push_back('"');
  w.Raw(quoted);
}

bool FieldType::ReadJSON(json::Reader& r) {
  std::string text;
  if (!r.ReadString(text)) return false;
  auto [type, found] = FieldTypeFromItemTypeString(text);
  if (!found) {
    r.ReportError("unmarshalerDecoder", "unknown field type: " + text);
    return false;
  }
  *this = type;
  return true;
}

base::Error FieldType::UnmarshalJSON(std::string_view data) {
  json::Reader r(data);
  FieldType t;
  // Trailing data is looked for only after a good read, so a failed read keeps its own error.
  if (t.ReadJSON(r) && !r.AtEnd()) r.ReportError("FieldType", "unexpected data after the value");
  if (!r.ok()) return r.error();
  *this = t;
  return nullptr;
}

std::pair<FieldType, bool> FieldTypeFromItemTypeString(std::string_view text) {
  // Starts at 1 so that the fallback text in entry 0 is not accepted as a type name.
  for (int i = 1; i <= 30; ++i) {
    if (kItemTypeStrings[i] == text) return {FieldType(i), true};
  }
  struct Alias {
    std::string_view text;
    FieldType type;
  };
  static constexpr Alias kAliases[] = {
      {"int", FieldTypeInt64},    {"float", FieldTypeFloat64}, {"double", FieldTypeFloat64},
      {"boolean", FieldTypeBool}, {"time", FieldTypeTime},     {"json", FieldTypeJSON},
  };
  for (const Alias& a : kAliases) {
    if (a.text == text) return {a.type, true};
  }
  return {FieldTypeNullableString, false};
}

}  // namespace orvane::data
