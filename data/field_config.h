// FieldConfig: the display configuration that the host applies to a frame column (display name,
// unit, decimals, limits, value mappings, thresholds, links, enum texts), with every record under
// it and their JSON forms.
//
// A field holds its configuration as std::shared_ptr<FieldConfig> (absent when null). The records
// are plain values with public members named as the host knows them; they travel as JSON inside
// the Arrow field metadata and the frame JSON document, written member by member in declaration
// order under the keys noted beside each member, compact, with the omission rules noted there.
//
//   auto cfg = std::make_shared<FieldConfig>();
//   cfg->SetDecimals(2).SetMin(0).SetMax(100);
//   cfg->Unit = "percent";
//   auto json = cfg->MarshalJSON();   // {"unit":"percent","decimals":2,"min":0,"max":100}
//
// Reading accepts the keys in any order and letter case (except where a record says otherwise),
// ignores unknown keys and leaves absent members at their zero values. UnmarshalJSON(text) gives
// the errors as documented; ReadJSON(reader), for readers of larger documents, gives false and
// leaves the error in the reader: the reader's own errors as they are, the records' own errors
// (such as "unknown mapping type: regex") recorded under the operation "unmarshalerDecoder". Writing fails only on a
// non-finite plain floating-point member (`Interval`, or a number inside an any value) with
// "unsupported value: NaN" / "+Inf" / "-Inf"; `ConfFloat64` members write non-finite values as null.
//
// Used by fields, query statistics, the frame encoders and plugin code. Plain values: concurrent
// reads are safe, writes need the caller's synchronisation.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/any.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "json/writer.h"

namespace orvane::json {
class Reader;
}  // namespace orvane::json

namespace orvane::data {

// A double with its own JSON form: NaN and the infinities are written as null, other values in
// the general shortest form (0.5, 100000, 1e+06, 1e-05); null reads back as negative infinity.
class ConfFloat64 {
 public:
  constexpr ConfFloat64() = default;
  constexpr ConfFloat64(double v) : value_(v) {}        // NOLINT: implicit by design, it is a double
  constexpr operator double() const { return value_; }  // NOLINT
  constexpr double value() const { return value_; }

  void WriteJSON(json::Writer& w) const;
  void AppendJSON(std::string& out) const;
  // null gives negative infinity; a JSON number its value; anything else (a quoted number
  // included) fails with `parsing "<the JSON text>": invalid syntax`, a number beyond the range
  // of a double with `parsing "<text>": value out of range`. False on failure (see the reader).
  bool ReadJSON(json::Reader& r);
  base::Error UnmarshalJSON(std::string_view data);

 private:
  double value_ = 0;
};

// --- Thresholds -------------------------------------------------------------------------------

// Passed through unchanged; the host defines the vocabulary ("absolute", "percentage").
using ThresholdsMode = std::string;

// One step of a threshold scale. The base step has the value negative infinity (written as null).
struct Threshold {
  ConfFloat64 Value;  // "value", always written
  std::string Color;  // "color", omitted when empty
  std::string State;  // "state", omitted when empty

  void WriteJSON(json::Writer& w) const;
  // Reads an object member by member, names exact: "color" and "state" as strings, "value" as a
  // number when one follows (otherwise, null included, skipped). The value starts at negative
  // infinity. Any other member fails with the reader error "bind l1: unexpected field: <name>".
  bool ReadJSON(json::Reader& r);
  base::Error UnmarshalJSON(std::string_view data);

  friend bool operator==(const Threshold&, const Threshold&) = default;
};

// Threshold{value, color, state}.
Threshold NewThreshold(double value, std::string color, std::string state);

struct ThresholdsConfig {
  ThresholdsMode Mode;                          // "mode", always written
  std::optional<std::vector<Threshold>> Steps;  // "steps", always written; null when absent

  void WriteJSON(json::Writer& w) const;
  bool ReadJSON(json::Reader& r);
  base::Error UnmarshalJSON(std::string_view data);

  friend bool operator==(const ThresholdsConfig&, const ThresholdsConfig&) = default;
};

// --- Value mappings ---------------------------------------------------------------------------

// What a matched value is shown as. Each member is omitted from JSON when empty or 0.
struct ValueMappingResult {
  std::string Text;   // "text"
  std::string Color;  // "color"
  int64_t Index = 0;  // "index"

