/*
 * Pins the JSON text that thresholds and value mappings write, and what reading leaves in an
 * object after success and after failure. Writing goes through a small template that returns the
 * text; reading calls UnmarshalJSON, whose error tests false on success, so ASSERT_FALSE marks
 * inputs that must be read. Several objects are filled beforehand, which shows whether old
 * contents are replaced or kept.
 */
#include <gtest/gtest.h>

#include <limits>

#include "data/field_config.h"
#include "json/reader.h"

namespace orvane::data {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

template <class T>
std::string Json(const T& v) {
  std::string out;
  json::Writer w(out);
  v.WriteJSON(w);
  return out;
}

TEST(Threshold, WritesNullForTheBaseStepAndOmitsEmptyTexts) {
  EXPECT_EQ(Json(NewThreshold(-kInf, "green", "")), R"({"value":null,"color":"green"})");
  EXPECT_EQ(Json(NewThreshold(1e6, "", "s")), R"({"value":1e+06,"state":"s"})");
  // Missing steps give null and an empty list gives [], and the mode is written even when empty.
  EXPECT_EQ(Json(ThresholdsConfig{"absolute", std::nullopt}), R"({"mode":"absolute","steps":null})");
  EXPECT_EQ(Json(ThresholdsConfig{"", std::vector<Threshold>{}}), R"({"mode":"","steps":[]})");
}

TEST(Threshold, ReadsValueOnlyWhenANumberFollows) {
  struct Case {
    const char* input;
    Threshold want;
  };
  // Only a JSON number sets the value: "5" in quotes is not converted, and the object {"a":[1]} is
  // skipped whole, so the color after it is still read. A null document counts as an empty one.
  for (const Case& c :
       {Case{R"({"value":null,"color":"red"})", {-kInf, "red", ""}}, Case{R"({"state":"ok"})", {-kInf, "", "ok"}},
        Case{R"({"value":"5"})", {-kInf, "", ""}}, Case{R"({"value":{"a":[1]},"color":"c"})", {-kInf, "c", ""}},
        Case{R"({"value":-2.5,"color":null})", {-2.5, "", ""}}, Case{"null", {-kInf, "", ""}}}) {
    // The fields are filled with values that no case expects, so a leftover would show.
    Threshold t = NewThreshold(9, "x", "y");
    ASSERT_FALSE(t.UnmarshalJSON(c.input)) << c.input;
    EXPECT_EQ(t, c.want) << c.input;
  }
}

TEST(Threshold, UnknownMemberFailsWithTheReaderError) {
  Threshold t = NewThreshold(9, "x", "");
  base::Error err = t.UnmarshalJSON(R"({"value":1,"level":2})");
  ASSERT_TRUE(err);
  // The 10 counts bytes within the first excerpt, not the document: 1,"level": is ten bytes long,
  // and the unknown name is rejected right after it.
  EXPECT_EQ(err.Message(), R"(bind l1: unexpected field: level, error found in #10 byte of ...|1,"level":2}|..., )"
                           R"(bigger context ...|{"value":1,"level":2}|...)");
  EXPECT_EQ(t, NewThreshold(9, "x", ""));

  // Member names are matched exactly here, unlike in the generic decoding.
  err = t.UnmarshalJSON(R"({"Color":"red"})");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("bind l1: unexpected field: Color, error found in #", 0), 0u) << err.Message();

  // Inside a thresholds config the step is read over its own bytes, so the positions are the same.
  ThresholdsConfig cfg;
  err = cfg.UnmarshalJSON(R"({"mode":"absolute","steps":[{"value":null},{"value":1,"level":2}]})");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), R"(bind l1: unexpected field: level, error found in #10 byte of ...|1,"level":2}|..., )"
                           R"(bigger context ...|{"value":1,"level":2}|...)");
}

TEST(ValueMappings, WritesTypeAndOptionsPerMapping) {
  ValueMappings m;
  EXPECT_EQ(Json(m), "[]");
  m.push_back(RangeValueMapper{ConfFloat64(0), ConfFloat64(10), {"low", "", 0}});
  EXPECT_EQ(Json(m), R"([{"type":"range","options":{"from":0,"to":10,"result":{"text":"low"}}}])");
  // Three rules meet here: an absent bound is omitted, an infinite one becomes null, and index -1
  // is written because only 0 counts as unset.
  m.push_back(RangeValueMapper{std::nullopt, ConfFloat64(kInf), {"", "blue", -1}});
  m.push_back(SpecialValueMapper{"nan", {}});
  m.push_back(ValueMapper{{"z", {"Z", "", 0}}, {"<", {"lt", "", 0}}});
  EXPECT_EQ(Json(m), R"([{"type":"range","options":{"from":0,"to":10,"result":{"text":"low"}}},)"
                     R"({"type":"range","options":{"to":null,"result":{"color":"blue","index":-1}}},)"
                     R"({"type":"special","options":{"match":"nan","result":{}}},)"
                     R"({"type":"value","options":{"\u003c":{"text":"lt"},"z":{"text":"Z"}}}])");
  EXPECT_EQ(MappingType(m[0]), "range");
  EXPECT_EQ(MappingType(m[2]), "special");
  EXPECT_EQ(MappingType(m[3]), "value");
}

