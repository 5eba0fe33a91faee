/*
 * Renders a frame as two summary lines followed by a text table, with limits on the columns and
 * rows drawn. StringTable settles the limits first, builds the header, then turns each row copy
 * into cell texts and hands everything to AsciiTable. A cell's text is found by trying the element
 * types in turn until one matches the type held in the any value. When a limit applies, the last
 * column or row drawn is a placeholder that counts towards the limit.
 */
#include "data/string_table.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/strings.h"
#include "base/time.h"
#include "data/frame.h"
#include "data/internal/ascii_table.h"
#include "json/raw_message.h"
#include "json/writer.h"

namespace orvane::data {
namespace {

template <class T>
void AppendFloating(std::string& out, T v) {
  // Non-finite values are spelled here and never reach the JSON number writers, as JSON has no
  // form for them.
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else if constexpr (std::is_same_v<T, float>) {
    json::AppendFloat(out, v, json::FloatFormat::kGeneral);
  } else {
    json::AppendDouble(out, v, json::FloatFormat::kGeneral);
  }
}

// The overload is chosen by the element type. to_string promotes small integers to int, so an
// int8_t of 65 prints as "65" and not as a character.
void AppendPlain(std::string& out, const int8_t& v) { out += std::to_string(v); }
void AppendPlain(std::string& out, const int16_t& v) { out += std::to_string(v); }
void AppendPlain(std::string& out, const int32_t& v) { out += std::to_string(v); }
void AppendPlain(std::string& out, const int64_t& v) { json::AppendInt(out, v); }
void AppendPlain(std::string& out, const uint8_t& v) { out += std::to_string(v); }
void AppendPlain(std::string& out, const uint16_t& v) { out += std::to_string(v); }
void AppendPlain(std::string& out, const uint32_t& v) { out += std::to_string(v); }
void AppendPlain(std::string& out, const uint64_t& v) { json::AppendUint(out, v); }
void AppendPlain(std::string& out, const float& v) { AppendFloating(out, v); }
void AppendPlain(std::string& out, const double& v) { AppendFloating(out, v); }
void AppendPlain(std::string& out, const std::string& v) { out += v; }
void AppendPlain(std::string& out, const bool& v) { out += v ? "true" : "false"; }
void AppendPlain(std::string& out, const base::Time& v) { out += v.String(); }
void AppendPlain(std::string& out, const json::RawMessage& v) { out += v.bytes; }
void AppendPlain(std::string& out, const EnumItemIndex& v) { out += std::to_string(static_cast<uint16_t>(v)); }

// The text of one value of a RowCopy: an element of the field's type, plain or nullable.
template <int kType>
bool AppendIfType(std::string& out, const base::Any& v) {
  using E = ElementOf<kType>;
  // Get gives null when the value holds another type; nothing has been appended by then, so the
  // caller can try the next one.
  const E* p = v.Get<E>();
  if (p == nullptr) return false;
  if constexpr (ElementTraits<E>::kNullable) {
    if (!p->has_value()) {
      out += "null";
    } else {
      AppendPlain(out, **p);
    }
  } else {
    AppendPlain(out, *p);
  }
  return true;
}

// Adding 1 maps the sequence 0..29 to the type numbers 1..30. The fold over || stops at the first
// match, so one value is appended at most once.
template <int... kTypes>
bool AppendAnyOf(std::string& out, const base::Any& v, std::integer_sequence<int, kTypes...>) {
  return (AppendIfType<kTypes + 1>(out, v) || ...);
}

std::string CellText(const base::Any& v) {
  std::string out;
  if (!v.has_value()) return "null";
  // The count has to cover the highest type number: a type beyond 30 would not be tried and would
  // show as its name in angle brackets.
  if (!AppendAnyOf(out, v, std::make_integer_sequence<int, 30>{})) {
    // Not reachable for rows of well-formed fields; show the type rather than nothing.
    out.assign(1, '<').append(v.TypeName()).push_back('>');
  }
  return out;
}

}  // namespace

base::Result<std::string> StringTable(const Frame& frame, int max_fields, int max_rows) {
  // With a limit of 1 the placeholder would be the only column and no field would show.
  if (max_fields == 1) {
    return base::Errorf("maxFields must be less than 0 (unlimited) or greather than 2, got %d", max_fields);
  }
  ORVANE_ASSIGN_OR_RETURN(const int64_t rows, frame.RowLen());

  const int64_t field_count = static_cast<int64_t>(frame.Fields.size());
  // The limit applies only when fields are really left out: 5 fields with a limit of 5 are all
  // drawn. Zero and negative values mean no limit.
  const bool limit_fields = max_fields >= 2 && max_fields < field_count;
  // Columns drawn, the last of which stands for the fields left out when the limit applies.
  const int64_t columns = limit_fields ? max_fields : field_count;
  // With 10 rows and a limit of 3, two rows and one line of "..." are drawn. A negative value
  // draws all rows, and 0 draws the header alone.
  const bool limit_rows = max_rows >= 1 && max_rows < rows;

  std::string out = "Name: " + frame.Name + "\n";
  base::StrAppendFormat(out, "Dimensions: %lld Fields by %lld Rows\n", static_cast<long long>(field_count),
                        static_cast<long long>(rows));

  internal::AsciiTable table;
  std::vector<std::string> header;
  header.reserve(static_cast<size_t>(columns));
  for (int64_t i = 0; i < columns; ++i) {
    if (limit_fields && i == columns - 1) {
      // For 5 fields and a limit of 3, two fields are drawn and the placeholder reads 5 - (3 - 1)
      // = 3.
      header.push_back(base::StrFormat("...+%lld field...", static_cast<long long>(field_count - (max_fields - 1))));
      break;
    }
    const Field& f = *frame.Fields[static_cast<size_t>(i)];
    // The line feeds make a header cell three lines tall. Absent labels and an empty map look the
    // same here.
    header.push_back("Name: " + f.Name + "\nLabels: " + (f.Labels ? f.Labels->String() : std::string()) +
                     "\nType: " + f.Type().String());
  }
  table.SetHeader(std::move(header));

  if (max_rows != 0) {
    for (int64_t r = 0; r < rows; ++r) {
      if (limit_rows && r == max_rows - 1) {
        // One "..." per column keeps the cell count equal to the header's, which Render insists
        // on.
        table.Append(std::vector<std::string>(static_cast<size_t>(columns), "..."));
        break;
      }
      const std::vector<base::Any> values = frame.RowCopy(r);
      std::vector<std::string> line;
      line.reserve(static_cast<size_t>(columns));
      for (int64_t i = 0; i < columns; ++i) {
        if (limit_fields && i == columns - 1) {
          line.emplace_back("...");
        } else {
          line.push_back(CellText(values[static_cast<size_t>(i)]));
        }
      }
      table.Append(std::move(line));
    }
  }

  // Render appends, so the summary lines stay in front. A frame without fields has an empty header
  // and gets those lines only.
  ORVANE_RETURN_IF_ERROR(table.Render(out));
  return out;
}

}  // namespace orvane::data
