#include "json/typed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>

namespace orvane::json {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

struct Legend {
  std::string format;
  int32_t width = 7;
};
ORVANE_JSON_MEMBERS(Legend, format, width)

struct Model {
  int8_t i8 = 0;
  int16_t i16 = 0;
  int32_t i32 = 0;
  int64_t i64 = 0;
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  double f64 = 0;
  float f32 = 0;
  bool flag = false;
  std::string text = "default";
  std::optional<int64_t> limit;
  std::vector<std::string> tags;
  std::map<std::string, double> weights;
  Legend legend;
  std::vector<Legend> legends;
  base::Duration step{minutes(1)};
  base::Time from;
  RawMessage extra;
  std::string renamed;
};
ORVANE_JSON_NAMED_MEMBERS(Model, (i8, "i8"), (i16, "i16"), (i32, "i32"), (i64, "i64"), (u8, "u8"), (u16, "u16"),
                          (u32, "u32"), (u64, "u64"), (f64, "f64"), (f32, "f32"), (flag, "flag"), (text, "text"),
                          (limit, "limit"), (tags, "tags"), (weights, "weights"), (legend, "legend"),
                          (legends, "legends"), (step, "step"), (from, "from"), (extra, "extra"),
                          (renamed, "other.name"))

TEST(TypedJSON, DecodesEveryMemberForm) {
  struct Case {
    const char* text;
    std::function<bool(const Model&)> check;
  };
  const Case cases[] = {
      {R"({"i8":-128,"i16":32767,"i32":-2147483648,"i64":-9223372036854775808})",
       [](const Model& m) { return m.i8 == -128 && m.i16 == 32767 && m.i32 == INT32_MIN && m.i64 == INT64_MIN; }},
      {R"({"u8":255,"u16":65535,"u32":4294967295,"u64":18446744073709551615})",
       [](const Model& m) { return m.u8 == 255 && m.u16 == 65535 && m.u32 == UINT32_MAX && m.u64 == UINT64_MAX; }},
      {R"({"u64":0,"i64":9223372036854775807})", [](const Model& m) { return m.u64 == 0 && m.i64 == INT64_MAX; }},
      {R"({"f64":1.5e300,"f32":0.1,"flag":true})",
       [](const Model& m) { return m.f64 == 1.5e300 && m.f32 == 0.1f && m.flag; }},
      {R"({"f64":7})", [](const Model& m) { return m.f64 == 7; }},
      {R"({"text":"a\"b\u00e9"})", [](const Model& m) { return m.text == "a\"b\xc3\xa9"; }},
      {R"({"limit":5})", [](const Model& m) { return m.limit == 5; }},
      {R"({"limit":null})", [](const Model& m) { return !m.limit.has_value(); }},
      {R"({"tags":["a","b"],"weights":{"x":1,"y":2.5}})",
       [](const Model& m) {
         return m.tags == std::vector<std::string>{"a", "b"} &&
                m.weights == std::map<std::string, double>{{"x", 1}, {"y", 2.5}};
       }},
      {R"({"legend":{"format":"{{host}}"},"legends":[{"width":1},{}]})",
       [](const Model& m) {
         return m.legend.format == "{{host}}" && m.legend.width == 7 && m.legends.size() == 2 &&
                m.legends[0].width == 1 && m.legends[1].width == 7;
       }},
      // Durations: milliseconds, texts of every unit, signs and fractions.
      {R"({"step":250})", [](const Model& m) { return m.step == milliseconds(250); }},
      {R"({"step":1.5})", [](const Model& m) { return m.step == nanoseconds(1500000); }},
      {R"({"step":"5m"})", [](const Model& m) { return m.step == minutes(5); }},
      {R"({"step":"1h30m"})", [](const Model& m) { return m.step == minutes(90); }},
      {R"({"step":"250ms"})", [](const Model& m) { return m.step == milliseconds(250); }},
      {R"({"step":"-1.5s"})", [](const Model& m) { return m.step == milliseconds(-1500); }},
      {R"({"step":"1us2ns"})", [](const Model& m) { return m.step == nanoseconds(1002); }},
      {R"({"step":"0"})", [](const Model& m) { return m.step == nanoseconds(0); }},
      // Times: RFC 3339 and epoch milliseconds.
      {R"({"from":"2024-03-05T07:08:09.5Z"})",
       [](const Model& m) { return m.from.Equal(base::Time::Unix(1709622489, 500000000)); }},
      {R"({"from":1709622489500})",
       [](const Model& m) { return m.from.Equal(base::Time::Unix(1709622489, 500000000)); }},
      // Raw values are kept byte for byte, null included.
      {R"({"extra": {"a" : [1, 2]} })", [](const Model& m) { return m.extra.bytes == R"({"a" : [1, 2]})"; }},
      {R"({"extra":null})", [](const Model& m) { return m.extra.bytes == "null"; }},
      // Renamed members answer to their JSON name only.
      {R"({"other.name":"x","renamed":"y"})", [](const Model& m) { return m.renamed == "x"; }},
      // Unknown members are skipped, whatever they hold; a null keeps the default.
      {R"({"nope":{"deep":[1,{"x":null}]},"text":null,"i32":null})",
       [](const Model& m) { return m.text == "default" && m.i32 == 0; }},
      // Missing members keep their defaults; a repeated one keeps its last value.
      {R"({})", [](const Model& m) { return m.text == "default" && m.step == minutes(1) && m.legend.width == 7; }},
      {R"({"i32":1,"i32":2})", [](const Model& m) { return m.i32 == 2; }},
      {" \n{\"flag\":true}\t", [](const Model& m) { return m.flag; }},
  };
  for (const Case& c : cases) {
    base::Result<Model> m = Decode<Model>(c.text);
    ASSERT_TRUE(m.ok()) << c.text << ": " << m.error().Message();
    EXPECT_TRUE(c.check(*m)) << c.text;
  }
}

