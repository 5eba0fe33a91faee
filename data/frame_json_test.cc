// The frame JSON document: what is written for each kind of column and frame, byte-exact round
// trips over all 30 field types, the lenient first column, the typed readers and their errors,
// and malformed input.
#include "data/frame_json.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "base/time.h"
#include "json/any.h"
#include "json/reader.h"
#include "json/writer.h"

namespace orvane::data {
namespace {

using base::Time;
using json::RawMessage;
constexpr double kInf = std::numeric_limits<double>::infinity();
// A NaN compares unequal to itself, so the tests check values read back from it with std::isnan
// rather than EXPECT_EQ.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Writing must succeed here. On failure the expectation reports the writer's error and an empty
// string is returned, so a caller's comparison with a real document fails as well, without
// dereferencing an errored result.
std::string Doc(const Frame& f, FrameInclude include = IncludeAll) {
  base::Result<std::string> r = FrameToJSON(f, include);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : std::string();
}

// Reads `doc` into a fresh frame, expecting success.
std::shared_ptr<Frame> Read(std::string_view doc) {
  auto f = std::make_shared<Frame>();
  base::Error err = UnmarshalJSON(*f, doc);
  EXPECT_FALSE(err) << err.Message() << "\n" << doc;
  // The frame is returned even when the expectation above has failed, and it may then be partly
  // filled. Callers therefore assert the field count before they index into Fields.
  return f;
}

// The error of reading `doc` into a fresh frame.
std::string ReadError(std::string_view doc) {
  Frame f;
  base::Error err = UnmarshalJSON(f, doc);
  EXPECT_TRUE(err) << doc;
  return err.Message();
}

// Builds an instant from a whole millisecond count plus a nanosecond rest, the same split the
// document uses: UTCMillis(1, 500) is written as 1 in "values" and 500 in "nanos".
Time UTCMillis(int64_t ms, int64_t extra_ns = 0) { return Time::UnixMilli(ms).Add(base::Duration(extra_ns)).UTC(); }

// --- Writing ----------------------------------------------------------------------------------

TEST(FrameToJSON, FrameWithoutFields) {
  Frame f("A");
  // "fields" and "values" are written as empty arrays, not left out, while the empty reference id,
  // the absent meta and the side tables leave no member behind.
  EXPECT_EQ(Doc(f), R"({"schema":{"name":"A","fields":[]},"data":{"values":[]}})");
  EXPECT_EQ(Doc(f, IncludeSchemaOnly), R"({"schema":{"name":"A","fields":[]}})");
  EXPECT_EQ(Doc(f, IncludeDataOnly), R"({"data":{"values":[]}})");
  // FrameInclude has int as its fixed underlying type, so casting a number that names no
  // enumerator is well defined, and the writer has to cope with such values.
  EXPECT_EQ(Doc(f, static_cast<FrameInclude>(0)), "{}");
  EXPECT_EQ(Doc(f, static_cast<FrameInclude>(7)), "{}");
}

// The columns are empty because the schema depends on names, types, labels and configuration, not
// on rows. Between them the fields cover the "type" words number, string, time, other, enum and
// boolean.
TEST(FrameToJSON, SchemaMembers) {
  // Unset labels and empty labels are different states: std::nullopt writes no "labels" member,
  // while Labels{} writes "labels":{}. An empty field name is left out in the same way as an unset
  // label set.
  auto f = NewFrame("n<&>", NewField("a", std::nullopt, std::vector<std::optional<int8_t>>{}),
                    NewField("", Labels{}, std::vector<std::string>{}),
                    NewField("c", Labels{{"k<", "v&>"}}, std::vector<Time>{}),
                    NewField("d", std::nullopt, std::vector<std::optional<RawMessage>>{}),
                    NewField("e", std::nullopt, std::vector<EnumItemIndex>{}),
                    NewField("f", std::nullopt, std::vector<std::optional<bool>>{}));
  f->RefID = "A<";
  // Nothing else here touches Meta, so this call is what brings the "meta" member into being.
  // "typeVersion" then appears as [0,0] although it was not set.
  f->AppendNotices(Notice{NoticeSeverityInfo, "<b>"});
  auto cfg = std::make_shared<FieldConfig>();
  cfg->DisplayName = "x<y";
  f->Fields[4]->SetConfig(cfg);
  EXPECT_EQ(Doc(*f, IncludeSchemaOnly),
            R"({"schema":{"name":"n<&>","refId":"A<","meta":{"typeVersion":[0,0],"notices":[{"severity":"info",)"
            R"("text":"\u003cb\u003e"}]},"fields":[)"
            R"({"name":"a","type":"number","typeInfo":{"frame":"int8","nullable":true}},)"
            R"({"type":"string","typeInfo":{"frame":"string"},"labels":{}},)"
            R"({"name":"c","type":"time","typeInfo":{"frame":"time.Time"},"labels":{"k<":"v&>"}},)"
            R"({"name":"d","type":"other","typeInfo":{"frame":"json.RawMessage","nullable":true}},)"
            R"({"name":"e","type":"enum","typeInfo":{"frame":"enum"},"config":{"displayName":"x\u003cy"}},)"
            R"({"name":"f","type":"boolean","typeInfo":{"frame":"bool","nullable":true}}]}})");
}

TEST(FrameToJSON, FloatsWithEntities) {
  // The first column puts a real null beside NaN and +Inf: all three are written as null, and the
  // "entities" rows 2 and 3 tell the non-finite ones apart, so row 1 stays a null. The float
  // column shows that digits are the shortest for 32 bits (0.1f gives 0.1), and the last column
  // covers exponents and the sign of zero.
  auto f = NewFrame(
      "", NewField("", std::nullopt, std::vector<std::optional<double>>{1.5, std::nullopt, kNaN, kInf}),
      NewField("", std::nullopt, std::vector<float>{-std::numeric_limits<float>::infinity(), 0.1f, 1e-7f, 3e38f}),
      NewField("", std::nullopt, std::vector<double>{1e21, 1e-7, 123456789, -0.0}));
  const std::string doc = Doc(*f, IncludeDataOnly);
  EXPECT_EQ(doc, R"({"data":{"values":[[1.5,null,null,null],[null,0.1,1e-07,3e+38],[1e+21,1e-07,123456789,-0]],)"
                 R"("entities":[{"NaN":[2],"Inf":[3]},{"NegInf":[0]},null]}})");

  Frame back;
  // A data-only document carries no types, so the target must already hold fields of the right
  // types in the right order. Length 0 is enough, because reading replaces the columns.
  back.Fields.push_back(NewFieldFromFieldType(FieldTypeNullableFloat64, 0));
  back.Fields.push_back(NewFieldFromFieldType(FieldTypeFloat32, 0));
  back.Fields.push_back(NewFieldFromFieldType(FieldTypeFloat64, 0));
  ASSERT_FALSE(UnmarshalJSON(back, doc));
  auto v = back.Fields[0]->Values<std::optional<double>>();
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0], 1.5);
  EXPECT_FALSE(v[1].has_value());
  // Row 2 was null in "values" just like row 1. It has a value again because its "entities" entry
  // was applied after the column was read.
  ASSERT_TRUE(v[2].has_value());
  EXPECT_TRUE(std::isnan(*v[2]));
  EXPECT_EQ(v[3], kInf);
  EXPECT_EQ(back.Fields[1]->Values<float>()[0], -std::numeric_limits<float>::infinity());
  EXPECT_EQ(back.Fields[1]->Values<float>()[1], 0.1f);
  // EXPECT_EQ could not tell -0.0 from 0.0, as the two compare equal, so the sign bit is checked.
  EXPECT_TRUE(std::signbit(back.Fields[2]->Values<double>()[3]));
  EXPECT_EQ(Doc(back, IncludeDataOnly), doc);
}

