/*
 * Compares whole drawings with literal text, so a change in padding, borders or line splitting
 * shows up as a differing string. Width counting is checked on its own first and then through a
 * table, where a wrong count would shift the right-hand bars. The error path is checked for its
 * message and for leaving the caller's text alone.
 */
#include "data/internal/ascii_table.h"

#include <gtest/gtest.h>

namespace orvane::data::internal {
namespace {

// A set error converts to true, so EXPECT_FALSE here means that rendering succeeded.
std::string Draw(const AsciiTable& t) {
  std::string out;
  EXPECT_FALSE(t.Render(out));
  return out;
}

TEST(AsciiTable, DrawsHeaderRowsAndBordersLeftAligned) {
  AsciiTable t;
  t.SetHeader({"Name", "Value"});
  t.Append({"alpha", "1"});
  t.Append({"b", "12345678"});
  // The second column is 8 wide because of "12345678", hence 10 dashes in its border.
  EXPECT_EQ(Draw(t),
            "+-------+----------+\n"
            "| Name  | Value    |\n"
            "+-------+----------+\n"
            "| alpha | 1        |\n"
            "| b     | 12345678 |\n"
            "+-------+----------+\n");
}

TEST(AsciiTable, MultiLineCellsSpanSeveralLines) {
  AsciiTable t;
  t.SetHeader({"Name: a\nType: []int8", "x"});
  // The final line feed adds an empty third line, which makes the whole row three lines tall.
  t.Append({"1", "two\nlines\n"});
  EXPECT_EQ(Draw(t),
            "+--------------+-------+\n"
            "| Name: a      | x     |\n"
            "| Type: []int8 |       |\n"
            "+--------------+-------+\n"
            "| 1            | two   |\n"
            "|              | lines |\n"
            "|              |       |\n"
            "+--------------+-------+\n");
}

TEST(AsciiTable, HeaderOnlyAndEmptyCells) {
  AsciiTable t;
  // An empty column has width 0 and keeps just its two padding blanks.
  t.SetHeader({"a", ""});
  EXPECT_EQ(Draw(t),
            "+---+--+\n"
            "| a |  |\n"
            "+---+--+\n");
  AsciiTable none;
  EXPECT_EQ(Draw(none), "");
}

TEST(AsciiTable, WidthsCountDisplayColumnsOfUtf8) {
  EXPECT_EQ(DisplayWidth("abc"), 3u);
  EXPECT_EQ(DisplayWidth("h\xC3\xA9llo"), 5u);              // é is one column
  EXPECT_EQ(DisplayWidth("e\xCC\x81"), 1u);                 // e + combining acute
  EXPECT_EQ(DisplayWidth("\xE6\x97\xA5\xE6\x9C\xAC"), 4u);  // two wide ideographs
  EXPECT_EQ(DisplayWidth("\xFF\xC3"), 2u);                  // invalid bytes: one column each
  EXPECT_EQ(DisplayWidth("\xF0\x9F\x98\x80"), 2u);          // emoji

  AsciiTable t;
  // This header takes 5 bytes but 3 columns, so it gets one blank more than "abcd".
  t.SetHeader({"\xC3\xA9t\xC3\xA9"});
  t.Append({"abcd"});
  EXPECT_EQ(Draw(t),
            "+------+\n"
            "| \xC3\xA9t\xC3\xA9  |\n"
            "+------+\n"
            "| abcd |\n"
            "+------+\n");
}

TEST(AsciiTable, RowWithWrongCellCountFailsAndDrawsNothing) {
  AsciiTable t;
  t.SetHeader({"a", "b"});
  t.Append({"1", "2"});
  // The bad row follows a good one, which shows that checking ends before drawing begins.
  t.Append({"1"});
  std::string out = "keep";
  base::Error err = t.Render(out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "table row 1 has 1 cells but the header has 2");
  EXPECT_EQ(out, "keep");
}

}  // namespace
}  // namespace orvane::data::internal
