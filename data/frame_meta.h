// FrameMeta: the hints a frame carries for the host (its type and version, notices, statistics,
// the executed query, ...), with Notice, NoticeSeverity, InspectType and QueryStat.
//
//   auto meta = std::make_shared<FrameMeta>();
//   meta->Notices.push_back(Notice{NoticeSeverityInfo, "query works"});
//   meta->MarshalJSON();  // {"typeVersion":[0,0],"notices":[{"severity":"info","text":"query works"}]}
//
// JSON form (shared by the frame JSON document and the Arrow schema metadata): members in
// declaration order under the keys noted beside them, compact, omitted as noted. Strings follow
// the writer's escape mode ("<", ">", "&" escaped in both encodings). Writing fails on a non-finite
// floating-point member ("unsupported value: NaN") or a Custom value without a JSON form; reading
// accepts the keys in any order and letter case, ignores unknown keys and leaves absent members at
// their zero values.
//
// Plain values: concurrent reads are safe, writes need the caller's synchronisation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/any.h"
#include "base/error.h"
#include "base/result.h"
#include "data/field_config.h"
#include "data/frame_type.h"
#include "json/writer.h"

namespace orvane::json {
class Reader;
}  // namespace orvane::json

namespace orvane::data {

// How serious a notice is. Text and JSON form "info", "warning", "error"; any other value has the
// empty text and is written as "".
class NoticeSeverity {
 public:
  constexpr NoticeSeverity() = default;
  constexpr explicit NoticeSeverity(int value) : value_(value) {}
  constexpr int value() const { return value_; }
  constexpr operator int() const { return value_; }  // NOLINT: for switch
  friend constexpr bool operator==(NoticeSeverity a, NoticeSeverity b) { return a.value_ == b.value_; }

  std::string_view String() const;
  void WriteJSON(json::Writer& w) const;
  // Only the strings "info", "warning" and "error" (exact case); another string fails with
  // "unrecognized notice severity <string>", another JSON value with the reader's error.
  bool ReadJSON(json::Reader& r);
  base::Error UnmarshalJSON(std::string_view data);

 private:
  int value_ = 0;
};

inline constexpr NoticeSeverity NoticeSeverityInfo{0};
inline constexpr NoticeSeverity NoticeSeverityWarning{1};
inline constexpr NoticeSeverity NoticeSeverityError{2};

// The host's inspector tab a notice points to. Text form "", "meta", "error", "data", "stats"
// (empty for any other value); JSON form its number.
class InspectType {
 public:
  constexpr InspectType() = default;
  constexpr explicit InspectType(int value) : value_(value) {}
  constexpr int value() const { return value_; }
  constexpr operator int() const { return value_; }  // NOLINT: for switch
  friend constexpr bool operator==(InspectType a, InspectType b) { return a.value_ == b.value_; }

  std::string_view String() const;

 private:
  int value_ = 0;
};

inline constexpr InspectType InspectTypeNone{0};
inline constexpr InspectType InspectTypeMeta{1};
inline constexpr InspectType InspectTypeError{2};
inline constexpr InspectType InspectTypeData{3};
inline constexpr InspectType InspectTypeStats{4};

// A message for the user about the data of a frame.
struct Notice {
  Notice() = default;
  Notice(NoticeSeverity severity, std::string text, std::string link = {}, InspectType inspect = {})
      : Severity(severity), Text(std::move(text)), Link(std::move(link)), Inspect(inspect) {}

  NoticeSeverity Severity;  // "severity", always written
  std::string Text;         // "text", always written
  std::string Link;         // "link", when not empty
  InspectType Inspect;      // "inspect", when not 0, as a number

  void WriteJSON(json::Writer& w) const;
  bool ReadJSON(json::Reader& r);

  friend bool operator==(const Notice&, const Notice&) = default;
};

// A statistic about a query: the members of a FieldConfig (their JSON keys stand directly in the
// statistic's object) followed by "value", always written. SetDecimals, SetMin, SetMax and
// SetFilterable act on the embedded FieldConfig and return it.
struct QueryStat : FieldConfig {
  double Value = 0;  // "value"

  // Fails on a non-finite Value or config member; the writer is then left as it was.
  base::Error WriteJSON(json::Writer& w, json::FloatFormat floats = json::FloatFormat::kJSON) const;
  bool ReadJSON(json::Reader& r);
};

// Passed through unchanged; the host defines the vocabularies.
using VisType = std::string;
using DataTopic = std::string;

struct FrameMeta {
  FrameType Type;                // "type", when not empty
  FrameTypeVersion TypeVersion;  // "typeVersion", always, e.g. [0,0]
  std::string Path;              // "path", when not empty
  std::string PathSeparator;     // "pathSeparator", when not empty
  // Any JSON-able value (see json::WriteAny); read back as a json::RawMessage of its exact bytes.
  base::Any Custom;                            // "custom", when it holds a value
  std::vector<QueryStat> Stats;                // "stats", when not empty
  std::vector<Notice> Notices;                 // "notices", when not empty
  std::string Channel;                         // "channel", when not empty
  VisType PreferredVisualization;              // "preferredVisualisationType", when not empty
  std::string PreferredVisualizationPluginID;  // "preferredVisualisationPluginId", when not empty
  std::string ExecutedQueryString;             // "executedQueryString", when not empty
  data::DataTopic DataTopic;                   // "dataTopic", when not empty
  std::vector<int64_t> UniqueRowIDFields;      // "uniqueRowIdFields", when not empty

  // Writes the object; `floats` is the notation of floating-point members (kJSON in the frame
  // JSON document, kJSONExp1 in the Arrow metadata). On error the writer is left as it was.
  base::Error WriteJSON(json::Writer& w, json::FloatFormat floats = json::FloatFormat::kJSON) const;
  base::Result<std::string> MarshalJSON(json::Escape escape = json::Escape::kHTML,
                                        json::FloatFormat floats = json::FloatFormat::kJSON) const;
  // Reads an object into this record (null leaves it unchanged). False on failure (the reader
  // holds the error); the record may then be partly filled.
  bool ReadJSON(json::Reader& r);
  base::Error UnmarshalJSON(std::string_view data);
};

}  // namespace orvane::data