TEST(FrameToJSON, InstantsWithNanos) {
  // Both instants are whole milliseconds, so the "nanos" table is left out altogether. A default
  // Time is the start of year 1 in UTC, which is -62135596800000 milliseconds.
  auto exact = NewFrame("", NewField("", std::nullopt, std::vector<Time>{UTCMillis(1), Time()}));
  EXPECT_EQ(Doc(*exact, IncludeDataOnly), R"({"data":{"values":[[1,-62135596800000]]}})");

  // One column with a sub-millisecond rest is enough to bring in "nanos", which then has an entry
  // per field: null for the integer column, and a full array for the instant columns, in which a
  // null row and a whole millisecond both count as 0.
  auto f = NewFrame("", NewField("", std::nullopt, std::vector<int64_t>{1, 2}),
                    NewField("", std::nullopt, std::vector<std::optional<Time>>{UTCMillis(1, 500), std::nullopt}),
                    NewField("", std::nullopt,
                             std::vector<Time>{Time::Unix(0, -500000).In(base::Location::Fixed(3600)), UTCMillis(7)}));
  const std::string doc = Doc(*f, IncludeDataOnly);
  // 1969-12-31T23:59:59.9995Z is millisecond -1 plus 500000 ns, whatever its zone.
  EXPECT_EQ(doc, R"({"data":{"values":[[1,2],[1,null],[-1,7]],"nanos":[null,[500,0],[500000,0]]}})");
}

// A floating-point column without rows has no non-finite value to record, so it must not cause an
// "entities" member.
TEST(FrameToJSON, EmptyColumnsWriteNoSideTables) {
  auto f = NewFrame("", NewField("", std::nullopt, std::vector<std::string>{}),
                    NewField("", std::nullopt, std::vector<double>{}));
  EXPECT_EQ(Doc(*f, IncludeDataOnly), R"({"data":{"values":[[],[]]}})");
}

TEST(FrameToJSON, TextsAndRawValues) {
  auto f = NewFrame(
      "",
      NewField("", std::nullopt,
               std::vector<std::optional<std::string>>{"<a&b>", std::nullopt, "q\"\\\n\x01", "\xe2\x80\xa8", "\xff"}),
      NewField("", std::nullopt,
               std::vector<RawMessage>{{""}, {R"({"a": [1, 2]})"}, {"nope"}, {" 12 "}, {"[1] tail"}}));
  EXPECT_EQ(Doc(*f, IncludeDataOnly),
            R"({"data":{"values":[["\u003ca\u0026b\u003e",null,"q\"\\\n\u0001","\u2028","\ufffd"],)"
            R"([null,{"a": [1, 2]},null,12,[1]]]}})");
}

TEST(FrameToJSON, IntegerExtremes) {
  // These 64-bit limits lie beyond the integers a double can hold exactly, so the expected digits
  // hold only if integers are written without passing through floating point.
  auto f = NewFrame(
      "", NewField("", std::nullopt, std::vector<int64_t>{INT64_MIN, INT64_MAX}),
      NewField("", std::nullopt, std::vector<uint64_t>{0, UINT64_MAX}),
      NewField("", std::nullopt, std::vector<std::optional<EnumItemIndex>>{EnumItemIndex{65535}, std::nullopt}),
      NewField("", std::nullopt, std::vector<std::optional<bool>>{false, true}));
  EXPECT_EQ(Doc(*f, IncludeDataOnly),
            R"({"data":{"values":[[-9223372036854775808,9223372036854775807],[0,18446744073709551615],)"
            R"([65535,null],[false,true]]}})");
}

// Every digit count and both sides of each boundary of the integer writer (its halves of eight
// digits, its fallback from 10^16 on), signed and not, narrow types included: as std::to_chars.
TEST(FrameToJSON, IntegersOfEveryLength) {
  std::vector<int64_t> values = {0, INT64_MIN, INT64_MAX};
  std::vector<uint64_t> unsigned_values = {UINT64_MAX};
  for (uint64_t p = 1; p <= 1000000000000000000u; p *= 10) {
    for (uint64_t v : {p - 1, p, p + 1, 2 * p - 1, 9 * p + p - 1}) {
      values.push_back(static_cast<int64_t>(v));
      values.push_back(-static_cast<int64_t>(v));
      unsigned_values.push_back(v);
    }
  }
  auto join = [](const auto& vs) {
    std::string out = "[";
    for (const auto& v : vs) {
      char buf[24];
      out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr).push_back(',');
    }
    out.back() = ']';
    return out;
  };
  auto doc = [&](const auto& vs) {
    return Doc(*NewFrame("", NewField("", std::nullopt, vs)), IncludeDataOnly) ==
           R"({"data":{"values":[)" + join(vs) + "]}}";
  };
  // Random values of every digit count, so every lane of the eight-digit split meets every digit.
  std::mt19937_64 rng(1618);
  for (int i = 0; i < 100000; ++i) {
    const uint64_t v = rng() >> (rng() % 64);
    values.push_back(static_cast<int64_t>(i % 2 == 0 ? v : 0 - v));
    unsigned_values.push_back(v);
  }
  EXPECT_TRUE(doc(values));
  EXPECT_TRUE(doc(unsigned_values));
  EXPECT_TRUE(doc(std::vector<int8_t>{-128, -100, -10, -9, -1, 0, 9, 10, 99, 100, 127}));
}