  void WriteJSON(json::Writer& w) const;
  bool ReadJSON(json::Reader& r);

  friend bool operator==(const ValueMappingResult&, const ValueMappingResult&) = default;
};

// Maps exact value texts to results. JSON: an object with one member per entry, keys ascending.
class ValueMapper : public std::map<std::string, ValueMappingResult, std::less<>> {
 public:
  using Map = std::map<std::string, ValueMappingResult, std::less<>>;
  using Map::Map;
  ValueMapper() = default;
  ValueMapper(std::initializer_list<value_type> entries) : Map(entries) {}

  static constexpr std::string_view MappingType() { return "value"; }
  void WriteJSON(json::Writer& w) const;
  // An object of results; null gives an empty mapper.
  bool ReadJSON(json::Reader& r);

  friend bool operator==(const ValueMapper& a, const ValueMapper& b) {
    return static_cast<const Map&>(a) == static_cast<const Map&>(b);
  }
};

// Maps values within [From, To] to a result; an absent bound is open.
struct RangeValueMapper {
  std::optional<ConfFloat64> From;  // "from", omitted when absent
  std::optional<ConfFloat64> To;    // "to", omitted when absent
  ValueMappingResult Result;        // "result", always

  static constexpr std::string_view MappingType() { return "range"; }
  void WriteJSON(json::Writer& w) const;
  bool ReadJSON(json::Reader& r);

  friend bool operator==(const RangeValueMapper&, const RangeValueMapper&) = default;
};

// Passed through unchanged; the host defines the vocabulary ("null", "nan", "empty", ...).
using SpecialValueMatch = std::string;

// Maps special values (null, NaN, empty text, ...) to a result.
struct SpecialValueMapper {
  SpecialValueMatch Match;    // "match", always
  ValueMappingResult Result;  // "result", always

  static constexpr std::string_view MappingType() { return "special"; }
  void WriteJSON(json::Writer& w) const;
  bool ReadJSON(json::Reader& r);

  friend bool operator==(const SpecialValueMapper&, const SpecialValueMapper&) = default;
};

// One value mapping of any of the three kinds.
using ValueMapping = std::variant<ValueMapper, RangeValueMapper, SpecialValueMapper>;

// "value", "range" or "special".
std::string_view MappingType(const ValueMapping& m);

// An ordered list of value mappings. JSON: an array with one {"type":...,"options":...} object per
// mapping, in list order; [] when empty.
class ValueMappings : public std::vector<ValueMapping> {
 public:
  using std::vector<ValueMapping>::vector;

  void WriteJSON(json::Writer& w) const;
  // Reads the array element by element: each element is an object whose "type" member (its raw
  // JSON text with the surrounding double quotes trimmed; keys exact) picks the kind and whose
  // "options" member is decoded into it. An unknown type fails with "unknown mapping type: %s"; a
  // missing "options" with "unexpected end of JSON input"; null gives an empty list. On failure
  // this list is left as it was (no partial mappings are kept).
  bool ReadJSON(json::Reader& r);
  base::Error UnmarshalJSON(std::string_view data);
};

// --- Data links -------------------------------------------------------------------------------

// Passed through unchanged; the host defines the vocabulary ("regex", "logfmt").
using SupportedTransformationTypes = std::string;

// Each member is omitted from JSON when empty.
struct LinkTransformationConfig {
  SupportedTransformationTypes Type;  // "type"
  std::string Field;                  // "field"
  std::string Expression;             // "expression"
  std::string MapValue;               // "mapValue"

  friend bool operator==(const LinkTransformationConfig&, const LinkTransformationConfig&) = default;
};

// The time range of a data link. Both instants are always written, as RFC 3339 with the fraction
// to nanoseconds (trailing zeros dropped), "Z" for UTC or the numeric offset.
struct TimeRange {
  base::Time From;  // "from"
  base::Time To;    // "to"