TEST(TypedJSON, ErrorsNameThePathAndNeverQuoteTheText) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"legend":{"format":12}})", R"(decode Model: member "legend.format": expected a string, found a number)"},
      {R"({"tags":["a","b",{"secret":"hunter2"}]})",
       R"(decode Model: member "tags[2]": expected a string, found an object)"},
      {R"({"legends":[{},{"width":"w"}]})",
       R"(decode Model: member "legends[1].width": expected an integer, found a string)"},
      {R"({"weights":{"x":true}})", R"(decode Model: member "weights.x": expected a number, found a boolean)"},
      {R"({"i8":128})",
       R"(decode Model: member "i8": expected an integer from -128 to 127, found a number out of range)"},
      {R"({"i8":-129})",
       R"(decode Model: member "i8": expected an integer from -128 to 127, found a number out of range)"},
      {R"({"u8":256})", R"(decode Model: member "u8": expected an integer from 0 to 255, found a number out of range)"},
      {R"({"i16":-32769})",
       R"(decode Model: member "i16": expected an integer from -32768 to 32767, found a number out of range)"},
      {R"({"u16":-1})",
       R"(decode Model: member "u16": expected an integer from 0 to 65535, found a number out of range)"},
      {R"({"i32":2147483648})",
       R"(decode Model: member "i32": expected an integer from -2147483648 to 2147483647, found a number out of range)"},
      {R"({"u32":4294967296})",
       R"(decode Model: member "u32": expected an integer from 0 to 4294967295, found a number out of range)"},
      {R"({"i64":9223372036854775808})",
       R"(decode Model: member "i64": expected an integer from -9223372036854775808 to 9223372036854775807, found a number out of range)"},
      {R"({"u64":18446744073709551616})",
       R"(decode Model: member "u64": expected an integer from 0 to 18446744073709551615, found a number out of range)"},
      {R"({"i32":1.5})",
       R"(decode Model: member "i32": expected an integer, found a number with a fraction or exponent)"},
      {R"({"i32":1e3})",
       R"(decode Model: member "i32": expected an integer, found a number with a fraction or exponent)"},
      {R"({"f32":1e39})",
       R"(decode Model: member "f32": expected a number within the range of float, found a number out of range)"},
      {R"({"flag":"true"})", R"(decode Model: member "flag": expected a boolean, found a string)"},
      {R"({"limit":"5"})", R"(decode Model: member "limit": expected an integer, found a string)"},
      {R"({"step":"5 minutes"})",
       R"(decode Model: member "step": expected a duration (a number of milliseconds or a text such as "1h30m"), found a string that is not one)"},
      {R"({"step":"5"})",
       R"(decode Model: member "step": expected a duration (a number of milliseconds or a text such as "1h30m"), found a string that is not one)"},
      {R"({"step":[]})",
       R"(decode Model: member "step": expected a duration (a number of milliseconds or a text such as "1h30m"), found an array)"},
      {R"({"from":"yesterday"})",
       R"(decode Model: member "from": expected a time (an RFC 3339 text or a number of milliseconds since 1970), found a string that is not one)"},
      {R"({"legend":[]})", R"(decode Model: member "legend": expected an object, found an array)"},
      {R"({"tags":"a"})", R"(decode Model: member "tags": expected an array, found a string)"},
      {R"([1])", R"(decode Model: expected an object, found an array)"},
      {"", R"(decode Model: expected an object, found end of input)"},
      // Broken text: the position and the reader's complaint, without the text around it.
      {R"({"text":"hunter2" "x":1})", R"(decode Model: invalid JSON at byte 19: expect , or }, but found ")"},
      {R"({"legend":{"format":"hunter2})",
       R"(decode Model: member "legend.format": invalid JSON at byte 29: unterminated string)"},
      {R"({"i32":12x})", R"(decode Model: invalid JSON at byte 10: expect , or }, but found x)"},
      {R"({"f64":-hunter2})", R"(decode Model: member "f64": invalid JSON at byte 9: invalid number)"},
      {R"({"flag":true} {"flag":false})", R"(decode Model: invalid JSON at byte 15: expect end of input, but found {)"},
  };
  for (const auto& [text, want] : cases) {
    base::Result<Model> m = Decode<Model>(text);
    ASSERT_FALSE(m.ok()) << text;
    EXPECT_EQ(m.error().Message(), want) << text;
    EXPECT_EQ(m.error().Message().find("hunter2"), std::string::npos) << text;
  }
}