TEST(FrameToJSON, Failures) {
  auto ragged = NewFrame("", NewField("", std::nullopt, std::vector<double>{1, 2}),
                         NewField("", std::nullopt, std::vector<double>{1}));
  // The schema part does not look at column lengths, so the same ragged frame succeeds here and
  // fails below, once the data part is written too.
  EXPECT_TRUE(FrameToJSON(*ragged, IncludeSchemaOnly).ok());
  base::Result<std::string> r = FrameToJSON(*ragged, IncludeAll);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "frame has different field lengths, field 0 is len 2 but field 1 is len 1");

  Frame with_null;
  with_null.Fields.push_back(nullptr);
  // A null field has neither a type nor a column, so it fails in the schema part and in the data
  // part, with the same message.
  EXPECT_EQ(FrameToJSON(with_null, IncludeSchemaOnly).error().Message(), "frame's field at index 0 is nil");
  EXPECT_EQ(FrameToJSON(with_null, IncludeDataOnly).error().Message(), "frame's field at index 0 is nil");

  auto bad_meta = NewFrame("", NewField("", std::nullopt, std::vector<double>{1}));
  bad_meta->Meta = std::make_shared<FrameMeta>();
  QueryStat stat;
  // Only data columns have the "entities" table for non-finite numbers. In "meta" and "config"
  // there is no place to record one, so the write fails instead of losing the value as null.
  stat.Value = kNaN;
  bad_meta->Meta->Stats.push_back(stat);
  EXPECT_EQ(FrameToJSON(*bad_meta, IncludeAll).error().Message(), "unsupported value: NaN");

  auto bad_config = NewFrame("", NewField("", std::nullopt, std::vector<double>{1}));
  auto cfg = std::make_shared<FieldConfig>();
  cfg->Interval = -kInf;
  bad_config->Fields[0]->SetConfig(cfg);
  EXPECT_EQ(FrameToJSON(*bad_config, IncludeAll).error().Message(), "unsupported value: -Inf");

  // On error the buffer is left as it was.
  std::string out = "keep";
  // A base::Error converts to true when it holds an error, so this line expects the append to
  // fail, and the next one checks that the text already in the buffer survived.
  EXPECT_TRUE(AppendFrameJSON(out, *bad_config, IncludeAll));
  EXPECT_EQ(out, "keep");
}

// --- Round trips over all 30 types ------------------------------------------------------------

struct Column {
  const char* frame_type;  // "typeInfo"."frame"
  // The document has "nullable":true for nullable columns and no such member for the others, so
  // AllTypesDocument adds the member only when this is set.
  bool nullable;
  const char* type;    // "type"
  const char* values;  // the inner "values" array
};

// One column per field type, with each type's edge values and nulls; the float columns carry
// entities and the instant columns nanos.
constexpr Column kColumns[] = {
    {"int8", false, "number", "[-128,0,127]"},
    {"int8", true, "number", "[-1,null,5]"},
    {"int16", false, "number", "[-32768,1,32767]"},
    {"int16", true, "number", "[null,-2,3]"},
    {"int32", false, "number", "[-2147483648,2,2147483647]"},
    {"int32", true, "number", "[4,null,null]"},
    {"int64", false, "number", "[-9223372036854775808,3,9223372036854775807]"},
    {"int64", true, "number", "[null,9223372036854775807,-1]"},
    {"uint8", false, "number", "[0,1,255]"},
    {"uint8", true, "number", "[255,null,0]"},
    {"uint16", false, "number", "[0,1,65535]"},
    {"uint16", true, "number", "[null,65535,1]"},
    {"uint32", false, "number", "[0,1,4294967295]"},
    {"uint32", true, "number", "[4294967295,null,7]"},
    {"uint64", false, "number", "[0,1,18446744073709551615]"},
    {"uint64", true, "number", "[18446744073709551615,null,9]"},
    {"float32", false, "number", "[0.1,-3.4028235e+38,null]"},  // row 2: NaN
    {"float32", true, "number", "[1e-07,null,null]"},           // row 2: -Inf
    {"float64", false, "number", "[0.1,1e+21,5e-324]"},
    {"float64", true, "number", "[null,null,-1.7976931348623157e+308]"},  // row 1: +Inf
    {"string", false, "string", R"(["a","\u003c\u0026\u003e",""])"},
    {"string", true, "string", R"(["x",null,"\u2028é"])"},
    {"bool", false, "boolean", "[true,false,true]"},
    {"bool", true, "boolean", "[null,true,false]"},
    {"time.Time", false, "time", "[1,-1,1700000000000]"},
    {"time.Time", true, "time", "[null,5,-62135596800000]"},
    {"json.RawMessage", false, "other", R"([{"a":[1,{}]},[1,2],"s"])"},
    {"json.RawMessage", true, "other", "[null,1,true]"},
    {"enum", false, "enum", "[0,1,65535]"},
    {"enum", true, "enum", "[null,2,3]"},
};

// Builds the document in exactly the form the writer gives, since the round trip compares bytes:
// member order, absence of spaces, number format and escapes all matter. Schema and values grow
// side by side in one loop, so that both list the columns in the same order.
std::string AllTypesDocument() {
  std::string schema = R"({"schema":{"name":"all","refId":"A","meta":{"type":"table","typeVersion":[0,1],)"
                       R"("executedQueryString":"\u003cq\u003e"},"fields":[)";
  std::string values;
  // The position in kColumns is significant. It names the field ("f0", "f1", ...), it must be one
  // less than the numeric FieldType checked in the round trip, and the side tables appended at the
  // end refer to columns by it. Inserting or moving a row means adjusting all of these.
  for (size_t k = 0; k < std::size(kColumns); ++k) {
    const Column& c = kColumns[k];
    if (k != 0) {
      schema += ",";
      values += ",";
    }
    schema += R"({"name":"f)" + std::to_string(k) + R"(","type":")" + c.type + R"(","typeInfo":{"frame":")" +
              c.frame_type + "\"" + (c.nullable ? R"(,"nullable":true)" : "") + "}";
    // Columns 2, 3 and 5 carry the optional members: filled labels, empty labels and a
    // configuration. Column 4 has none, so that reading can be seen to keep unset labels apart
    // from empty ones. The label text is unescaped and the configuration text escaped, as the
    // writer does it.
    if (k == 2) schema += R"(,"labels":{"a":"<b>"})";
    if (k == 3) schema += R"(,"labels":{})";
    if (k == 5) schema += R"(,"config":{"displayName":"\u003cd\u003e","unit":"ms","decimals":2})";
    schema += "}";
    values += c.values;
  }
  // Both side tables have 30 entries, one per column. In "entities", entries 16, 17 and 19 fill
  // the null rows of the floating-point columns; in "nanos", entries 24 and 25 belong to the two
  // instant columns. An entry at the wrong position would be an error when read, because the
  // field's type is checked.
  return schema + "]},\"data\":{\"values\":[" + values +
         R"(],"entities":[null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,)"
         R"({"NaN":[2]},{"NegInf":[2]},null,{"Inf":[1]},null,null,null,null,null,null,null,null,null,null],)"
         R"("nanos":[null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,)"
         R"(null,null,null,null,null,null,[1,999999,0],[0,7,0],null,null,null,null]}})";
}

