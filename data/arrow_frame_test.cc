/*
 * Tests the encoding of frames as Arrow files against expectations built from the frames
 * themselves or written out as literals. NodeCases pairs each frame with the JSON that Describe
 * derives from it. The node check uses these pairs as files on disk, while the round-trip test
 * encodes the same frames, reads them back and compares the results through ExpectSameFrame.
 * ValuesJSON turns a column into text for both paths, so a change to its format also changes what
 * the node script must print. The remaining tests pin exact buffer bytes, error messages, order,
 * repeatability and concurrent use.
 */
#include "data/arrow_frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "data/arrow_ipc.h"
#include "data/arrow_reader.h"
#include "data/field.h"
#include "data/field_config.h"
#include "data/frame_meta.h"
#include "data/labels.h"
#include "json/writer.h"

namespace orvane::data {
namespace {

using std::nullopt;
using std::optional;

// The ends of the int64 range serve both as extreme column values and as the limits to which
// instants are saturated.
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();

// --- Expected descriptions ----------------------------------------------------------------------
// The JSON that tests/node/check-arrow.mjs prints for a file, computed here from the frame alone
// (types and families from a literal table), so that the node reader checks the encoder against
// the frame and not against itself.

const char* ArrowTypeName(FieldType t) {
  // Nullability is stripped first, so a type and its nullable twin share one case; Describe
  // reports nullability separately. A type missing from the table yields "?", which makes the
  // comparison fail visibly.
  switch (t.NonNullableType().value()) {
    case FieldTypeInt8:
      return "int8";
    case FieldTypeInt16:
      return "int16";
    case FieldTypeInt32:
      return "int32";
    case FieldTypeInt64:
      return "int64";
    case FieldTypeUint8:
      return "uint8";
    case FieldTypeUint16:
      return "uint16";
    case FieldTypeUint32:
      return "uint32";
    case FieldTypeUint64:
      return "uint64";
    case FieldTypeFloat32:
      return "float32";
    case FieldTypeFloat64:
      return "float64";
    case FieldTypeString:
      return "utf8";
    case FieldTypeBool:
      return "bool";
    case FieldTypeTime:
      return "timestamp[ns]";
    case FieldTypeJSON:
      return "binary";
    case FieldTypeEnum:
      return "uint16";
  }
  return "?";
}

// The default covers the eight integer and two float types. A new type that is not numeric needs
// its own case, or it would be expected as "number".
const char* TsType(FieldType t) {
  switch (t.NonNullableType().value()) {
    case FieldTypeString:
      return "string";
    case FieldTypeBool:
      return "boolean";
    case FieldTypeTime:
      return "time";
    case FieldTypeJSON:
      return "other";
    case FieldTypeEnum:
      return "enum";
    default:
      return "number";
  }
}

// Nanoseconds since the epoch, saturated, computed in 128 bits.
int64_t ExpectedNanos(const base::Time& t) {
  // The product of seconds and 1000000000 can exceed int64: 2^40 seconds is about 1.1e21 ns, while
  // int64 ends near 9.2e18. The clamps must therefore come before the narrowing cast.
  __extension__ typedef __int128 Int128;
  Int128 ns = static_cast<Int128>(t.Unix()) * 1000000000 + t.Nanosecond();
  if (ns < kMin64) return kMin64;
  if (ns > kMax64) return kMax64;
  return static_cast<int64_t>(ns);
}

// Writes one non-null value in the form the node script prints. The branches are chosen at compile
// time and there is no final else, so an element type without a branch would append nothing and
// leave a gap in the JSON array.
template <class T>
void AppendValue(std::string& out, const T& v) {
  // This must come before the integral branch, because std::is_integral_v<bool> is true and a
  // boolean would otherwise be written as 1 or 0.
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
    // 64-bit integers are quoted because a JavaScript number is exact only up to 2^53: the sample
    // value 2^53 + 1 would silently become 2^53 if it were parsed as a number.
    out += "\"" + std::to_string(v) + "\"";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_same_v<T, EnumItemIndex>) {
    out += std::to_string(static_cast<uint16_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    // A float is widened before printing, since JavaScript holds it as a double too: 0.1f is
    // written with the digits of its double value, about 0.100000001, and not as 0.1.
    const double d = static_cast<double>(v);
    // JSON has no numbers for NaN and the infinities, so they become strings. Negative zero does
    // too: it compares equal to 0, so signbit has to tell them apart, and JavaScript's
    // JSON.stringify would print it as plain 0.
    if (std::isnan(d))
      out += "\"NaN\"";
    else if (std::isinf(d))
      out += d > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    else if (d == 0 && std::signbit(d))
      out += "\"-0\"";
    else
      json::AppendDouble(out, d, json::FloatFormat::kJSONExp1);
  } else if constexpr (std::is_same_v<T, std::string>) {
    json::AppendString(out, v, json::Escape::kNone);
  } else if constexpr (std::is_same_v<T, base::Time>) {
    out += "\"" + std::to_string(ExpectedNanos(v)) + "\"";
  } else if constexpr (std::is_same_v<T, json::RawMessage>) {
    // Raw JSON columns are compared as hex because their bytes need not be valid UTF-8. Byte 0xff
    // gives the indexes 15 and 15, hence "ff"; the loop variable is unsigned so that the shift
    // cannot give a negative index.
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (unsigned char c : v.bytes) {
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    out += '"';
  }
}

// The values of a field as the node script describes them, and its null count.
std::string ValuesJSON(const Field& f, int64_t* nulls) {
  *nulls = 0;
  // VisitValues hands the lambda the column with its concrete element type, so one body serves all
  // field types. Nulls are counted in the same pass that prints them.
  return VisitValues(f, [&](auto values) {
    using E = typename decltype(values)::value_type;
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) out += ',';
      // The test has to be if constexpr: for a non-nullable element such as std::string, neither
      // the null test nor the dereference would compile.
      if constexpr (ElementTraits<E>::kNullable) {
        if (!values[i]) {
          out += "null";
          ++*nulls;
        } else {
          AppendValue(out, *values[i]);
        }
      } else {
        AppendValue(out, values[i]);
      }
    }
    return out + "]";
  });
}

// Metadata is written as an array of pairs and not as an object, so that the order of the keys,
// and any repeated key, takes part in the comparison.
std::string PairsJSON(const ArrowMetadata& pairs) {
  std::string out = "[";
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i) out += ',';
    out += '[';
    json::AppendString(out, pairs[i].first, json::Escape::kNone);
    out += ',';
    json::AppendString(out, pairs[i].second, json::Escape::kNone);
    out += ']';
  }
  return out + "]";
}