struct Node {
  std::vector<Node> children;
};
ORVANE_JSON_MEMBERS(Node, children)

TEST(TypedJSON, BoundsTheNestingOfSelfReferringTypes) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += R"({"children":[)";
  for (int i = 0; i < 2000; ++i) text += "]}";
  base::Result<Node> n = Decode<Node>(text);
  ASSERT_FALSE(n.ok());
  EXPECT_NE(n.error().Message().find("exceeded the maximum nesting of 512"), std::string::npos);
  // Within the bound the same shape decodes.
  text.clear();
  for (int i = 0; i < 100; ++i) text += R"({"children":[)";
  for (int i = 0; i < 100; ++i) text += "]}";
  EXPECT_TRUE(Decode<Node>(text).ok());
}

TEST(TypedJSON, DecodeIntoKeepsWhatTheTextLeavesOut) {
  Model m;
  m.text = "kept";
  m.tags = {"old"};
  m.limit = 3;
  ASSERT_FALSE(DecodeInto(R"({"i32":4,"tags":["new"]})", m));
  EXPECT_EQ(m.text, "kept");
  EXPECT_EQ(m.limit, 3);
  EXPECT_EQ(m.i32, 4);
  EXPECT_EQ(m.tags, std::vector<std::string>{"new"});
  // Containers that are not described structs decode too; the message names their type.
  auto list = Decode<std::vector<int32_t>>("[1,\"a\"]");
  ASSERT_FALSE(list.ok());
  EXPECT_NE(list.error().Message().find(R"(member "[1]": expected an integer, found a string)"), std::string::npos);
}