TEST(FrameJSONRoundTrip, AllTypesByteExact) {
  const std::string doc = AllTypesDocument();
  std::shared_ptr<Frame> f = Read(doc);
  ASSERT_EQ(f->Fields.size(), 30u);
  for (size_t k = 0; k < 30; ++k) {
    // The field types are numbered from 1 in table order, hence the + 1: column 0, int8, must have
    // type 1, and column 29, the nullable enum, type 30.
    EXPECT_EQ(f->Fields[k]->Type(), FieldType(static_cast<int>(k) + 1)) << k;
    EXPECT_EQ(f->Fields[k]->Len(), 3) << k;
  }
  // This one comparison covers all 30 columns and the schema at once. The checks that follow look
  // at the frame in memory, as a mistake shared by reader and writer could cancel out in the text.
  EXPECT_EQ(Doc(*f), doc);

  // Spot checks of what was read.
  EXPECT_EQ(f->Name, "all");
  EXPECT_EQ(f->RefID, "A");
  ASSERT_TRUE(f->Meta);
  EXPECT_EQ(f->Meta->ExecutedQueryString, "<q>");
  EXPECT_EQ(f->Fields[2]->Labels, (Labels{{"a", "<b>"}}));
  EXPECT_EQ(f->Fields[3]->Labels, Labels{});
  EXPECT_FALSE(f->Fields[4]->Labels.has_value());
  ASSERT_TRUE(f->Fields[5]->Config);
  EXPECT_EQ(f->Fields[5]->Config->DisplayName, "<d>");
  EXPECT_EQ(f->Fields[15]->Values<std::optional<uint64_t>>()[0], UINT64_MAX);
  EXPECT_TRUE(std::isnan(f->Fields[16]->Values<float>()[2]));
  EXPECT_EQ(f->Fields[19]->Values<std::optional<double>>()[1], kInf);
  EXPECT_EQ(f->Fields[21]->Values<std::optional<std::string>>()[2], "\u2028é");
  const Time t = f->Fields[24]->Values<Time>()[1];
  // The instant is -1000000 ns + 999999 ns = -1 ns from the epoch. Seconds are rounded down and
  // the rest is never negative, which gives second -1 and 999999999 nanoseconds.
  EXPECT_EQ(t.Unix(), -1);
  EXPECT_EQ(t.Nanosecond(), 999999999);  // -1 ms + 999999 ns
  // The document stores no time zone, so instants come back in the local one whatever zone they
  // were written from. The moment itself is unchanged.
  EXPECT_TRUE(t.location().IsLocal());
  // Row 1 is 5 ms in "values" plus 7 ns in "nanos", that is 5000000 + 7 nanoseconds within the
  // second.
  EXPECT_EQ(f->Fields[25]->Values<std::optional<Time>>()[1]->Nanosecond(), 5000007);
  EXPECT_EQ(f->Fields[26]->Values<RawMessage>()[0].bytes, R"({"a":[1,{}]})");
  EXPECT_EQ(f->Fields[29]->Values<std::optional<EnumItemIndex>>()[2], EnumItemIndex{3});

  // A data-only document read into a frame holding the schema replaces the columns.
  const std::string data_only = Doc(*f, IncludeDataOnly);
  // Follows the path of a reader that gets the schema first and data-only documents afterwards:
  // the schema creates typed columns without rows, and each data document then supplies all the
  // rows.
  std::shared_ptr<Frame> schema_only = Read(Doc(*f, IncludeSchemaOnly));
  EXPECT_EQ(schema_only->Fields[0]->Len(), 0);
  ASSERT_FALSE(UnmarshalJSON(*schema_only, data_only));
  EXPECT_EQ(Doc(*schema_only), doc);
  ASSERT_FALSE(UnmarshalJSON(*schema_only, data_only));  // again: replaced, not appended
  EXPECT_EQ(Doc(*schema_only), doc);
}

TEST(FrameJSONRoundTrip, FramesList) {
  Frames frames{NewFrame("a", NewField("x", std::nullopt, std::vector<int32_t>{1, 2})),
                NewFrame("b", NewField("y", std::nullopt, std::vector<std::string>{"s"}))};
  base::Result<std::string> doc = MarshalJSON(frames);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(*doc, R"([{"schema":{"name":"a","fields":[{"name":"x","type":"number","typeInfo":{"frame":"int32"}}]},)"
                  R"("data":{"values":[[1,2]]}},{"schema":{"name":"b","fields":[{"name":"y","type":"string",)"
                  R"("typeInfo":{"frame":"string"}}]},"data":{"values":[["s"]]}}])");
  // The list starts with one frame, so that appending can be told from replacing: the two frames
  // read go to positions 1 and 2.
  Frames back{NewFrame("kept")};
  ASSERT_FALSE(UnmarshalJSON(back, *doc));
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0]->Name, "kept");
  EXPECT_EQ(back[2]->Fields[0]->Values<std::string>()[0], "s");
  // Skips the frame that was in the list beforehand, leaving the two that were read, whose text
  // must equal the source.
  EXPECT_EQ(*MarshalJSON(Frames(back.begin() + 1, back.end())), *doc);

  frames.push_back(nullptr);
  // The last character of the earlier document is its closing bracket. The new document is the
  // same up to there, so the text from that position on is just what the absent frame added.
  EXPECT_EQ(MarshalJSON(frames)->substr(doc->size() - 1), ",null]");
  EXPECT_EQ(*MarshalJSON(Frames{}), "[]");

  Frames none;
  EXPECT_FALSE(UnmarshalJSON(none, "null"));
  EXPECT_FALSE(UnmarshalJSON(none, " [] "));
  EXPECT_TRUE(none.empty());
  // Stops at the first element that fails; the frames before it stay.
  base::Error err = UnmarshalJSON(none, R"([{"schema":{"name":"ok"}},{"data":{"values":[[1]]}},{}])");
  // The second element has data but no schema, so its values have no fields to go into. Reading
  // ends there: the third element, {}, would be readable on its own but is not reached, which
  // leaves one frame in the list.
  EXPECT_EQ(err.Message(), "fields is nil, malformed key order or frame without schema");
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0]->Name, "ok");
  EXPECT_TRUE(UnmarshalJSON(none, "{}"));
  // The array itself is complete here, and the text after it is what makes the read fail.
  EXPECT_TRUE(UnmarshalJSON(none, "[{}] x"));
}

// --- Reading ----------------------------------------------------------------------------------

// Every double comes back with its exact bits, in the lenient first column and in the strict
// columns after it: the hard cases of decimal conversion, and random bit patterns of every exponent.
TEST(FrameJSONRoundTrip, DoublesBitExact) {
  const double hard[] = {
      0.0,
      -0.0,
      std::numeric_limits<double>::denorm_min(),  // 5e-324
      -std::numeric_limits<double>::denorm_min(),
      2.225073858507201e-308,              // the largest subnormal
      std::numeric_limits<double>::min(),  // the smallest normal
      std::nextafter(std::numeric_limits<double>::min(), 1.0),
      1e-320,
      std::numeric_limits<double>::max(),
      -std::numeric_limits<double>::max(),
      std::nextafter(std::numeric_limits<double>::max(), 0.0),
      9007199254740992.0,  // 2^53
      9007199254740994.0,
      4503599627370497.5,
      0.1,
      0.30000000000000004,  // 17 digits
      1.0000000000000002,
      0.9999999999999999,
      123456789012345680.0,
      1e21,
      1e22,
      1e23,
      9.999999999999999e22,
      5e-7,
      1e-7,
      2.5e-5,
      8.98846567431158e307,
      1.7976931348623157e308 / 3,
      std::ldexp(1.0, -1022) * 3,
      std::ldexp(1.0, 1023),
  };
  std::vector<double> values(std::begin(hard), std::end(hard));
  std::mt19937_64 rng(4242);
  while (values.size() < 20000) {
    const double d = std::bit_cast<double>(rng());
    if (std::isfinite(d)) values.push_back(d);
  }
  auto f = NewFrame("", NewField("first", std::nullopt, values), NewField("second", std::nullopt, values));
  const std::string doc = Doc(*f);
  std::shared_ptr<Frame> back = Read(doc);
  ASSERT_EQ(back->Fields.size(), 2u);
  for (size_t k = 0; k < 2; ++k) {
    std::span<const double> got = back->Fields[k]->Values<double>();
    ASSERT_EQ(got.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
      ASSERT_EQ(std::bit_cast<uint64_t>(got[i]), std::bit_cast<uint64_t>(values[i]))
          << "column " << k << " row " << i << ": wrote " << values[i] << ", read " << got[i];
    }
  }
  EXPECT_EQ(Doc(*back), doc);
}