// `field_metadata[i]` is the expected metadata of field i (default: only its "tstype").
std::string Describe(const Frame& frame, const ArrowMetadata& schema_metadata,
                     const std::vector<ArrowMetadata>& field_metadata = {}) {
  const int64_t rows = frame.Rows();
  // A frame without rows is expected to produce a file with a schema and zero record batches, not
  // one empty batch.
  std::string out = "{\"rows\":" + std::to_string(rows) + ",\"batches\":" + std::to_string(rows > 0 ? 1 : 0) +
                    ",\"metadata\":" + PairsJSON(schema_metadata) + ",\"fields\":[";
  for (size_t i = 0; i < frame.Fields.size(); ++i) {
    const Field& f = *frame.Fields[i];
    if (i) out += ',';
    int64_t nulls;
    // The values are built before the text that follows because this call also fills the null
    // count, which is printed ahead of them.
    std::string values = ValuesJSON(f, &nulls);
    // An entry in field_metadata replaces the default whole, so it must list "tstype" itself. A
    // shorter vector is allowed; the fields beyond its end get the default.
    ArrowMetadata md = i < field_metadata.size() ? field_metadata[i] : ArrowMetadata{{"tstype", TsType(f.Type())}};
    out += "{\"name\":";
    json::AppendString(out, f.Name, json::Escape::kNone);
    out += std::string(",\"type\":\"") + ArrowTypeName(f.Type()) +
           "\",\"nullable\":" + (f.Nullable() ? "true" : "false") + ",\"metadata\":" + PairsJSON(md) +
           ",\"nullCount\":" + std::to_string(nulls) + ",\"values\":" + values + "}";
  }
  return out + "]}";
}

// --- Frames under test ------------------------------------------------------------------------