TEST(TypedJSON, EncodeWritesWhatDecodeReads) {
  Model m;
  m.i8 = -8;
  m.u64 = UINT64_MAX;
  m.f64 = 0.25;
  m.f32 = 0.1f;
  m.text = "<tag>";
  m.limit = 9;
  m.tags = {"a"};
  m.weights = {{"w", 1}};
  m.legend.format = "f";
  m.legends.resize(1);
  m.step = minutes(90) + milliseconds(500);
  m.from = base::Time::Unix(1709622489, 5).UTC();
  m.extra.bytes = R"({"k":[1]})";
  m.renamed = "r";
  const std::string text = Encode(m);
  EXPECT_EQ(text, R"({"i8":-8,"i16":0,"i32":0,"i64":0,"u8":0,"u16":0,"u32":0,"u64":18446744073709551615,"f64":0.25,)"
                  R"("f32":0.1,"flag":false,"text":"\u003ctag\u003e","limit":9,"tags":["a"],"weights":{"w":1},)"
                  R"("legend":{"format":"f","width":7},"legends":[{"format":"","width":7}],"step":"1h30m0.5s",)"
                  R"("from":"2024-03-05T07:08:09.000000005Z","extra":{"k":[1]},"other.name":"r"})");
  base::Result<Model> back = Decode<Model>(text);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(Encode(*back), text);
  // Years that RFC 3339 cannot write go out as epoch milliseconds, which decode again.
  Model far;
  far.from = base::Time::UnixMilli(int64_t{400000000000000}).UTC();  // in the year 14645
  base::Result<Model> far_back = Decode<Model>(Encode(far));
  ASSERT_TRUE(far_back.ok()) << far_back.error().Message();
  EXPECT_TRUE(far_back->from.Equal(far.from));
  Model empty;
  empty.extra = {};
  EXPECT_NE(Encode(empty).find(R"("limit":null)"), std::string::npos);
  EXPECT_NE(Encode(empty).find(R"("extra":null)"), std::string::npos);
}

TEST(TypedJSON, DurationTexts) {
  const std::pair<const char*, int64_t> parse[] = {
      {"0", 0},
      {"1ns", 1},
      {"1.5us", 1500},
      {"1\u00b5s", 1000},
      {"1\u03bcs", 1000},
      {"+2ms", 2000000},
      {".5s", 500000000},
      {"1h1m1s", 3661000000000},
      {"-2562047h47m16.854775808s", INT64_MIN},
      {"2562047h47m16.854775807s", INT64_MAX},
  };
  for (const auto& [text, ns] : parse) {
    base::Result<base::Duration> d = ParseDuration(text);
    ASSERT_TRUE(d.ok()) << text << ": " << d.error().Message();
    EXPECT_EQ(d->count(), ns) << text;
  }
  for (const char* bad :
       {"", "-", "1", "s", "1x", "1.s.", "2562047h47m16.854775808s", "9999999999999999999h", "1m-1s"}) {
    EXPECT_FALSE(ParseDuration(bad).ok()) << bad;
  }
  const std::pair<int64_t, const char*> format[] = {
      {0, "0s"},
      {999, "999ns"},
      {1500, "1.5\u00b5s"},
      {250000000, "250ms"},
      {1500000000, "1.5s"},
      {3600000000000, "1h0m0s"},
      {-5400000000000, "-1h30m0s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& [ns, text] : format) {
    EXPECT_EQ(FormatDuration(nanoseconds(ns)), text);
    EXPECT_EQ(ParseDuration(text)->count(), ns) << text;
  }
}

}  // namespace
}  // namespace orvane::json
