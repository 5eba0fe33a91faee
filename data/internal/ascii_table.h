// AsciiTable: the kit's small text-table renderer, used by the frame string table (a diagnostic
// aid for printing frames in logs and comparisons).
//
// Draws a header row and data rows with ASCII borders: "+" at corners and junctions, "-" for
// horizontal lines, "|" for vertical lines, one blank of padding on each side of a cell, a line
// above the header, below the header and below the last row, and no lines between data rows. Cells
// are left-aligned and written as given (no change of case, no wrapping); a cell holding line
// feeds is drawn over several lines. Column widths are those of the widest line in each column,
// counted in display columns of UTF-8 text (combining marks take none, East Asian wide and
// full-width characters two, any other character or invalid byte one).
//
//   AsciiTable t;
//   t.SetHeader({"Name", "Value"});
//   t.Append({"a", "1"});
//   std::string out;
//   t.Render(out);
//   // +------+-------+
//   // | Name | Value |
//   // +------+-------+
//   // | a    | 1     |
//   // +------+-------+
//
// Not thread-safe; one table belongs to one task.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace orvane::data::internal {

class AsciiTable {
 public:
  void SetHeader(std::vector<std::string> cells) { header_ = std::move(cells); }
  void Append(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  size_t row_count() const { return rows_.size(); }

  // Appends the drawing to `out`. A table without header cells draws nothing. A data row whose
  // number of cells differs from the header's fails with "table row %d has %d cells but the
  // header has %d" (rows counted from 0) and draws nothing.
  base::Error Render(std::string& out) const;

 private:
  std::vector<std::string> header_;
  std::vector<std::vector<std::string>> rows_;
};

// The number of display columns that the UTF-8 text `s` takes (see above).
size_t DisplayWidth(std::string_view s);

}  // namespace orvane::data::internal