base::Time T(int64_t ns) { return base::Time::UnixNano(ns); }

// One field of each of the 30 types, four rows; nullable fields hold a null in row 1, except the
// "all present" and "all null" extras at the end.
std::shared_ptr<Frame> AllTypesFrame() {
  // Integer columns hold the ends of their range, which would expose a wrong width or sign.
  auto f = std::make_shared<Frame>("all types");
  f->RefID = "A";
  auto add = [&](auto field) { f->Fields.push_back(std::move(field)); };
  add(NewField("int8", nullopt, std::vector<int8_t>{-128, 127, 0, -1}));
  add(NewField("*int8", nullopt, std::vector<optional<int8_t>>{1, nullopt, -128, 127}));
  add(NewField("int16", nullopt, std::vector<int16_t>{-32768, 32767, 0, 5}));
  add(NewField("*int16", nullopt, std::vector<optional<int16_t>>{-32768, nullopt, 32767, 0}));
  add(NewField("int32", nullopt, std::vector<int32_t>{INT32_MIN, INT32_MAX, 0, 7}));
  add(NewField("*int32", nullopt, std::vector<optional<int32_t>>{INT32_MIN, nullopt, INT32_MAX, 0}));
  // 2^53 + 1 is the smallest positive integer that a double cannot hold, so it shows whether a
  // reader went through floating point.
  add(NewField("int64", nullopt, std::vector<int64_t>{kMin64, kMax64, (int64_t{1} << 53) + 1, 0}));
  add(NewField("*int64", nullopt, std::vector<optional<int64_t>>{kMin64, nullopt, kMax64, -1}));
  add(NewField("uint8", nullopt, std::vector<uint8_t>{0, 255, 1, 2}));
  add(NewField("*uint8", nullopt, std::vector<optional<uint8_t>>{255, nullopt, 0, 3}));
  add(NewField("uint16", nullopt, std::vector<uint16_t>{0, 65535, 1, 2}));
  add(NewField("*uint16", nullopt, std::vector<optional<uint16_t>>{65535, nullopt, 0, 4}));
  add(NewField("uint32", nullopt, std::vector<uint32_t>{0, UINT32_MAX, 1, 2}));
  add(NewField("*uint32", nullopt, std::vector<optional<uint32_t>>{UINT32_MAX, nullopt, 0, 5}));
  // 2^63 + 1 lies above the signed range and also needs its lowest bit, so it catches both a
  // signed reading and a rounding to double.
  add(NewField("uint64", nullopt, std::vector<uint64_t>{0, UINT64_MAX, (uint64_t{1} << 63) + 1, 2}));
  add(NewField("*uint64", nullopt, std::vector<optional<uint64_t>>{UINT64_MAX, nullopt, 0, 6}));
  add(NewField("float32", nullopt,
               std::vector<float>{0.1f, -0.0f, std::numeric_limits<float>::infinity(),
                                  std::numeric_limits<float>::denorm_min()}));
  add(NewField("*float32", nullopt, std::vector<optional<float>>{1.5f, nullopt, NAN, -3.25e38f}));
  add(NewField("float64", nullopt, std::vector<double>{0.1, 1e-7, -std::numeric_limits<double>::infinity(), 1e300}));
  add(NewField("*float64", nullopt, std::vector<optional<double>>{NAN, nullopt, -0.0, 2.5}));
  // The multi-byte text takes 10 bytes for 6 characters, so offsets that counted characters would
  // cut it short. The last value holds characters that JSON or HTML escaping would change; as
  // column data they must stay as they are.
  add(NewField("string", nullopt, std::vector<std::string>{"", "a", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac", "<&>\"\\"}));
  // The null in row 1 and the empty string in row 2 both occupy zero bytes of text, so only the
  // validity bitmap tells them apart.
  add(NewField("*string", nullopt, std::vector<optional<std::string>>{"x", nullopt, "", "last"}));
  add(NewField("bool", nullopt, std::vector<bool>{true, false, true, true}));
  add(NewField("*bool", nullopt, std::vector<optional<bool>>{false, nullopt, true, false}));
  add(NewField("time", nullopt, std::vector<base::Time>{T(1), T(-1), T(1700000000123456789), base::Time()}));
  // 2^40 seconds lies beyond the int64 nanosecond range and saturates to the same number that
  // T(kMax64) reaches exactly, so rows 2 and 3 are expected to be equal.
  add(NewField("*time", nullopt,
               std::vector<optional<base::Time>>{T(0), nullopt, base::Time::Unix(int64_t{1} << 40), T(kMax64)}));
  // The column is treated as opaque bytes: an empty value and one holding the byte 0xff, which is
  // not valid UTF-8, must pass through unchanged.
  add(NewField("json", nullopt, std::vector<json::RawMessage>{{"{\"a\":1}"}, {""}, {"[1, 2]"}, {"\"\xff\""}}));
  add(NewField("*json", nullopt,
               std::vector<optional<json::RawMessage>>{json::RawMessage{"null"}, nullopt, json::RawMessage{""},
                                                       json::RawMessage{"1"}}));
  add(NewField("enum", nullopt,
               std::vector<EnumItemIndex>{EnumItemIndex{0}, EnumItemIndex{65535}, EnumItemIndex{1}, EnumItemIndex{2}}));
  add(NewField(
      "*enum", nullopt,
      std::vector<optional<EnumItemIndex>>{EnumItemIndex{3}, nullopt, EnumItemIndex{0}, EnumItemIndex{65535}}));
  // With no null present, the first extra column can do without a bitmap and must still read as
  // nullable; the second has a bitmap without a set bit and no text at all.
  add(NewField("all present", nullopt, std::vector<optional<double>>{1, 2, 3, 4}));
  add(NewField("all null", nullopt, std::vector<optional<std::string>>{nullopt, nullopt, nullopt, nullopt}));
  return f;
}

