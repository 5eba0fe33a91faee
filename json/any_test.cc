#include "json/any.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "base/time.h"
#include "json/raw_message.h"

namespace orvane::json {
namespace {

struct Point final : base::JsonMarshaler {
  int x = 0;
  bool fail = false;
  bool MarshalJSON(Writer& w) const override {
    w.BeginObject();
    w.Key("x");
    w.Int(x);
    if (fail) return false;  // half written: WriteAny must undo it
    w.EndObject();
    return true;
  }
};

struct NoForm {};

// A refusal gives nullopt only when out is empty again. Otherwise the leftover text comes back as
// a value, which no case expects, so a missing rollback fails the comparison and shows what
// remained.
std::optional<std::string> Encode(const base::Any& v) {
  std::string out;
  Writer w(out);
  if (!WriteAny(w, v)) {
    if (!out.empty()) return "writer changed: " + out;
    return std::nullopt;
  }
  return out;
}

// Wraps from the inside out: Nested(2) is [[1]], with the 1 at depth 2.
base::Any Nested(int levels) {
  base::Any v = int64_t{1};
  for (int i = 0; i < levels; ++i) v = std::vector<base::Any>{v};
  return v;
}

TEST(WriteAny, KnownForms) {
  const base::Time t = base::Time::Date(2024, 3, 5, 7, 8, 9, 500000000, base::Location::UTC());
  Point p;
  p.x = 3;
  struct Case {
    base::Any v;
    const char* want;
  };
  // The integer rows include the int64 minimum and the uint64 maximum; the latter would lose
  // digits if it passed through a double. The map with mixed case shows byte order: 'B' (0x42)
  // comes before 'a' (0x61).
  const Case cases[] = {
      {base::Any(), "null"},
      {base::Null{}, "null"},
      {true, "true"},
      {int8_t{-5}, "-5"},
      {uint8_t{200}, "200"},
      {int16_t{-300}, "-300"},
      {uint16_t{60000}, "60000"},
      {int32_t{-7}, "-7"},
      {uint32_t{4000000000u}, "4000000000"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {42LL, "42"},
      {0.1f, "0.1"},
      {1e21, "1e+21"},
      {1e-7, "1e-07"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {t, R"("2024-03-05T07:08:09.5Z")"},
      {t.In(base::Location::Fixed(3600)), R"("2024-03-05T08:08:09.5+01:00")"},
      {base::Time(), R"("0001-01-01T00:00:00Z")"},
      {base::Duration(1500000000), "1500000000"},
      {base::Error(), "null"},
      {base::New("bad <thing>"), R"("bad \u003cthing\u003e")"},
      {RawMessage{" {\"a\": [1, 2]}\n"}, R"({"a": [1, 2]})"},
      {RawMessage{}, "null"},
      {std::optional<int32_t>(), "null"},
      {std::optional<double>(2.5), "2.5"},
      {std::optional<std::string>("s"), R"("s")"},
      {std::vector<int32_t>{1, -2}, "[1,-2]"},
      {std::vector<bool>{true, false}, "[true,false]"},
      {std::vector<std::string>{"a", "b"}, R"(["a","b"])"},
      {std::vector<double>{}, "[]"},
      {std::vector<base::Any>{int64_t{1}, "a", base::Any(), std::vector<base::Any>{}}, R"([1,"a",null,[]])"},
      {std::map<std::string, base::Any>{{"b", int64_t{1}}, {"a", "x"}, {"B", true}}, R"({"B":true,"a":"x","b":1})"},
      {std::map<std::string, std::string>{{"z", "1"}, {"y", "2"}}, R"({"y":"2","z":"1"})"},
      {std::map<std::string, double>{{"v", 0.5}}, R"({"v":0.5})"},
      {p, R"({"x":3})"},
      {std::vector<base::Any>{p, p}, R"([{"x":3},{"x":3}])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Encode(c.v), c.want) << c.v.TypeName();
  }
  EXPECT_EQ(Encode(Nested(kMaxAnyDepth)), std::string(kMaxAnyDepth, '[') + "1" + std::string(kMaxAnyDepth, ']'));
}

TEST(WriteAny, ValuesWithoutFormLeaveTheWriterUnchanged) {
  Point half;
  half.fail = true;
  // Several containers hold a good value before the bad one, so there is output to undo: the
  // vector of 1 and NaN has already written [1 when it fails.
  const base::Any cases[] = {
      NoForm{},
      std::nan(""),
      std::numeric_limits<float>::infinity(),
      std::vector<double>{1, std::nan("")},
      std::optional<double>(-std::numeric_limits<double>::infinity()),
      std::map<std::string, base::Any>{{"a", int64_t{1}}, {"b", NoForm{}}},
      std::vector<base::Any>{int64_t{1}, std::vector<base::Any>{NoForm{}}},
      base::Time::Date(10000, 1, 1, 0, 0, 0, 0, base::Location::UTC()),
      base::Time::Date(-1, 1, 1, 0, 0, 0, 0, base::Location::UTC()),
      RawMessage{"{"},
      RawMessage{"1 2"},
      RawMessage{"   "},
      half,
      std::vector<base::Any>{half},
      std::vector<char>{'a'},
      Nested(kMaxAnyDepth + 1),
  };
  for (const base::Any& v : cases) {
    EXPECT_EQ(Encode(v), std::nullopt) << v.TypeName();
  }
  // Inside a document, the separators stay right after a refused value.
  std::string out;
  Writer w(out);
  w.BeginArray();
  w.Int(1);
  // Encode sees only leftover text; this checks the separator state too. The refused array has
  // already written its 2, yet 3 must follow 1 with exactly one comma.
  EXPECT_FALSE(WriteAny(w, std::vector<base::Any>{int64_t{2}, NoForm{}}));
  EXPECT_TRUE(WriteAny(w, int64_t{3}));
  w.EndArray();
  EXPECT_EQ(out, "[1,3]");
}

TEST(ReadAny, GenericDecoding) {
  Reader r(R"({"a":[1,"x",true,null,{"b":2.5}],"e":{},"d":1,"d":"last"})");
  base::Any v;
  ASSERT_TRUE(ReadAny(r, v)) << r.ErrorText();
  const auto& m = v.As<std::map<std::string, base::Any>>();
  // The input names four members, but d comes twice and counts once.
  ASSERT_EQ(m.size(), 3u);
  const auto& list = m.at("a").As<std::vector<base::Any>>();
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].As<double>(), 1.0);
  EXPECT_EQ(list[1].As<std::string>(), "x");
  EXPECT_EQ(list[2].As<bool>(), true);
  EXPECT_FALSE(list[3].has_value());
  using Object = std::map<std::string, base::Any>;
  EXPECT_EQ(list[4].As<Object>().at("b").As<double>(), 2.5);
  EXPECT_EQ(m.at("d").As<std::string>(), "last");
  // Writing back sorts the keys, so d precedes e although the input had e first, and the 1 that
  // was read as a double prints without a fraction.
  EXPECT_EQ(Encode(v), R"({"a":[1,"x",true,null,{"b":2.5}],"d":"last","e":{}})");
}

TEST(ReadAny, ErrorsAndDepthLimit) {
  {
    const std::string in = std::string(kMaxAnyDepth, '[') + std::string(kMaxAnyDepth, ']');
    Reader r(in);
    base::Any v;
    EXPECT_TRUE(ReadAny(r, v)) << r.ErrorText();
  }
  {
    // The brackets balance, so depth is the sole reason to refuse this input.
    const std::string in = std::string(kMaxAnyDepth + 1, '[') + std::string(kMaxAnyDepth + 1, ']');
    Reader r(in);
    base::Any v;
    EXPECT_FALSE(ReadAny(r, v));
    // The 38 characters end just after "1000, ", which leaves the rest of the reader's text
    // unchecked.
    EXPECT_EQ(r.ErrorText().substr(0, 38), "ReadAny: exceeded max depth of 1000, e");
  }
  // Each input fails at a different step: no value after a comma, a number beyond the double
  // range, a bracket where a value should start, and a missing colon.
  const std::pair<const char*, const char*> cases[] = {
      {"[1,", "Skip: expect value, but found end of input"},
      {"{\"a\":1e999}", "ReadFloat64: number out of range: 1e999"},
      {"]", "Skip: expect value, but found ]"},
      {"{\"a\" 1}", "ReadObject: expect :, but found 1"},
  };
  for (const auto& [json, want] : cases) {
    Reader r(json);
    base::Any v;
    EXPECT_FALSE(ReadAny(r, v)) << json;
    const auto* e = base::As<ReaderError>(r.error());
    ASSERT_NE(e, nullptr) << json;
    EXPECT_EQ(e->operation() + ": " + e->message(), want) << json;
  }
}

TEST(WriteCompact, RewritesOneValueOrLeavesTheWriterAlone) {
  const std::pair<std::string, std::string> good[] = {
      {" { \"k\" :\t[1, -0.5E+3, \"\\u003c\"] }\n", R"({"k":[1,-0.5E+3,"\u003c"]})"},
      {R"("\u2028 \ud83d\ude00")", "\"\\u2028 \U0001F600\""},
      {"[[],{},[{}]]", "[[],{},[{}]]"},
      {std::string(Reader::kMaxDepth, '[') + std::string(Reader::kMaxDepth, ']'),
       std::string(Reader::kMaxDepth, '[') + std::string(Reader::kMaxDepth, ']')},  // no recursion
  };
  for (const auto& [in, want] : good) {
    std::string out;
    Writer w(out);
    w.BeginArray();
    EXPECT_TRUE(WriteCompact(w, in)) << in.substr(0, 40);
    w.EndArray();
    EXPECT_EQ(out, "[" + want + "]") << in.substr(0, 40);
  }
  const std::pair<std::string, std::string> bad[] = {
      {"", "expect value, but found end of input"},
      {"{\"a\":1", "expect , or }, but found end of input"},
      {"1 2", "expect end of input, but found 2"},
      {"[\"\xff\"]", "invalid UTF-8"},
      {std::string(Reader::kMaxDepth + 1, '['), "exceeded max depth of 10000"},
  };
  for (const auto& [in, want] : bad) {
    std::string out = "[1";
    Writer w(out);
    base::Error err;
    EXPECT_FALSE(WriteCompact(w, in, &err)) << in.substr(0, 40);
    EXPECT_EQ(out, "[1");
    EXPECT_NE(err.Message().find(want), std::string::npos) << err.Message();
  }
}

}  // namespace
}  // namespace orvane::json
