// StringTable: a frame as human-readable text, for people who write data sources (printing frames
// in logs, comparing them in tests). Nothing in the request path calls it.
//
//   auto text = StringTable(*frame, -1, -1);   // or frame->StringTable(-1, -1)
//   // Name: cpu
//   // Dimensions: 2 Fields by 1 Rows
//   // +---------------------------------+------------------+
//   // | Name: time                      | Name: value      |
//   // | Labels:                         | Labels: host=a   |
//   // | Type: []time.Time               | Type: []*float64 |
//   // +---------------------------------+------------------+
//   // | 2024-03-05 07:08:09.5 +0000 UTC | null             |
//   // +---------------------------------+------------------+
//
// Pure: reads the frame only; safe on a frame that no task changes meanwhile.
#pragma once

#include <string>

#include "base/result.h"

namespace orvane::data {

class Frame;

// Two summary lines ("Name: %v", "Dimensions: %v Fields by %v Rows") and a table with one column
// per field (header: name, labels and type) and one line group per row.
//
// `max_fields`: 0 or negative shows all fields; 1 fails with "maxFields must be less than 0
// (unlimited) or greather than 2, got 1"; 2 or more below the number of fields shows that many
// columns, the last standing for the fields left out ("...+N field...", "..." in every row).
// `max_rows`: negative shows all rows, 0 none (the header is still drawn); 1 or more below the
// row count shows that many lines, the last a line of "..." cells.
//
// Cells: "null" for null values, raw JSON as its bytes, instants as base::Time::String(), floats
// in the general shortest form (single precision for 32-bit fields; NaN, +Inf, -Inf), integers and
// enum indexes in decimal, texts as they are, booleans as true and false. A frame that is not
// well formed fails with its RowLen error.
base::Result<std::string> StringTable(const Frame& frame, int max_fields, int max_rows);

}  // namespace orvane::data