// Compared byte for byte, so key order and spacing matter. "typeVersion" is expected although
// SampleAnswerFrame never sets it.
const char* kSampleMeta =
    R"({"typeVersion":[0,0],"notices":[{"severity":"info","text":"quillet query works. but not fully implemented"}]})";

// The sample data source's answer frame.
std::shared_ptr<Frame> SampleAnswerFrame() {
  auto f = NewFrame("the query type", NewField("response", nullopt, std::vector<std::string>{"ok"}));
  f->AppendNotices(Notice{NoticeSeverityInfo, "quillet query works. but not fully implemented"});
  return f;
}

// Labels, configuration and metadata that need escaping and the exponent form.
std::shared_ptr<Frame> MetadataFrame() {
  // The labels are given with "job" first, but the expected JSON in NodeCases has "env" first, so
  // this also pins the sorting of keys. Both fields are named "v", so they can be told apart only
  // by position.
  auto a = NewField("v", Labels{{"job", "<api>&"}, {"env", "prod"}}, std::vector<double>{1, 2});
  auto cfg = std::make_shared<FieldConfig>();
  cfg->DisplayName = "a<b";
  // Pins the short exponent form: the expected text is 1e-7, not 1e-07. The 1e21 below covers the
  // positive side, written 1e+21.
  cfg->Interval = 1e-7;
  a->SetConfig(cfg);
  // Empty labels differ from absent ones: Labels{} is expected as "labels" with the value {},
  // while nullopt gives no "labels" entry.
  auto b = NewField("v", Labels{}, std::vector<optional<int64_t>>{nullopt, 5});
  auto f = NewFrame("m&m", std::move(a), std::move(b));
  f->RefID = "B>";
  auto meta = std::make_shared<FrameMeta>();
  QueryStat stat;
  stat.DisplayName = "rows";
  stat.Value = 1e21;
  meta->Stats.push_back(stat);
  meta->ExecutedQueryString = "select <x>";
  f->SetMeta(meta);
  return f;
}

// The name is both the label in failure messages and the stem of the case's two files, so it must
// be unique and usable as a file name.
struct NodeCase {
  std::string name;
  std::shared_ptr<Frame> frame;
  std::string want;
};

