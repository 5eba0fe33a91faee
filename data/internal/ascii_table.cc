#include "data/internal/ascii_table.h"

#include <algorithm>
#include <cstdint>

#include "base/strings.h"

namespace orvane::data::internal {
namespace {

// Both ends of a range are inclusive, and the ranges must be ascending and disjoint for the early
// exit to hold: 0x0400 passes 0x0300-0x036F, lies below 0x0483 and is rejected at the second
// entry.
bool InRanges(uint32_t c, const uint32_t (*ranges)[2], size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (c < ranges[i][0]) return false;  // sorted ascending
    if (c <= ranges[i][1]) return true;
  }
  return false;
}

// Characters drawn over no column: combining marks, zero-width spaces and joiners, variation
// selectors.
constexpr uint32_t kZeroWidth[][2] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD},   {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F},   {0x20D0, 0x20FF}, {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};

// East Asian wide and full-width characters, and the common emoji blocks: two columns.
constexpr uint32_t kWide[][2] = {
    {0x1100, 0x115F}, {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
    {0xA000, 0xA4CF}, {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},
    {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Decodes one UTF-8 character at s[i]; gives its length, 0 for an invalid sequence.
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t& cp) {
  const size_t len = base::Utf8SequenceLength(s.substr(i));
  const auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k])); };
  static constexpr uint32_t kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  if (len == 0) return 0;
  cp = b(0) & kLeadBits[len];
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (b(k) & 0x3F);
  return len;
}

// Splits a cell into its lines (a cell without line feeds is one line).
std::vector<std::string_view> Lines(std::string_view cell) {
  // The views point into the cell's text, which must outlive them. A trailing line feed yields a
  // last empty line.
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    const size_t nl = cell.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(cell.substr(start));
      return lines;
    }
    lines.push_back(cell.substr(start, nl - start));
    start = nl + 1;
  }
}

void Border(std::string& out, const std::vector<size_t>& widths) {
  out.push_back('+');
  for (size_t w : widths) {
    // The extra two cover the blank on each side of the cell.
    out.append(w + 2, '-');
    out.push_back('+');
  }
  out.push_back('\n');
}

void Row(std::string& out, const std::vector<std::string>& cells, const std::vector<size_t>& widths) {
  std::vector<std::vector<std::string_view>> lines;
  lines.reserve(cells.size());
  size_t height = 1;
  for (const std::string& c : cells) {
    lines.push_back(Lines(c));
    height = std::max(height, lines.back().size());
  }
  for (size_t l = 0; l < height; ++l) {
    out.push_back('|');
    for (size_t col = 0; col < cells.size(); ++col) {
      // A cell with fewer lines than the tallest one in its row is continued with blanks, so the
      // bars stay aligned.
      const std::string_view text = l < lines[col].size() ? lines[col][l] : std::string_view();
      out.push_back(' ');
      out.append(text);
      // widths[col] must be at least the width of the text, or the unsigned subtraction wraps. For
      // width 5 and "b" this appends 5 - 1 + 1 = 5 blanks, the last being the right padding.
      out.append(widths[col] - DisplayWidth(text) + 1, ' ');
      out.push_back('|');
    }
    out.push_back('\n');
  }
}

}  // namespace

size_t DisplayWidth(std::string_view s) {
  size_t width = 0;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    const size_t len = DecodeUtf8(s, i, cp);
    if (len == 0) {  // an invalid byte takes one column, like the replacement character
      ++width;
      ++i;
      continue;
    }
    i += len;
    // The bounds spare most text the table search: no zero-width range starts below 0x80 and no
    // wide one below 0x1100.
    if (cp >= 0x80 && InRanges(cp, kZeroWidth, std::size(kZeroWidth))) continue;
    width += (cp >= 0x1100 && InRanges(cp, kWide, std::size(kWide))) ? 2 : 1;
  }
  return width;
}

base::Error AsciiTable::Render(std::string& out) const {
  if (header_.empty()) return nullptr;
  for (size_t r = 0; r < rows_.size(); ++r) {
    if (rows_[r].size() != header_.size()) {
      return base::Errorf("table row %zu has %zu cells but the header has %zu", r, rows_[r].size(), header_.size());
    }
  }
  std::vector<size_t> widths(header_.size(), 0);
  auto measure = [&widths](const std::vector<std::string>& cells) {
    for (size_t col = 0; col < cells.size(); ++col) {
      for (std::string_view line : Lines(cells[col])) {
        widths[col] = std::max(widths[col], DisplayWidth(line));
      }
    }
  };
  measure(header_);
  for (const auto& row : rows_) measure(row);

  Border(out, widths);
  Row(out, header_, widths);
  Border(out, widths);
  for (const auto& row : rows_) Row(out, row, widths);
  // Without data rows the border under the header already closes the table.
  if (!rows_.empty()) Border(out, widths);
  return nullptr;
}

}  // namespace orvane::data::internal