// Number texts the writer does not make (halfway cases, long digit strings, big exponents) read
// as std::from_chars reads them, in the first column and in the strict ones.
TEST(FrameFromJSON, DecimalTextsReadAsFromChars) {
  const char* texts[] = {
      "9007199254740993",  // halfway between two doubles: to even
      "9007199254740995",
      "4503599627370496.5",
      "2.4703282292062327e-324",  // below half of the smallest subnormal: zero
      "2.4703282292062328e-324",  // above: the smallest subnormal
      "1.00000000000000011102230246251565404236316680908203125",
      "123456789012345678901234567890",
      "0.000000000000000000000000000000000000000000000000001234567890123456789",
      "1e-400",
      "-1e-400",
      "1E+308",
      "17976931348623157e292",
      "0e99999999",
      "100000000000000000000000e-24",
      "7.2057594037927933e16",
  };
  for (const char* text : texts) {
    double want = 0;
    const char* end = text + std::strlen(text);
    const auto res = std::from_chars(text, end, want);
    if (res.ec == std::errc::result_out_of_range) want = text[0] == '-' ? -0.0 : 0.0;  // too small
    const std::string column = std::string("[") + text + "," + text + "]";
    const std::string doc = R"({"schema":{"fields":[{"type":"number","typeInfo":{"frame":"float64"}},)"
                            R"({"type":"number","typeInfo":{"frame":"float64"}}]},"data":{"values":[)" +
                            column + "," + column + "]}}";
    std::shared_ptr<Frame> f = Read(doc);
    ASSERT_EQ(f->Fields.size(), 2u) << text;
    for (size_t k = 0; k < 2; ++k) {
      std::span<const double> got = f->Fields[k]->Values<double>();
      ASSERT_EQ(got.size(), 2u) << text;
      for (double g : got)
        EXPECT_EQ(std::bit_cast<uint64_t>(g), std::bit_cast<uint64_t>(want)) << text << " in column " << k;
    }
  }
}

TEST(FrameFromJSON, NullAndPartsLeaveTheRestAlone) {
  auto f = NewFrame("keep", NewField("", std::nullopt, std::vector<double>{1}));
  ASSERT_FALSE(UnmarshalJSON(*f, " null "));
  EXPECT_EQ(f->Name, "keep");
  EXPECT_EQ(f->Fields[0]->Len(), 1);
  // An empty "values" array changes nothing, and unknown data members are skipped.
  ASSERT_FALSE(UnmarshalJSON(*f, R"({"data":{"values":[],"other":{"x":[1]}}})"));
  // Columns are replaced one by one as entries of "values" are met. With no entries the existing
  // column keeps its row instead of being cut to zero.
  EXPECT_EQ(f->Fields[0]->Len(), 1);
  // A schema read into a frame with fields appends its own; name, refId and meta are replaced.
  f->RefID = "old";
  f->Meta = std::make_shared<FrameMeta>();
  // Inside the schema, keys are matched without regard to case, unlike the top-level "schema" and
  // "data". "int" is accepted as another name for int64, and the "type" member does not take part
  // in choosing the column type, so "x" does no harm.
  ASSERT_FALSE(UnmarshalJSON(*f, R"({"schema":{"NAME":"n","Fields":[{"TypeInfo":{"Frame":"int"},"type":"x"}]}})"));
  EXPECT_EQ(f->Name, "n");
  // The schema had no "refId" or "meta". Both are cleared, not kept, because a schema describes
  // the whole frame apart from the fields already there.
  EXPECT_EQ(f->RefID, "");
  EXPECT_FALSE(f->Meta);
  ASSERT_EQ(f->Fields.size(), 2u);
  EXPECT_EQ(f->Fields[1]->Type(), FieldTypeInt64);
}

TEST(FrameFromJSON, SchemaAliasesAndNulls) {
  std::shared_ptr<Frame> f =
      Read(R"({"schema":{"name":null,"meta":null,"fields":[)"
           R"({"name":"a","typeInfo":{"frame":"double","nullable":true},"labels":null,"config":null},)"
           R"({"typeInfo":{"frame":"boolean"},"labels":{"x":"y"}},{"typeInfo":{"frame":"time","nullable":false}},)"
           R"({"typeInfo":{"frame":"json","nullable":null}}]}})");
  // The short names double, boolean, time and json stand for float64, bool, time.Time and
  // json.RawMessage. A null "nullable" counts as false, and a missing or null name gives an empty
  // one.
  ASSERT_EQ(f->Fields.size(), 4u);
  EXPECT_EQ(f->Fields[0]->Type(), FieldTypeNullableFloat64);
  // A null "labels" member reads as unset, the same as a missing one, and not as an empty label
  // set.
  EXPECT_FALSE(f->Fields[0]->Labels.has_value());
  EXPECT_FALSE(f->Fields[0]->Config);
  EXPECT_EQ(f->Fields[1]->Type(), FieldTypeBool);
  EXPECT_EQ(f->Fields[2]->Type(), FieldTypeTime);
  EXPECT_EQ(f->Fields[3]->Type(), FieldTypeJSON);
}

// A "nanos" table that comes first has no instants to be added to yet, so it must be held until
// "values" has been read. The test requires the same frame for both orders.
TEST(FrameFromJSON, NanosBeforeOrAfterValues) {
  const std::string schema = R"({"schema":{"fields":[{"typeInfo":{"frame":"int8"}},)"
                             R"({"typeInfo":{"frame":"time.Time","nullable":true}}]},)";
  std::shared_ptr<Frame> after = Read(schema + R"("data":{"values":[[1,2],[10,null]],"nanos":[null,[5,6]]}})");
  std::shared_ptr<Frame> before = Read(schema + R"("data":{"nanos":[null,[5,6]],"values":[[1,2],[10,null]]}})");
  EXPECT_EQ(Doc(*after), Doc(*before));
  auto rows = after->Fields[1]->Values<std::optional<Time>>();
  // 10 ms plus 5 ns is 10000005 nanoseconds. The 6 given for row 1 is ignored because that row is
  // null, and so it comes back as 0 when the frame is written again.
  EXPECT_EQ(rows[0]->Nanosecond(), 10000005);
  EXPECT_FALSE(rows[1].has_value());
  EXPECT_EQ(Doc(*after, IncludeDataOnly), R"({"data":{"values":[[1,2],[10,null]],"nanos":[null,[5,0]]}})");
}