// Metadata for meta, config and labels is passed to Describe as literal text. Describe does not
// derive it, so the JSON encoder is checked against fixed strings.
std::vector<NodeCase> NodeCases() {
  std::vector<NodeCase> cases;
  auto all = AllTypesFrame();
  cases.push_back({"all_types", all, Describe(*all, {{"name", "all types"}, {"refId", "A"}})});

  // Even without fields or a RefID the schema metadata carries "name" and "refId"; an empty refId
  // is written, not left out.
  auto none = std::make_shared<Frame>("empty");
  cases.push_back({"no_fields", none, Describe(*none, {{"name", "empty"}, {"refId", ""}})});

  auto no_rows = NewFrame("", NewField("t", Labels{}, std::vector<base::Time>{}),
                          NewField("s", nullopt, std::vector<optional<std::string>>{}),
                          NewField("e", nullopt, std::vector<EnumItemIndex>{}));
  auto enum_cfg = std::make_shared<FieldConfig>();
  enum_cfg->TypeConfig = FieldTypeConfig{EnumFieldConfig{std::vector<std::string>{"a", "b"}, {}, {}, {}}};
  no_rows->Fields[2]->SetConfig(enum_cfg);
  cases.push_back({"no_rows", no_rows,
                   Describe(*no_rows, {{"name", ""}, {"refId", ""}},
                            {{{"labels", "{}"}, {"tstype", "time"}},
                             {{"tstype", "string"}},
                             {{"config", R"({"type":{"enum":{"text":["a","b"]}}})"}, {"tstype", "enum"}}})});

  auto sample = SampleAnswerFrame();
  cases.push_back({"sample_answer", sample,
                   Describe(*sample, {{"meta", kSampleMeta}, {"name", "the query type"}, {"refId", ""}},
                            {{{"tstype", "string"}}})});

  auto one_ns = NewFrame("t", NewField("time", nullopt, std::vector<base::Time>{T(1)}));
  cases.push_back({"time_1ns", one_ns, Describe(*one_ns, {{"name", "t"}, {"refId", ""}})});

  auto meta = MetadataFrame();
  cases.push_back({"metadata", meta,
                   Describe(*meta,
                            {{"meta", R"({"typeVersion":[0,0],"stats":[{"displayName":"rows","value":1e+21}],)"
                                      R"("executedQueryString":"select \u003cx\u003e"})"},
                             {"name", "m&m"},
                             {"refId", "B>"}},
                            {{{"config", R"({"displayName":"a\u003cb","interval":1e-7})"},
                              {"labels", R"({"env":"prod","job":"\u003capi\u003e\u0026"})"},
                              {"tstype", "number"}},
                             {{"labels", "{}"}, {"tstype", "number"}}})});

  // Enough rows for bitmaps of many bytes, with an odd tail.
  std::vector<optional<double>> xs;
  std::vector<optional<std::string>> ss;
  std::vector<optional<bool>> bs;
  // 1003 rows are 125 full bitmap bytes plus 3 bits. The null patterns use the periods 7, 5 and
  // 11, so the nulls fall on shifting bit positions and differ between columns. Text lengths run
  // from 0 to 12; row 13, for example, is empty but not null.
  for (int i = 0; i < 1003; ++i) {
    xs.push_back(i % 7 == 3 ? nullopt : optional<double>(i * 0.25));
    ss.push_back(i % 5 == 0 ? nullopt : optional<std::string>(std::string(i % 13, 'a' + i % 26)));
    bs.push_back(i % 11 == 0 ? nullopt : optional<bool>(i % 3 == 0));
  }
  auto many = NewFrame("many", NewField("x", nullopt, xs), NewField("s", nullopt, ss), NewField("b", nullopt, bs));
  cases.push_back({"many_rows", many, Describe(*many, {{"name", "many"}, {"refId", ""}})});
  return cases;
}

// Writes every case file and its expectation where the node check asks for them
// (ORVANE_ARROW_CHECK_DIR, set by tests/node/run-arrow-check.sh); elsewhere checks that each
// case encodes and reads back.
TEST(ArrowNodeCheck, WritesCaseFiles) {
  const char* dir = std::getenv("ORVANE_ARROW_CHECK_DIR");
  for (const NodeCase& c : NodeCases()) {
    base::Result<std::string> file = MarshalArrow(*c.frame);
    ASSERT_TRUE(file.ok()) << c.name << ": " << file.error().Message();
    ASSERT_TRUE(UnmarshalArrowFrame(*file).ok()) << c.name;
    if (!dir) continue;
    // Binary mode keeps the bytes exact on platforms that translate line ends in text streams.
    std::ofstream(std::string(dir) + "/" + c.name + ".arrow", std::ios::binary) << *file;
    std::ofstream(std::string(dir) + "/" + c.name + ".json", std::ios::binary) << c.want;
  }
}