  friend bool operator==(const TimeRange&, const TimeRange&) = default;
};

// A link to a query of another data source. Each member is omitted from JSON when empty/absent.
struct InternalDataLink {
  base::Any Query;               // "query": any JSON-able value; omitted when it holds nothing
  std::string DatasourceUID;     // "datasourceUid"
  std::string DatasourceName;    // "datasourceName"
  base::Any ExplorePanelsState;  // "panelsState": any JSON-able value; omitted when it holds nothing
  std::optional<std::vector<LinkTransformationConfig>> Transformations;  // "transformations"
  std::optional<TimeRange> Range;                                        // "timeRange"
};

// Each member is omitted from JSON when empty, false or absent.
struct DataLink {
  std::string Title;                         // "title"
  bool TargetBlank = false;                  // "targetBlank"
  std::string URL;                           // "url"
  std::optional<InternalDataLink> Internal;  // "internal"
};

// --- Enum fields ------------------------------------------------------------------------------

// The texts of an enum field, indexed by the field's EnumItemIndex values.
struct EnumFieldConfig {
  std::optional<std::vector<std::string>> Text;  // "text", always written; null when absent
  std::vector<std::string> Color;                // "color", omitted when empty
  std::vector<std::string> Icon;                 // "icon", omitted when empty
  std::vector<std::string> Description;          // "description", omitted when empty

  friend bool operator==(const EnumFieldConfig&, const EnumFieldConfig&) = default;
};

struct FieldTypeConfig {
  std::optional<EnumFieldConfig> Enum;  // "enum", omitted when absent

  friend bool operator==(const FieldTypeConfig&, const FieldTypeConfig&) = default;
};

// --- FieldConfig ------------------------------------------------------------------------------

// Every member is omitted from JSON when empty (empty text, absent optional, 0 for Interval, an
// empty list or map). A present optional is written even when false or 0.
struct FieldConfig {
  std::string DisplayName;                     // "displayName"
  std::string DisplayNameFromDS;               // "displayNameFromDS"
  std::string Path;                            // "path"
  std::string Description;                     // "description"
  std::optional<bool> Filterable;              // "filterable"
  std::optional<bool> Writeable;               // "writeable"
  std::string Unit;                            // "unit"
  std::optional<uint16_t> Decimals;            // "decimals"
  std::optional<ConfFloat64> Min;              // "min"
  std::optional<ConfFloat64> Max;              // "max"
  double Interval = 0;                         // "interval"
  ValueMappings Mappings;                      // "mappings"
  std::optional<ThresholdsConfig> Thresholds;  // "thresholds"
  std::map<std::string, base::Any> Color;      // "color": any JSON-able values
  std::vector<DataLink> Links;                 // "links"
  std::string NoValue;                         // "noValue"
  std::optional<FieldTypeConfig> TypeConfig;   // "type"
  std::map<std::string, base::Any> Custom;     // "custom": any JSON-able values

  // Setters store a fresh value and return this config, for chaining.
  FieldConfig& SetDecimals(uint16_t v);
  FieldConfig& SetMin(double v);
  FieldConfig& SetMax(double v);
  FieldConfig& SetFilterable(bool v);

  // Writes the object. Strings follow the writer's escape mode; `floats` is the notation of plain
  // floating-point members (the frame JSON document uses kJSON, the Arrow metadata kJSONExp1).
  // On error ("unsupported value: NaN", an any value without a JSON form) nothing is written.
  base::Error WriteJSON(json::Writer& w, json::FloatFormat floats = json::FloatFormat::kJSON) const;
  // Writes only the members, into an object the caller has opened (a query statistic embeds
  // them). On error the writer is put back as it was.
  base::Error WriteJSONMembers(json::Writer& w, json::FloatFormat floats = json::FloatFormat::kJSON) const;
  // The compact object as text.
  base::Result<std::string> MarshalJSON(json::Escape escape = json::Escape::kHTML,
                                        json::FloatFormat floats = json::FloatFormat::kJSON) const;

  // Reads an object (null leaves the config unchanged). Keys in any order and letter case; unknown
  // keys are skipped. False on failure (the reader holds the error).
  bool ReadJSON(json::Reader& r);
  // For records that embed a FieldConfig: when `key` (any letter case) names a FieldConfig member,
  // reads its value into it and gives true (check the reader for errors); otherwise reads nothing
  // and gives false.
  bool ReadJSONMember(json::Reader& r, std::string_view key);
  base::Error UnmarshalJSON(std::string_view data);
};

// The error of the generic encoding for a non-finite plain floating-point member:
// "unsupported value: NaN", "unsupported value: +Inf", "unsupported value: -Inf".
base::Error UnsupportedValueError(double v);

}  // namespace orvane::data