// One lenient read: the given values form the only, and therefore first, column of a frame, and
// the result is judged by the text the writer makes of it.
struct LenientCase {
  const char* frame_type;
  bool nullable;
  const char* values;
  const char* written;  // the column as written back
};

TEST(FrameFromJSON, LenientFirstColumn) {
  // For int8, 300 keeps its low 8 bits: 300 - 256 = 44. "017" is octal, giving 15, and "1_000" is
  // 1000, whose low byte 232 reads as -24 when signed. A null becomes the zero value in a plain
  // column (0, "" or the year 1 instant) and stays null in a nullable one. 16777217 needs more
  // than the 24 bits of a float's significand and becomes 16777216.
  const LenientCase cases[] = {
      // Numbers are truncated towards zero, texts parsed with a base prefix, then the low bits kept.
      {"int8", false, R"([300,-1.9,"0x10","-0b11","0o17","017","1_000",null,"+5"])", "[44,-1,16,-3,15,15,-24,0,5]"},
      {"int16", true, R"([70000,null,"-0X7fff"])", "[4464,null,-32767]"},
      {"uint32", false, R"([-1,4294967296.5])", "[4294967295,0]"},
      {"enum", true, R"([65537,"2",null])", "[1,2,null]"},
      {"int64", true, "[null,-9223372036854775808]", "[null,-9223372036854775808]"},
      {"uint64", false, R"(["0x10",5,"18446744073709551615",null,"0b1_1"])", "[16,5,18446744073709551615,0,3]"},
      {"uint64", true, R"([null,"7"])", "[null,7]"},
      // Floats: texts parsed (NaN and infinities go to entities).
      {"float64", false, R"([1,"NaN","-Inf","1e3","0x1p-2",null])", "[1,null,null,1000,0.25,0]"},
      {"float32", true, R"([0.1,null,"+Infinity",16777217])", "[0.1,null,null,16777216]"},
      // Texts: numbers in the general shortest form, booleans as words, containers as JSON.
      {"string", false, R"([1.5,1e6,0.0001,true,"x",[1, 2],{"a":null},null])",
       R"(["1.5","1e+06","0.0001","true","x","[1, 2]","{\"a\":null}",""])"},
      {"bool", true, "[true,null,false]", "[true,null,false]"},
      // Instants: milliseconds truncated towards zero.
      {"time.Time", false, "[1.9,-1.5,null]", "[1,-1,-62135596800000]"},
      // Raw JSON: null gives the empty value, in the nullable twin too (written as null again).
      {"json.RawMessage", true, R"([null,1,{"a": 1},"s"])", R"([null,1,{"a": 1},"s"])"},
  };
  for (const LenientCase& c : cases) {
    SCOPED_TRACE(std::string(c.frame_type) + " " + c.values);
    const std::string doc = std::string(R"({"schema":{"fields":[{"typeInfo":{"frame":")") + c.frame_type + "\"" +
                            (c.nullable ? R"(,"nullable":true)" : "") + R"(}}]},"data":{"values":[)" + c.values + "]}}";
    std::shared_ptr<Frame> f = Read(doc);
    ASSERT_EQ(f->Fields.size(), 1u);
    const std::string out = Doc(*f, IncludeDataOnly);
    const std::string prefix = R"({"data":{"values":[)";
    ASSERT_EQ(out.substr(0, prefix.size()), prefix);
    // The comparison covers the column text and stops there, because columns with NaN or
    // infinities are followed by an "entities" table that the cases do not list.
    EXPECT_EQ(out.substr(prefix.size(), std::string_view(c.written).size()), c.written);
  }
  // The raw-JSON first column holds no nulls after reading.
  std::shared_ptr<Frame> raw =
      Read(R"({"schema":{"fields":[{"typeInfo":{"frame":"json.RawMessage","nullable":true}}]},)"
           R"("data":{"values":[[null]]}})");
  // The written text cannot show this, as an empty raw value and a null are both written as null.
  // The element has to be looked at directly.
  EXPECT_EQ(raw->Fields[0]->Values<std::optional<RawMessage>>()[0], RawMessage{});
}

// A one-field schema of the given type followed by `data`.
std::string OneField(const char* frame_type, bool nullable, const std::string& data) {
  // The schema is placed before the data because values can be read only into existing fields. The
  // data argument is a complete JSON object, and the closing brace of the document is added here.
  return std::string(R"({"schema":{"fields":[{"typeInfo":{"frame":")") + frame_type + "\"" +
         (nullable ? R"(,"nullable":true)" : "") + "}}]},\"data\":" + data + "}";
}

TEST(FrameFromJSON, LenientFirstColumnErrors) {
  struct Case {
    const char* frame_type;
    bool nullable;
    const char* values;
    const char* error;  // the whole text, or its start when it ends with "..."
  };
  // Leniency differs by type. The narrower integers and float32 convert texts and then report
  // parsing errors, while a plain int64 column goes through the strict integer reader even as the
  // first column: null and 1.5 fail there, although the nullable int64 column takes null. An
  // instant accepts numbers and null but no text, not even "1".
  const Case cases[] = {
      {"int8", false, R"(["x"])", R"(parsing "x": invalid syntax)"},
      {"int32", false, R"(["99999999999999999999"])", R"(parsing "99999999999999999999": value out of range)"},
      {"int16", false, "[true]", "unable to convert int64 in json [bool]"},
      {"enum", false, "[[1]]", "unable to convert int64 in json [array]"},
      {"float64", false, "[{}]", "unable to convert float64 in json [object]"},
      {"float32", false, R"(["1.5x"])", R"(parsing "1.5x": invalid syntax)"},
      {"time.Time", false, R"(["1"])", "error reading time"},
      {"time.Time", true, "[false]", "error reading time"},
      {"bool", false, "[1]", "unable to convert bool in json [number]"},
      {"uint64", false, R"(["abc"])",
       R"(readArrayOfNumbers[uint64]: cannot parse string, error found in #10 byte of ...|s":[["abc"]]}}|..., )"
       R"(bigger context ...|fo":{"frame":"uint64"}}]},"data":{"values":[["abc"]]}}|...)"},
      {"uint64", true, R"(["-1"])", "readArrayOfNumbers[*uint64]: cannot parse string, ..."},
      {"int64", false, "[1,null]", "ReadInt64: expect number, but found n, ..."},
      {"int64", false, "[1.5]", "ReadInt64: expect integer, but found 1.5, ..."},
      {"float64", false, "[1e400]", "ReadFloat64: number out of range: 1e400, ..."},
      {"string", false, "[1,", "Skip: expect value, but found ], ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.frame_type) + " " + c.values);
    const std::string got =
        ReadError(OneField(c.frame_type, c.nullable, std::string(R"({"values":[)") + c.values + "]}"));
    std::string_view want = c.error;
    // A wanted text ending in "..." is compared as a prefix without those dots, which spares the
    // case from spelling out position and context. Other texts must match in full.
    if (want.ends_with("...") && !want.ends_with("|...")) {
      want.remove_suffix(3);
      EXPECT_EQ(got.substr(0, want.size()), want) << got;
    } else {
      EXPECT_EQ(got, want);
    }
  }
}