// --- Round trips through the kit's reader --------------------------------------------------------

void ExpectSameFrame(const Frame& got, const Frame& want) {
  // The ASSERT lines guard the dereferences and indexing after them. In a helper they leave only
  // this function, so a caller's loop goes on to its next case.
  EXPECT_EQ(got.Name, want.Name);
  EXPECT_EQ(got.RefID, want.RefID);
  ASSERT_EQ(got.Meta == nullptr, want.Meta == nullptr);
  if (want.Meta) {
    // Metadata and configuration are held by pointer, so their JSON is compared; comparing the
    // pointers would fail for equal contents.
    EXPECT_EQ(*got.Meta->MarshalJSON(), *want.Meta->MarshalJSON());
  }
  ASSERT_EQ(got.Fields.size(), want.Fields.size());
  for (size_t i = 0; i < want.Fields.size(); ++i) {
    const Field& g = *got.Fields[i];
    const Field& w = *want.Fields[i];
    EXPECT_EQ(g.Name, w.Name) << i;
    EXPECT_EQ(g.Type(), w.Type()) << w.Name;
    EXPECT_EQ(g.Labels, w.Labels) << w.Name;
    ASSERT_EQ(g.Config == nullptr, w.Config == nullptr) << w.Name;
    if (w.Config) {
      EXPECT_EQ(*g.Config->MarshalJSON(), *w.Config->MarshalJSON()) << w.Name;
    }
    int64_t gn, wn;
    // Comparing the text and not the elements lets NaN match NaN, keeps -0 distinct from 0, and
    // accepts a saturated instant: base::Time() comes back as the earliest int64 nanosecond, and
    // both print the same number. The counts are ignored because nulls show in the text.
    EXPECT_EQ(ValuesJSON(g, &gn), ValuesJSON(w, &wn)) << w.Name;
  }
}

TEST(ArrowFrame, RoundTripsEveryCaseThroughTheReader) {
  for (const NodeCase& c : NodeCases()) {
    base::Result<std::string> file = MarshalArrow(*c.frame);
    ASSERT_TRUE(file.ok()) << c.name;
    base::Result<std::shared_ptr<Frame>> back = UnmarshalArrowFrame(*file);
    ASSERT_TRUE(back.ok()) << c.name << ": " << back.error().Message();
    SCOPED_TRACE(c.name);
    ExpectSameFrame(**back, *c.frame);
  }
}

// Checks the schema against literals, without Describe or ExpectSameFrame, so a mistake shared by
// those helpers and the encoder would still show here.
TEST(ArrowFrame, SchemaAndMetadataOfTheSampleAnswer) {
  base::Result<std::string> file = MarshalArrow(*SampleAnswerFrame());
  ASSERT_TRUE(file.ok());
  base::Result<ArrowTable> t = ReadArrowFile(*file);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->schema.metadata, (ArrowMetadata{{"meta", kSampleMeta}, {"name", "the query type"}, {"refId", ""}}));
  ASSERT_EQ(t->schema.fields.size(), 1u);
  EXPECT_EQ(t->schema.fields[0], (ArrowField{"response", ArrowType::Utf8(), false, {{"tstype", "string"}}}));
  EXPECT_EQ(t->num_rows, 1);
  EXPECT_EQ(t->columns[0].values.view(), "ok");
}