TEST(ValueMappings, ReadsEachKindByItsType) {
  ValueMappings m;
  // In the first mapping the options come before the type, and names inside them match in any
  // case. The unknown members x and other are skipped.
  ASSERT_FALSE(m.UnmarshalJSON(
      R"([{"options":{"FROM":null,"to":5,"Result":{"TEXT":"low","index":3},"x":1},"type":"range","other":[]},)"
      R"({"type":"value","options":{"1":{"text":"one"},"2":{"color":"red"}}},)"
      R"({"type":"special","options":{"match":"null+nan","result":{"text":"-"}}},)"
      R"({"type":"value","options":null}])"));
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(std::get<RangeValueMapper>(m[0]), (RangeValueMapper{std::nullopt, ConfFloat64(5), {"low", "", 3}}));
  EXPECT_EQ(std::get<ValueMapper>(m[1]), (ValueMapper{{"1", {"one", "", 0}}, {"2", {"", "red", 0}}}));
  EXPECT_EQ(std::get<SpecialValueMapper>(m[2]), (SpecialValueMapper{"null+nan", {"-", "", 0}}));
  EXPECT_TRUE(std::get<ValueMapper>(m[3]).empty());

  // The list still holds four mappings here, so an empty result shows that null replaces it.
  ASSERT_FALSE(m.UnmarshalJSON("null"));
  EXPECT_TRUE(m.empty());
}

TEST(ValueMappings, ReadingErrorsKeepNoPartialMappings) {
  struct Case {
    const char* input;
    const char* error;  // exact, or the start of a reader error when it ends with '#'
  };
  // The cases cover both stages of reading. A bad type or bad options fail after the array has
  // been read, whereas broken syntax in a later element wins over the unknown type before it.
  for (const Case& c : {
           Case{R"([{"type":"value","options":{}},{"type":"regex","options":{}}])", "unknown mapping type: regex"},
           Case{R"([{"options":{}}])", "unknown mapping type: "},
           Case{R"([null])", "unknown mapping type: "},
           Case{R"([{"Type":"range","options":{}}])", "unknown mapping type: "},  // "type" is exact
           Case{R"([{"type":"range"}])", "unexpected end of JSON input"},
           Case{R"([{"type":"range","options":{"from":"1"}}])", R"(parsing "\"1\"": invalid syntax)"},
           Case{R"([{"type":"special","options":{"match":1}}])",
                "ReadString: expect \", but found 1, error found in #"},
           Case{R"([{"type":"value","options":[]}])", "ReadObject: expect { or n, but found [, error found in #"},
           // A malformed array fails before any type is looked at.
           Case{R"([{"type":"regex"},{"type":"value",}])", "ReadObject: expect \", but found }, error found in #"},
           Case{R"([1])", "ReadObject: expect { or n, but found 1, error found in #"},
           Case{R"({})", "ReadArray: expect [ or n, but found {, error found in #"},
       }) {
    // One known mapping lets the end of the loop check that a failure leaves the list as it was,
    // even when the first element was valid.
    ValueMappings m{SpecialValueMapper{"keep", {}}};
    base::Error err = m.UnmarshalJSON(c.input);
    ASSERT_TRUE(err) << c.input;
    const std::string want = c.error;
    if (!want.empty() && want.back() == '#') {
      EXPECT_EQ(err.Message().rfind(want, 0), 0u) << c.input << " -> " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), want) << c.input;
    }
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(std::get<SpecialValueMapper>(m[0]).Match, "keep");
  }
}

TEST(ValueMappings, TypeTextIsTheRawValueWithQuotesTrimmed) {
  ValueMappings m;
  // Any JSON value is accepted as the type's raw text.
  base::Error err = m.UnmarshalJSON(R"([{"type":12,"options":{}}])");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unknown mapping type: 12");
  // Trimming at the front stops at the backslash, which is not a quote, so the inner quote and
  // both backslashes survive and the type is not range.
  err = m.UnmarshalJSON(R"([{"type":"\"range\"","options":{}}])");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), R"(unknown mapping type: \"range\)");
  ASSERT_FALSE(m.UnmarshalJSON(R"([{"type":"value","type":"range","options":{"to":1}}])"));
  EXPECT_TRUE(std::holds_alternative<RangeValueMapper>(m[0]));  // the last "type" counts
}

}  // namespace
}  // namespace orvane::data