TEST(FrameFromJSON, TypedReaderErrors) {
  struct Case {
    const char* frame_type;
    bool nullable;
    const char* second;  // the second column
    const char* error;   // the start of the text
  };
  // Rows beyond the first column's count give "expected close array", missing rows "expected
  // array". Values are range-checked instead of wrapped: 128 is an error for int8 here, whereas
  // the lenient first column turns 300 into 44. Null in place of a whole column is refused too,
  // even though single rows may be null in nullable columns.
  const Case cases[] = {
      {"float64", false, "[1,2,3]", "read: expected close array, error found in #"},
      {"float64", true, "[1,2,3]", "readNullableFloat64VectorJSON: expected close array, error found in #"},
      {"float64", false, "[1]", "readFloat64VectorJSON: expected array, error found in #"},
      {"int8", true, "[1]", "readNullableInt8VectorJSON: expected array, error found in #"},
      {"uint16", false, "null", "readUint16VectorJSON: expected array, error found in #"},
      {"time.Time", true, "[1,2,3]", "read: expected close array, error found in #"},
      {"time.Time", true, "[1]", "readTimeVectorJSON: expected array, error found in #"},
      {"json.RawMessage", true, "[1,2,3]", "read: expected close array, error found in #"},
      {"json.RawMessage", false, "[1]", "readJSONVectorJSON: expected array, error found in #"},
      {"enum", true, "[1,2,3]", "readNullableEnumVectorJSON: expected close array, error found in #"},
      {"string", false, "[1,2]", "ReadString: expect \", but found 1, error found in #"},
      {"bool", false, "[1,2]", "ReadBool: expect true or false, but found 1, error found in #"},
      {"int8", false, "[1,128]", "ReadInt8: number out of range: 128, error found in #"},
      {"uint32", false, "[1,-1]", "ReadUint64: expect non-negative integer, but found -1, error found in #"},
      {"uint32", false, "[1,4294967296]", "ReadUint32: number out of range: 4294967296, error found in #"},
      {"enum", false, "[1,65536]", "ReadEnum: number out of range: 65536, error found in #"},
      {"time.Time", false, "[1,2.5]", "ReadInt64: expect integer, but found 2.5, error found in #"},
      {"float32", false, "[1,\"1\"]", "ReadFloat32: expect number, but found \", error found in #"},
      {"float64", false, "{}", "ReadArray: expect [, but found {, error found in #"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.frame_type) + " " + c.second);
    // The int8 column [1,2] comes first and fixes the row count at 2. The column under test is
    // thereby the second one and is read by the strict typed reader.
    const std::string doc =
        std::string(R"({"schema":{"fields":[{"typeInfo":{"frame":"int8"}},{"typeInfo":{"frame":")") + c.frame_type +
        "\"" + (c.nullable ? R"(,"nullable":true)" : "") + R"(}}]},"data":{"values":[[1,2],)" + c.second + "]}}";
    const std::string got = ReadError(doc);
    EXPECT_EQ(got.substr(0, std::string_view(c.error).size()), c.error) << got;
  }
  // The full text: the position is just past the surplus element's comma.
  EXPECT_EQ(ReadError(R"({"schema":{"fields":[{"typeInfo":{"frame":"int8"}},{"typeInfo":{"frame":"bool"}}]},)"
                      R"("data":{"values":[[1],[true,false]]}})"),
            R"(read: expected close array, error found in #10 byte of ...|[1],[true,false]]}}|..., )"
            R"(bigger context ...|":{"frame":"bool"}}]},"data":{"values":[[1],[true,false]]}}|...)");
}

// The order of members matters: values are parsed straight into typed columns, so the schema has
// to come before the data. Unknown members are an error at the top level, though they are skipped
// inside "data".
TEST(FrameFromJSON, DocumentErrors) {
  EXPECT_EQ(ReadError(R"({"schema":{},"foo":1})"),
            R"(bind l1: unexpected field: foo, error found in #10 byte of ...|:{},"foo":1}|..., )"
            R"(bigger context ...|{"schema":{},"foo":1}|...)");
  EXPECT_EQ(ReadError(R"({"Schema":{}})").substr(0, 37), "bind l1: unexpected field: Schema, er");
  // Data before the schema.
  EXPECT_EQ(ReadError(R"({"data":{"values":[[1]]},"schema":{"fields":[{"typeInfo":{"frame":"int8"}}]}})"),
            "fields is nil, malformed key order or frame without schema");
  EXPECT_EQ(ReadError(R"({"schema":{"fields":[{"typeInfo":{"frame":"int9"}}]}})"),
            R"(unmarshalerDecoder: unknown field type: int9, error found in #10 byte of ...|me":"int9"}}]}}|..., )"
            R"(bigger context ...|{"schema":{"fields":[{"typeInfo":{"frame":"int9"}}]}}|...)");
  // Type names are matched exactly, case included, although the keys around them are not.
  EXPECT_EQ(ReadError(R"({"schema":{"fields":[{"typeInfo":{"frame":"Int8"}}]}})").substr(0, 46),
            "unmarshalerDecoder: unknown field type: Int8, ");
  // A field gets its type from "typeInfo" alone. Without it no column can be created, and a null
  // entry counts as a field lacking a type.
  EXPECT_EQ(ReadError(R"({"schema":{"fields":[{"name":"a"}]}})"), "schema field at index 0 has no type");
  EXPECT_EQ(ReadError(R"({"schema":{"fields":[null]}})"), "schema field at index 0 has no type");
  EXPECT_EQ(ReadError(R"([])").substr(0, 36), "ReadObject: expect { or n, but found");
  EXPECT_EQ(ReadError(R"({} {})").substr(0, 40), "ReadEnd: expect end of input, but found ");
  EXPECT_EQ(ReadError(R"({"schema":{"meta":{"notices":[{"severity":"loud"}]}}})").substr(0, 53),
            "unmarshalerDecoder: unrecognized notice severity loud");
}