TEST(ArrowFrame, TableColumnsHoldTheArrowLayout) {
  // Nine rows are the fewest that push a bitmap into a second byte.
  auto f = NewFrame(
      "",
      NewField("b", nullopt, std::vector<optional<bool>>{true, nullopt, false, true, true, true, true, true, false}),
      NewField("s", nullopt, std::vector<optional<std::string>>{"ab", nullopt, "", "c", nullopt, "d", "", "", "e"}),
      NewField("t", nullopt,
               std::vector<base::Time>{T(1), base::Time(), base::Time::Unix(int64_t{1} << 40), T(-5), T(0), T(0), T(0),
                                       T(0), T(0)}),
      NewField("x", nullopt, std::vector<optional<double>>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  base::Result<ArrowTable> t = FrameToArrowTable(*f);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  ASSERT_TRUE(t->Validate().ok());
  EXPECT_EQ(t->num_rows, 9);
  // Bool: validity 1011 1111 / 1, values 1001 1111 / 0 (LSB first).
  EXPECT_EQ(t->columns[0].null_count, 1);
  // Row 0 is the lowest bit. Rows 0 to 7 are valid except row 1, which gives 0xfd, and row 8 gives
  // 0x01.
  EXPECT_EQ(t->columns[0].validity.view(), std::string("\xfd\x01", 2));
  // Rows 0 and 3 to 7 are true: 1 + 8 + 16 + 32 + 64 + 128 = 0xf9. The null row leaves its value
  // bit at 0. The explicit length is needed because the second byte is zero and would end a C
  // string.
  EXPECT_EQ(t->columns[0].values.view(), std::string("\xf9\x00", 2));
  // Text: null rows repeat the previous offset.
  EXPECT_EQ(t->columns[1].null_count, 2);
  // Nine rows need ten offsets, and row i spans offsets i to i + 1. Row 0 "ab" spans 0 to 2, rows
  // 1 (null) and 2 (empty) stay at 2, and row 3 "c" ends at 3.
  const int32_t offsets[] = {0, 2, 2, 2, 3, 3, 4, 4, 4, 5};
  EXPECT_EQ(t->columns[1].offsets.view(), std::string(reinterpret_cast<const char*>(offsets), sizeof offsets));
  EXPECT_EQ(t->columns[1].values.view(), "abcde");
  // Time: nanoseconds, saturated outside the int64 range.
  std::vector<int64_t> ns(9);
  // 72 bytes are nine int64 values; copying them out avoids reading the byte buffer through a
  // pointer of another type.
  std::memcpy(ns.data(), t->columns[2].values.data(), 72);
  EXPECT_EQ(ns[0], 1);
  EXPECT_EQ(ns[1], kMin64) << "the zero instant saturates";
  EXPECT_EQ(ns[2], kMax64);
  EXPECT_EQ(ns[3], -5);
  // A nullable column without nulls needs no bitmap and is still nullable.
  EXPECT_EQ(t->columns[3].null_count, 0);
  EXPECT_TRUE(t->columns[3].validity.empty());
  EXPECT_TRUE(t->schema.fields[3].nullable);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(t->columns[3].values.data()) % 64, 0u) << "owned buffers are aligned";

  // The table writes the same file as MarshalArrow.
  base::Result<std::string> a = WriteArrowFile(*t);
  // Building a table and then writing it must give the same bytes as encoding the frame directly,
  // so a change to one path has to be matched in the other.
  base::Result<std::string> b = MarshalArrow(*f);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
}

TEST(ArrowFrame, FailsAsTheFrameRulesSay) {
  // Frames come from a function, so each case builds its own when it runs. The expected text is
  // the whole message, not a fragment.
  struct Case {
    const char* name;
    std::function<std::shared_ptr<Frame>()> make;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"null field",
       [] {
         auto f = NewFrame("", NewField("a", nullopt, std::vector<int8_t>{1}));
         f->Fields.push_back(nullptr);
         return f;
       },
       "frame's field at index 1 is nil"},
      {"field without a vector",
       [] {
         // A default-constructed field has no values behind it and must report the same error as a
         // null pointer, here at index 0.
         auto f = std::make_shared<Frame>();
         f->Fields.push_back(std::make_unique<Field>());
         return f;
       },
       "frame's field at index 0 is nil"},
      {"different lengths",
       [] {
         // Field 1 matches field 0, so the message has to name field 2, the first one whose length
         // differs from that of field 0.
         return NewFrame("", NewField("a", nullopt, std::vector<int8_t>{1, 2}),
                         NewField("b", nullopt, std::vector<int8_t>{1, 2}),
                         NewField("c", nullopt, std::vector<std::string>{"x", "y", "z"}));
       },
       "frame has different field lengths, field 0 is len 2 but field 2 is len 3"},
      {"config that does not encode",
       [] {
         auto f = NewFrame("", NewField("a", nullopt, std::vector<int8_t>{1}));
         auto cfg = std::make_shared<FieldConfig>();
         // JSON cannot express NaN, so encoding the configuration fails, and that error must reach
         // the caller unchanged.
         cfg->Interval = NAN;
         f->Fields[0]->SetConfig(cfg);
         return f;
       },
       UnsupportedValueError(NAN).Message()},
      {"meta that does not encode",
       [] {
         auto f = NewFrame("", NewField("a", nullopt, std::vector<int8_t>{1}));
         auto meta = std::make_shared<FrameMeta>();
         meta->Stats.emplace_back();
         meta->Stats[0].Value = INFINITY;
         f->SetMeta(meta);
         return f;
       },
       UnsupportedValueError(INFINITY).Message()},
  };
  for (const Case& c : cases) {
    auto frame = c.make();
    base::Result<std::string> file = MarshalArrow(*frame);
    ASSERT_FALSE(file.ok()) << c.name;
    EXPECT_EQ(file.error().Message(), c.want) << c.name;
    // The table path must fail with the same message as the file path.
    base::Result<ArrowTable> table = FrameToArrowTable(*frame);
    ASSERT_FALSE(table.ok()) << c.name;
    EXPECT_EQ(table.error().Message(), c.want) << c.name;
  }
}

