/*
 * Compares whole expected tables with what StringTable returns, so borders, padding and column
 * widths are checked together with the cell texts. Successful calls go through a helper that
 * unwraps the result, while failing ones call StringTable directly and look at the error message.
 * The limit tests draw on a generated grid whose cells hold their own row number, which makes a
 * left-out row easy to spot.
 */
#include "data/string_table.h"

#include <gtest/gtest.h>

#include <limits>

#include "data/frame.h"

namespace orvane::data {
namespace {

// Unwraps a successful table. A failed call is recorded with its message and gives an empty
// string, so no value is read that is not there. The check is EXPECT because gtest's ASSERT macros
// only work in functions that return void.
std::string Table(const Frame& f, int max_fields, int max_rows) {
  auto r = StringTable(f, max_fields, max_rows);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : "";
}

TEST(StringTable, DrawsSummaryHeaderAndRows) {
  const base::Time t0 = base::Time::Date(2024, 3, 5, 7, 8, 9, 500000000, base::Location::UTC());
  // Labels are given with job before host, yet the header lists host first, so the text does not
  // follow the order they are written in. The field without labels keeps a bare "Labels:" line.
  auto frame = NewFrame(
      "cpu", NewField("time", std::nullopt, std::vector<base::Time>{t0, t0.Add(std::chrono::seconds(1))}),
      NewField("value", Labels{{"job", "api"}, {"host", "a"}}, std::vector<std::optional<double>>{0.5, std::nullopt}));
  // A column is as wide as its longest line plus a space on either side. The timestamp has 31
  // characters, giving 33 dashes, and "Labels: host=a, job=api" has 23, giving 25.
  EXPECT_EQ(Table(*frame, -1, -1),
            "Name: cpu\n"
            "Dimensions: 2 Fields by 2 Rows\n"
            "+---------------------------------+-------------------------+\n"
            "| Name: time                      | Name: value             |\n"
            "| Labels:                         | Labels: host=a, job=api |\n"
            "| Type: []time.Time               | Type: []*float64        |\n"
            "+---------------------------------+-------------------------+\n"
            "| 2024-03-05 07:08:09.5 +0000 UTC | 0.5                     |\n"
            "| 2024-03-05 07:08:10.5 +0000 UTC | null                    |\n"
            "+---------------------------------+-------------------------+\n");
}

TEST(StringTable, WritesEachElementTypeInItsTextForm) {
  constexpr float kF32NaN = std::numeric_limits<float>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Values sit at the edges of their types: UINT64_MAX would turn negative in a signed integer,
  // and 0.1f would print as 0.10000000149011612 if widened to double. The string and JSON columns
  // hold both a null and an empty value, which must stay apart as "null" and a blank cell.
  auto frame = NewFrame("", NewField("i8", std::nullopt, std::vector<int8_t>{-5, 127, 0}),
                        NewField("u64", std::nullopt, std::vector<uint64_t>{UINT64_MAX, 0, 1}),
                        NewField("f32", std::nullopt, std::vector<float>{0.1f, kF32NaN, 1e6f}),
                        NewField("f64", std::nullopt, std::vector<std::optional<double>>{kInf, -kInf, 1e-5}),
                        NewField("s", std::nullopt, std::vector<std::optional<std::string>>{"a b", std::nullopt, ""}),
                        NewField("b", std::nullopt, std::vector<bool>{true, false, true}),
                        NewField("j", std::nullopt,
                                 std::vector<std::optional<json::RawMessage>>{json::RawMessage{R"({"a":[1]})"},
                                                                              std::nullopt, json::RawMessage{}}),
                        NewField("e", std::nullopt,
                                 std::vector<EnumItemIndex>{EnumItemIndex{3}, EnumItemIndex{0}, EnumItemIndex{65535}}));
  // The long lines are split over adjacent literals, which the language joins, so a table line
  // ends only at its newline. The 20 digits of the largest uint64 set the width of their column;
  // the header sets the others.
  EXPECT_EQ(Table(*frame, 0, -1),
            "Name: \n"
            "Dimensions: 8 Fields by 3 Rows\n"
            "+--------------+----------------------+-----------------+------------------+-----------------+------------"
            "--+--------------------------+--------------+\n"
            "| Name: i8     | Name: u64            | Name: f32       | Name: f64        | Name: s         | Name: b    "
            "  | Name: j                  | Name: e      |\n"
            "| Labels:      | Labels:              | Labels:         | Labels:          | Labels:         | Labels:    "
            "  | Labels:                  | Labels:      |\n"
            "| Type: []int8 | Type: []uint64       | Type: []float32 | Type: []*float64 | Type: []*string | Type: "
            "[]bool | Type: []*json.RawMessage | Type: []enum |\n"
            "+--------------+----------------------+-----------------+------------------+-----------------+------------"
            "--+--------------------------+--------------+\n"
            "| -5           | 18446744073709551615 | 0.1             | +Inf             | a b             | true       "
            "  | {\"a\":[1]}                | 3            |\n"
            "| 127          | 0                    | NaN             | -Inf             | null            | false      "
            "  | null                     | 0            |\n"
            "| 0            | 1                    | 1e+06           | 1e-05            |                 | true       "
            "  |                          | 65535        |\n"
            "+--------------+----------------------+-----------------+------------------+-----------------+------------"
            "--+--------------------------+--------------+\n");
}

// Five int64 fields "a".."e" of `rows` rows; row r holds r in every field.
std::shared_ptr<Frame> Grid(int64_t rows) {
  auto frame = std::make_shared<Frame>("grid");
  for (const char* name : {"a", "b", "c", "d", "e"}) {
    std::vector<int64_t> values;
    for (int64_t r = 0; r < rows; ++r) values.push_back(r);
    // The five fields are created separately, so a test can lengthen or remove one and leave the
    // others as they are.
    frame->Fields.push_back(NewField(name, std::nullopt, values));
  }
  return frame;
}

TEST(StringTable, LimitsStandInForLeftOutFieldsAndRows) {
  EXPECT_EQ(Table(*Grid(10), 3, 4),
            "Name: grid\n"
            "Dimensions: 5 Fields by 10 Rows\n"
            "+---------------+---------------+----------------+\n"
            "| Name: a       | Name: b       | ...+3 field... |\n"
            "| Labels:       | Labels:       |                |\n"
            "| Type: []int64 | Type: []int64 |                |\n"
            "+---------------+---------------+----------------+\n"
            "| 0             | 0             | ...            |\n"
            "| 1             | 1             | ...            |\n"
            "| 2             | 2             | ...            |\n"
            "| ...           | ...           | ...            |\n"
            "+---------------+---------------+----------------+\n");
  // The smallest limits: one field beside the stand-in, and only the line of ellipses.
  EXPECT_EQ(Table(*Grid(10), 2, 1),
            "Name: grid\n"
            "Dimensions: 5 Fields by 10 Rows\n"
            "+---------------+----------------+\n"
            "| Name: a       | ...+4 field... |\n"
            "| Labels:       |                |\n"
            "| Type: []int64 |                |\n"
            "+---------------+----------------+\n"
            "| ...           | ...            |\n"
            "+---------------+----------------+\n");
  // No data rows: the header only.
  EXPECT_EQ(Table(*Grid(10), 2, 0),
            "Name: grid\n"
            "Dimensions: 5 Fields by 10 Rows\n"
            "+---------------+----------------+\n"
            "| Name: a       | ...+4 field... |\n"
            "| Labels:       |                |\n"
            "| Type: []int64 |                |\n"
            "+---------------+----------------+\n");
}

TEST(StringTable, LimitsAtOrAboveTheSizeShowEverything) {
  const auto frame = Grid(10);
  const std::string all = Table(*frame, -1, -1);
  // No name or value in the grid contains dots, so finding none means that nothing was left out.
  EXPECT_EQ(all.find("..."), std::string::npos);
  EXPECT_NE(all.find("| 9             | 9             | 9             | 9             | 9             |\n"),
            std::string::npos);
  for (int max_fields : {0, -3, 5, 6}) {
    // Zero is not among these limits because, unlike for fields, it means no rows at all.
    for (int max_rows : {-1, -7, 10, 11}) {
      EXPECT_EQ(Table(*frame, max_fields, max_rows), all) << max_fields << " " << max_rows;
    }
  }
  // A row limit just below the count keeps rows 0 to 8 and draws the ellipses instead of row 9.
  const std::string nine = Table(*frame, -1, 10 - 1);
  // The limit of 9 includes the line of ellipses, so eight data rows remain, 0 to 7, and rows 8
  // and 9 are both left out. The bar and space around the digit tie the search to a whole cell.
  EXPECT_NE(nine.find("| 7 "), std::string::npos);
  EXPECT_EQ(nine.find("| 8 "), std::string::npos);
  EXPECT_NE(nine.find("| ...           | ...           |"), std::string::npos);
}

TEST(StringTable, FailsWithoutTextOnBadLimitsAndMalformedFrames) {
  auto r = StringTable(*Grid(2), 1, -1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "maxFields must be less than 0 (unlimited) or greather than 2, got 1");

  auto ragged = Grid(2);
  // Field 3 grows to 3 values while the others keep 2; the error compares it with field 0.
  ragged->Fields[3]->Append(int64_t{5});
  r = StringTable(*ragged, -1, -1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "frame has different field lengths, field 0 is len 2 but field 3 is len 3");

  auto holey = Grid(2);
  // Resetting the pointer leaves an empty slot in the list instead of shortening it, so the error
  // can name index 1.
  holey->Fields[1].reset();
  r = StringTable(*holey, -1, -1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "frame's field at index 1 is nil");
}

TEST(StringTable, FrameWithoutFieldsHasOnlyTheSummary) {
  // Without columns no border line is drawn either, and the row count is reported as 0.
  Frame empty("nothing");
  EXPECT_EQ(Table(empty, -1, -1), "Name: nothing\nDimensions: 0 Fields by 0 Rows\n");
}

}  // namespace
}  // namespace orvane::data