TEST(FrameFromJSON, InputTheWriterNeverMakes) {
  // The text is left open after the schema, so that a case can append its "data" member and the
  // closing brace. One floating-point and one time field suffice to place each side table on a
  // field of the wrong type.
  const std::string two =
      R"({"schema":{"fields":[{"typeInfo":{"frame":"float64"}},{"typeInfo":{"frame":"time.Time"}}]},)";
  struct Case {
    std::string data;
    const char* error;
  };
  // Field and row numbers count from 0, so row 1 is already out of range for a column of one row.
  // "nanos" must match the row count, and that is checked whichever of the two members comes
  // first. An entry beyond the last field fails even when it is an empty object.
  const Case cases[] = {
      {R"({"values":[[1],[2],[3]]})", "values entry 2 has no field: the frame has 2 fields"},
      {R"({"values":[[1],[2]],"entities":[{"NaN":[1]}]})", "entities row 1 of field 0 is out of range with 1 rows"},
      {R"({"values":[[1],[2]],"entities":[{"NaN":[-1]}]})", "entities row -1 of field 0 is out of range with 1 rows"},
      {R"({"values":[[1],[2]],"entities":[null,{"Inf":[0]}]})",
       "entities entry 1 is for field 1 of type []time.Time, not a floating-point one"},
      {R"({"values":[[1],[2]],"entities":[null,null,{}]})", "entities entry 2 has no field: the frame has 2 fields"},
      {R"({"values":[[1],[2]],"nanos":[[1]]})", "nanos entry 0 is for field 0 of type []float64, not a time one"},
      {R"({"values":[[1],[2]],"nanos":[null,[1,2]]})", "nanos entry 1 has 2 values for field 1 with 1 rows"},
      {R"({"nanos":[null,[1,2]],"values":[[1],[2]]})", "nanos entry 1 has 2 values for field 1 with 1 rows"},
      {R"({"nanos":[null,null,[1]]})", "nanos entry 2 has no field: the frame has 2 fields"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(ReadError(two + "\"data\":" + c.data + "}"), c.error);
  }
  // Entries that are not objects (entities) or arrays (nanos) are skipped.
  std::shared_ptr<Frame> f = Read(two + R"("data":{"values":[[1],[2]],"entities":[1,"x"],"nanos":[{},null]}})");
  EXPECT_EQ(f->Fields[0]->Values<double>()[0], 1);
  // A frame with a null field cannot take values.
  Frame holes;
  holes.Fields.push_back(nullptr);
  EXPECT_EQ(UnmarshalJSON(holes, R"({"data":{"values":[[1]]}})").Message(), "frame's field at index 0 is nil");
}

// Every prefix of a valid document and every single-byte change of it reads to an error or a
// frame, never to a crash (the sanitizer builds check the memory side).
TEST(FrameFromJSON, MalformedInputNeverCrashes) {
  const std::string doc = AllTypesDocument();
  for (size_t n = 0; n < doc.size(); ++n) {
    Frame f;
    // No proper prefix is a complete document, since the last byte closes the outermost object.
    // The loop stops before the full length and starts with empty input, which must be an error as
    // well.
    EXPECT_TRUE(UnmarshalJSON(f, std::string_view(doc).substr(0, n))) << n;
  }
  const char replacements[] = {'"', '[', ']', '{', '}', ',', ':', '0', '-', 'n', ' ', '\\', 'e', '.'};
  size_t accepted = 0;
  // Takes every third byte and tries 14 characters at each, chosen from JSON's punctuation and
  // from characters that matter in numbers, escapes and null. The copy is made anew each time, so
  // a document differs from the valid one in at most one byte.
  for (size_t i = 0; i < doc.size(); i += 3) {
    for (char c : replacements) {
      std::string bad = doc;
      bad[i] = c;
      Frame f;
      if (!UnmarshalJSON(f, bad)) {
        ++accepted;
        // A changed document may still be valid, for instance when the byte lies in a name. The
        // frame read from it must then have usable fields, which writing its schema confirms.
        EXPECT_TRUE(FrameToJSON(f, IncludeSchemaOnly).ok());
      }
    }
  }
  // Without at least one accepted document the check inside the loop would never have run.
  EXPECT_GT(accepted, 0u);
}

// --- The encoder and decoder for generic record writers --------------------------------------

TEST(FrameJSONRegistration, WriteAndRead) {
  auto frame = NewFrame("<a>", NewField("", std::nullopt, std::vector<std::string>{"<"}));
  std::string out;
  json::Writer w(out, json::Escape::kNone);
  w.BeginArray();
  ASSERT_FALSE(WriteFrameJSON(w, frame.get()));
  ASSERT_FALSE(WriteFrameJSON(w, nullptr));
  EXPECT_EQ(w.escape(), json::Escape::kNone);
  w.String("<");
  w.EndArray();
  EXPECT_EQ(out, R"([{"schema":{"name":"<a>","fields":[{"type":"string","typeInfo":{"frame":"string"}}]},)"
                 R"("data":{"values":[["\u003c"]]}},null,"<"])");

  std::string via_any;
  json::Writer aw(via_any);
  ASSERT_TRUE(json::WriteAny(aw, base::Any(FrameJSON{frame})));
  // Going through base::Any must give the same bytes as the direct call, with nothing wrapped
  // around the document.
  EXPECT_EQ(via_any, *MarshalJSON(*frame));
  std::string none;
  json::Writer nw(none);
  ASSERT_TRUE(json::WriteAny(nw, base::Any(FrameJSON{nullptr})));
  EXPECT_EQ(none, "null");

  json::Reader r(out);
  ASSERT_TRUE(r.ReadArrayStart());
  // Starts with a frame in place to show that a successful read replaces the pointer, and that the
  // null element later sets it to null instead of leaving the earlier frame.
  std::shared_ptr<Frame> got = std::make_shared<Frame>("placeholder");
  ASSERT_TRUE(r.NextElement());
  ASSERT_TRUE(ReadFrameJSON(r, got));
  EXPECT_EQ(got->Name, "<a>");
  ASSERT_TRUE(r.NextElement());
  ASSERT_TRUE(ReadFrameJSON(r, got));
  EXPECT_EQ(got, nullptr);
}

TEST(FrameJSONRegistration, FailureHandsNothingOver) {
  const std::string doc = R"({"data":{"values":[[1]]}})";
  json::Reader r(doc);
  auto keep = std::make_shared<Frame>("keep");
  // Both pointers share one frame, so comparing them after the failed read shows whether a
  // different frame was stored in the output.
  std::shared_ptr<Frame> out = keep;
  EXPECT_FALSE(ReadFrameJSON(r, out));
  EXPECT_EQ(out, keep);
  // A failed check of the frame itself is reported through the reader, which puts the operation
  // name in front and the position behind. The unknown member further down is the reader's own
  // error and comes without that prefix.
  EXPECT_TRUE(r.ErrorText().starts_with(
      "unmarshalerDecoder: fields is nil, malformed key order or frame without schema, error found in #"))
      << r.ErrorText();

  const std::string bad = R"({"schema":{},"x":1})";
  // A reader holds on to its first error, so the second document needs a reader of its own.
  json::Reader r2(bad);
  EXPECT_FALSE(ReadFrameJSON(r2, out));
  EXPECT_TRUE(r2.ErrorText().starts_with("bind l1: unexpected field: x, error found in #")) << r2.ErrorText();
  EXPECT_EQ(out, keep);
}

TEST(FrameJSONRegistration, Emptiness) {
  EXPECT_TRUE(FrameIsEmpty(nullptr));
  Frame f("named frames still count as empty");
  EXPECT_TRUE(FrameIsEmpty(&f));
  f.RefID = "A";
  EXPECT_FALSE(FrameIsEmpty(&f));
  // The reference id is taken away before Meta is set, and Meta before a field is added, so that
  // each of the three is shown to make the frame non-empty by itself.
  f.RefID.clear();
  f.Meta = std::make_shared<FrameMeta>();
  EXPECT_FALSE(FrameIsEmpty(&f));
  f.Meta.reset();
  // The list of fields is what counts, not what it holds: a single null field makes the frame
  // non-empty.
  f.Fields.push_back(nullptr);
  EXPECT_FALSE(FrameIsEmpty(&f));
}

}  // namespace
}  // namespace orvane::data