TEST(ArrowFrame, FramesEncodeInOrderOrFailWhole) {
  Frames frames{SampleAnswerFrame(), AllTypesFrame()};
  base::Result<std::vector<std::string>> files = MarshalArrow(frames);
  ASSERT_TRUE(files.ok());
  ASSERT_EQ(files->size(), 2u);
  // Each file must equal the one that encoding its frame alone gives, so a frame's output does not
  // depend on its neighbours in the list.
  EXPECT_EQ((*files)[0], *MarshalArrow(*frames[0]));
  EXPECT_EQ((*files)[1], *MarshalArrow(*frames[1]));
  // An empty list is a success with no files, not an error.
  EXPECT_TRUE(MarshalArrow(Frames{})->empty());

  frames.push_back(nullptr);
  files = MarshalArrow(frames);
  ASSERT_FALSE(files.ok());
  EXPECT_EQ(files.error().Message(), "frame can not be nil");

  auto bad =
      NewFrame("", NewField("a", nullopt, std::vector<int8_t>{1}), NewField("b", nullopt, std::vector<int8_t>{}));
  // The bad frame stands before the null one and its error is expected, so a later null must not
  // take precedence over an earlier failure.
  files = MarshalArrow(Frames{SampleAnswerFrame(), bad, nullptr});
  ASSERT_FALSE(files.ok());
  EXPECT_EQ(files.error().Message(), "frame has different field lengths, field 0 is len 1 but field 1 is len 0");
}

TEST(ArrowFrame, EncodingLeavesTheFrameUnchanged) {
  auto f = MetadataFrame();
  base::Result<std::string> first = MarshalArrow(*f);
  base::Result<std::string> second = MarshalArrow(*f);
  ASSERT_TRUE(first.ok() && second.ok());
  // Equal bytes from two runs show that encoding is repeatable; the check below confirms that the
  // nullable column still holds its null and its 5.
  EXPECT_EQ(*first, *second);
  int64_t n;
  EXPECT_EQ(ValuesJSON(*f->Fields[1], &n), "[null,\"5\"]");
}

// Encoding only reads the frame: several tasks may encode the same frame at once (the thread
// sanitizer build checks that nothing is shared behind the scenes).
TEST(ArrowFrame, EncodesConcurrently) {
  const auto frame = AllTypesFrame();
  const std::string want = *MarshalArrow(*frame);
  // Sized before the threads start, so each writes to its own element and the vector never
  // reallocates under them.
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    // The index is captured by value because the loop changes i while earlier threads are still
    // running; everything else is shared by reference.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) got[i] = *MarshalArrow(*frame);
    });
  }
  // All threads are joined before the results are read, which makes the comparison below free of
  // races.
  for (auto& t : threads) t.join();
  for (const std::string& g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace orvane::data
