/*
 * Checks the JSON forms of FieldConfig and the records under it in both directions, mostly by
 * comparing whole texts, so that member order and omissions are checked along with the values.
 * ConfFloat64 is tested alone first, because its null and exponent rules show up again inside the
 * larger texts. One filled-in config and its expected JSON serve both the writing table and the
 * round trip, so the two must change together. The later tests cover failure: a failed write has
 * to leave the writer usable, a failed read has to leave the config as it was, and an error inside
 * a larger document has to surface through the reader.
 */
#include "data/field_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/reader.h"

namespace orvane::data {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Records a failure and gives an empty text when the config can't be written, so the caller's
// comparison fails too and the error result is not dereferenced. ASSERT_TRUE can't be used here,
// because it returns without a value.
std::string Json(const FieldConfig& c, json::Escape e = json::Escape::kHTML,
                 json::FloatFormat f = json::FloatFormat::kJSON) {
  auto r = c.MarshalJSON(e, f);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : "";
}

// Writes the value by both routes, straight into a string and through a Writer, and requires equal
// texts, so each row of the table below covers AppendJSON and WriteJSON together.
std::string Conf(double v) {
  std::string out;
  ConfFloat64(v).AppendJSON(out);
  std::string via_writer;
  json::Writer w(via_writer);
  ConfFloat64(v).WriteJSON(w);
  EXPECT_EQ(out, via_writer);
  return out;
}

TEST(ConfFloat64, WritesGeneralShortestFormAndNullForNonFinite) {
  struct Case {
    double v;
    const char* want;
  };
  // The cases sit on both sides of the two switches to exponent notation: 123456 has decimal
  // exponent 5 and stays plain, while 1234567 has 6 and becomes 1.234567e+06; 0.0001 has -4 and
  // stays plain, while 0.00001 has -5 and becomes 1e-05.
  for (const Case& c : {Case{1000000, "1e+06"}, Case{0.5, "0.5"}, Case{100000, "100000"}, Case{123456, "123456"},
                        Case{1234567, "1.234567e+06"}, Case{3, "3"}, Case{0.0001, "0.0001"}, Case{0.00001, "1e-05"},
                        Case{-2.5e-300, "-2.5e-300"}, Case{0.1, "0.1"}, Case{0, "0"}, Case{1e21, "1e+21"},
                        Case{kInf, "null"}, Case{-kInf, "null"}, Case{kNaN, "null"}}) {
    EXPECT_EQ(Conf(c.v), c.want) << c.v;
  }
}

TEST(ConfFloat64, ReadsNumbersAndNullAsNegativeInfinity) {
  ConfFloat64 v;
  // A base::Error tests true when it holds an error, so ASSERT_FALSE means that the read
  // succeeded.
  ASSERT_FALSE(v.UnmarshalJSON("null"));
  EXPECT_EQ(v.value(), -kInf);
  // +Inf is written as null and so comes back as -Inf.
  ASSERT_FALSE(v.UnmarshalJSON(Conf(kInf)));
  EXPECT_EQ(v.value(), -kInf);
  // White space around the number is accepted.
  ASSERT_FALSE(v.UnmarshalJSON(" 1.5e3 "));
  EXPECT_EQ(v.value(), 1500);
  ASSERT_FALSE(v.UnmarshalJSON("1e-400"));  // below the range: zero
  EXPECT_EQ(v.value(), 0);
}

TEST(ConfFloat64, ReadingTextThatIsNotANumberFails) {
  struct Case {
    const char* input;
    const char* error;
  };
  // The message quotes the raw JSON text, so the quotes of a string input appear escaped inside
  // it. 1e400 is well formed but exceeds the largest double, about 1.8e308, hence the different
  // ending.
  for (const Case& c :
       {Case{R"("1")", R"(parsing "\"1\"": invalid syntax)"}, Case{"true", R"(parsing "true": invalid syntax)"},
        Case{"[1]", R"(parsing "[1]": invalid syntax)"}, Case{"1e400", R"(parsing "1e400": value out of range)"}}) {
    // Starts from 7 so that the last check can tell an untouched value from one reset to 0 or to
    // negative infinity.
    ConfFloat64 v = 7;
    base::Error err = v.UnmarshalJSON(c.input);
    ASSERT_TRUE(err) << c.input;
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(v.value(), 7);
  }
}

// Gives every FieldConfig member a value, several of them picked to hit a writing rule: Filterable
// is false and Min is 0, which a present optional still writes, and DisplayName and the link URL
// hold characters that the HTML escape mode rewrites.
FieldConfig FullConfig() {
  FieldConfig c;
  c.DisplayName = "CPU <total>";
  c.DisplayNameFromDS = "cpu";
  c.Path = "a.b";
  c.Description = "d";
  c.SetFilterable(false);
  c.Writeable = true;
  c.Unit = "percent";
  c.SetDecimals(2).SetMin(0).SetMax(1000000);
  c.Interval = 1e-7;
  // The entries are given as b, a, but the map sorts them, so the JSON has a first. The empty
  // color and the index 0 of b leave no member behind.
  c.Mappings.push_back(ValueMapper{{"b", {"B", "", 0}}, {"a", {"A", "red", 1}}});
  c.Mappings.push_back(RangeValueMapper{ConfFloat64(0), ConfFloat64(10), {"low", "", 0}});
  c.Mappings.push_back(SpecialValueMapper{"null", {"none", "", 2}});
  c.Thresholds = ThresholdsConfig{
      "absolute", std::vector<Threshold>{NewThreshold(-kInf, "green", ""), NewThreshold(80, "red", "bad")}};
  c.Color["mode"] = std::string("fixed");
  c.Color["weight"] = 0.5;
  DataLink link;
  link.Title = "t";
  link.TargetBlank = true;
  link.URL = "http://x/?a=1&b=2";
  InternalDataLink in;
  in.Query = std::map<std::string, base::Any>{{"expr", std::string("up")}};
  in.DatasourceUID = "uid";
  in.DatasourceName = "name";
  in.Transformations = std::vector<LinkTransformationConfig>{{"regex", "f", "x.*y", "v"}};
  // A default base::Time is the first instant of year 1 and is written like any other. The
  // 500000000 nanoseconds of the second instant come out as .5.
  in.Range = TimeRange{base::Time(), base::Time::Date(2024, 3, 5, 7, 8, 9, 500000000, base::Location::UTC())};
  link.Internal = in;
  c.Links.push_back(link);
  c.NoValue = "-";
  c.TypeConfig = FieldTypeConfig{EnumFieldConfig{std::vector<std::string>{"a", "b"}, {}, {"i"}, {}}};
  // The empty any value inside the list is written as null to keep its place, whereas the unset
  // ExplorePanelsState above is left out altogether.
  c.Custom["list"] = std::vector<base::Any>{1.0, true, base::Any(), std::string("s")};
  return c;
}

constexpr const char* kFullConfigJSON =
    R"({"displayName":"CPU \u003ctotal\u003e","displayNameFromDS":"cpu","path":"a.b","description":"d",)"
    R"("filterable":false,"writeable":true,"unit":"percent","decimals":2,"min":0,"max":1e+06,)"
    R"("interval":1e-07,)"
    R"("mappings":[{"type":"value","options":{"a":{"text":"A","color":"red","index":1},"b":{"text":"B"}}},)"
    R"({"type":"range","options":{"from":0,"to":10,"result":{"text":"low"}}},)"
    R"({"type":"special","options":{"match":"null","result":{"text":"none","index":2}}}],)"
    R"("thresholds":{"mode":"absolute","steps":[{"value":null,"color":"green"},{"value":80,"color":"red","state":"bad"}]},)"
    R"("color":{"mode":"fixed","weight":0.5},)"
    R"("links":[{"title":"t","targetBlank":true,"url":"http://x/?a=1\u0026b=2","internal":{"query":{"expr":"up"},)"
    R"("datasourceUid":"uid","datasourceName":"name","transformations":[{"type":"regex","field":"f","expression":"x.*y","mapValue":"v"}],)"
    R"("timeRange":{"from":"0001-01-01T00:00:00Z","to":"2024-03-05T07:08:09.5Z"}}}],)"
    R"("noValue":"-","type":{"enum":{"text":["a","b"],"icon":["i"]}},"custom":{"list":[1,true,null,"s"]}})";

TEST(FieldConfig, WritesMembersInOrderWithOmissions) {
  struct Case {
    const char* name;
    FieldConfig config;
    const char* want;
  };
  FieldConfig decimals_zero;
  decimals_zero.SetDecimals(0);
  FieldConfig filterable_false;
  filterable_false.SetFilterable(false);
  // Minus zero compares equal to 0, so the interval counts as empty and is dropped.
  FieldConfig negative_zero_interval;
  negative_zero_interval.Interval = -0.0;
  // Min and Max are ConfFloat64 and go out as null, while the same values in the plain double
  // Interval make the write fail in a later test.
  FieldConfig conf_non_finite;
  conf_non_finite.SetMin(kNaN).SetMax(kInf);
  // An empty mapping list vanishes, but the present Thresholds and TypeConfig are written even
  // with nothing set, their absent lists as null.
  FieldConfig empty_lists;
  empty_lists.Mappings = {};
  empty_lists.Thresholds = ThresholdsConfig{};
  empty_lists.TypeConfig = FieldTypeConfig{EnumFieldConfig{}};
  // Presence decides here, not content: the internal link is written as an object and its present,
  // empty transformations as [], while the empty title and URL are left out.
  FieldConfig empty_link;
  empty_link.Links.push_back(DataLink{});
  empty_link.Links.back().Internal = InternalDataLink{};
  empty_link.Links.back().Internal->Transformations = std::vector<LinkTransformationConfig>{};
  // Even a default mapping keeps its type and options, so the list length survives: the range
  // drops its absent bounds but keeps the result, and the special mapping keeps its empty match.
  FieldConfig empty_mapping;
  empty_mapping.Mappings.push_back(ValueMapper{});
  empty_mapping.Mappings.push_back(RangeValueMapper{});
  empty_mapping.Mappings.push_back(SpecialValueMapper{});

  const Case cases[] = {
      {"empty", FieldConfig{}, "{}"},
      {"decimals zero", decimals_zero, R"({"decimals":0})"},
      {"filterable false", filterable_false, R"({"filterable":false})"},
      {"negative zero interval", negative_zero_interval, "{}"},
      {"non-finite limits", conf_non_finite, R"({"min":null,"max":null})"},
      {"empty nested records", empty_lists, R"({"thresholds":{"mode":"","steps":null},"type":{"enum":{"text":null}}})"},
      {"empty link", empty_link, R"({"links":[{"internal":{"transformations":[]}}]})"},
      {"empty mappings", empty_mapping,
       R"({"mappings":[{"type":"value","options":{}},{"type":"range","options":{"result":{}}},)"
       R"({"type":"special","options":{"match":"","result":{}}}]})"},
      {"full", FullConfig(), kFullConfigJSON},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Json(c.config), c.want) << c.name;
  }
}

TEST(FieldConfig, EscapingAndFloatNotationFollowTheTarget) {
  FieldConfig c;
  c.Unit = "<&>";
  // Interval and Min hold the same number, but only the plain double follows the notation
  // argument: 1e-07 under kJSON and 1e-7 under kJSONExp1. Min keeps the ConfFloat64 form both
  // times.
  c.Interval = 1e-7;
  c.SetMin(1e-7);
  c.Custom["x"] = 1e21;
  EXPECT_EQ(Json(c), R"({"unit":"\u003c\u0026\u003e","min":1e-07,"interval":1e-07,"custom":{"x":1e+21}})");
  EXPECT_EQ(Json(c, json::Escape::kNone, json::FloatFormat::kJSONExp1),
            R"({"unit":"<&>","min":1e-07,"interval":1e-7,"custom":{"x":1e+21}})");
}

TEST(FieldConfig, NonFinitePlainFloatsFailAndWriteNothing) {
  struct Case {
    const char* name;
    FieldConfig config;
    const char* error;
  };
  FieldConfig nan_interval;
  nan_interval.Interval = kNaN;
  FieldConfig inf_interval;
  inf_interval.Interval = kInf;
  FieldConfig neg_inf_custom;
  // Unit comes before Custom in the output, so a valid member precedes the bad number and a
  // half-written object would show in the text.
  neg_inf_custom.Unit = "u";
  neg_inf_custom.Custom["a"] = std::vector<base::Any>{-kInf};
  FieldConfig nan_color;
  // A float rather than a double, so the non-finite check is shown to cover both widths inside any
  // values.
  nan_color.Color["c"] = std::numeric_limits<float>::quiet_NaN();
  FieldConfig no_form;
  no_form.Custom["p"] = std::make_shared<int>(1);
  FieldConfig far_year;
  far_year.Links.push_back(DataLink{});
  far_year.Links[0].Internal = InternalDataLink{};
  // RFC 3339 has a four-digit year, so 10000 is the first year that can't be written.
  far_year.Links[0].Internal->Range = TimeRange{base::Time::Date(10000, 1, 1, 0, 0, 0, 0, base::Location::UTC()), {}};
  for (const Case& c : {Case{"nan interval", nan_interval, "unsupported value: NaN"},
                        Case{"inf interval", inf_interval, "unsupported value: +Inf"},
                        Case{"-inf in custom", neg_inf_custom, "unsupported value: -Inf"},
                        Case{"nan float in color", nan_color, "unsupported value: NaN"},
                        Case{"no json form", no_form, "unsupported type: std::shared_ptr<int>"},
                        Case{"year beyond 9999", far_year, "year outside of range [0,9999]"}}) {
    // The writer is in the middle of an array when the config fails as its second element. Any
    // comma put before that element has to be taken back too: the text must end as [[1 and not as
    // [[1, with a comma.
    std::string out = "[";
    json::Writer w(out);
    w.BeginArray();
    w.Int(1);
    base::Error err = c.config.WriteJSON(w);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.error) << c.name;
    EXPECT_EQ(out, "[[1") << c.name;  // the writer is put back and can go on
    // Going on to close the array shows that the writer's own nesting state was restored, not only
    // the text.
    w.EndArray();
    EXPECT_EQ(out, "[[1]") << c.name;
    EXPECT_FALSE(c.config.MarshalJSON().ok());
  }
}

TEST(FieldConfig, SettersChainAndStoreFreshValues) {
  FieldConfig c;
  FieldConfig& same = c.SetDecimals(3).SetMin(-1).SetMax(kInf).SetFilterable(true);
  EXPECT_EQ(&same, &c);
  EXPECT_EQ(c.Decimals, 3);
  EXPECT_EQ(c.Min->value(), -1);
  // Infinity is kept in memory as it is; only the JSON form turns it into null.
  EXPECT_EQ(c.Max->value(), kInf);
  EXPECT_EQ(c.Filterable, true);
}

TEST(FieldConfig, RoundTripsThroughJSON) {
  FieldConfig back;
  ASSERT_FALSE(back.UnmarshalJSON(kFullConfigJSON));
  // FieldConfig has no equality operator, so the config is written again and compared as text. The
  // checks below cover what the text doesn't show directly, such as the null step value having
  // become negative infinity.
  EXPECT_EQ(Json(back), kFullConfigJSON);
  EXPECT_EQ(back.Thresholds->Steps->at(0).Value.value(), -kInf);
  EXPECT_EQ(back.Links[0].Internal->Range->To, base::Time::Date(2024, 3, 5, 7, 8, 9, 500000000, base::Location::UTC()));
  ASSERT_TRUE(std::holds_alternative<ValueMapper>(back.Mappings[0]));
  EXPECT_EQ(std::get<ValueMapper>(back.Mappings[0]).at("a"), (ValueMappingResult{"A", "red", 1}));
}

TEST(FieldConfig, ReadingTakesAnyKeyCaseIgnoresUnknownKeysAndNulls) {
  FieldConfig c;
  ASSERT_FALSE(c.UnmarshalJSON(
      R"({"DISPLAYNAME":"x","Unit":"u","extra":{"deep":[1,{"a":null}]},"decimals":7,"Min":null,)"
      R"("max":-5,"FILTERABLE":null,"mappings":null,"thresholds":{"Mode":"percentage","Steps":[]},)"
      R"("links":[{"URL":"u","internal":null}],"color":{"a":{"b":[1.5]}},"Type":{"Enum":{"Text":null,"Color":["c",null]}}})"));
  EXPECT_EQ(c.DisplayName, "x");
  EXPECT_EQ(c.Unit, "u");
  EXPECT_EQ(c.Decimals, 7);
  EXPECT_FALSE(c.Min.has_value());  // null leaves an optional bound absent, not -Inf
  EXPECT_EQ(c.Max->value(), -5);
  EXPECT_FALSE(c.Filterable.has_value());
  EXPECT_TRUE(c.Mappings.empty());
  EXPECT_EQ(c.Thresholds->Mode, "percentage");
  // An empty list must stay distinct from an absent one, because they are written differently, as
  // [] and null.
  ASSERT_TRUE(c.Thresholds->Steps.has_value());
  EXPECT_TRUE(c.Thresholds->Steps->empty());
  ASSERT_EQ(c.Links.size(), 1u);
  EXPECT_EQ(c.Links[0].URL, "u");
  EXPECT_FALSE(c.Links[0].Internal.has_value());
  EXPECT_FALSE(c.TypeConfig->Enum->Text.has_value());
  // A null element becomes an empty text instead of being dropped, so the later entries of a list
  // indexed by position don't shift.
  EXPECT_EQ(c.TypeConfig->Enum->Color, (std::vector<std::string>{"c", ""}));
  // Writing brings the keys back to their declared case and order. The unknown key is gone, and so
  // are the members read as null, except the enum text, which is always written.
  EXPECT_EQ(Json(c), R"({"displayName":"x","unit":"u","decimals":7,"max":-5,)"
                     R"("thresholds":{"mode":"percentage","steps":[]},"color":{"a":{"b":[1.5]}},)"
                     R"("links":[{"url":"u"}],"type":{"enum":{"text":null,"color":["c",""]}}})");

  // Members not in the input keep their values; null text members too.
  ASSERT_FALSE(c.UnmarshalJSON(R"({"unit":null,"noValue":"n"})"));
  EXPECT_EQ(c.Unit, "u");
  EXPECT_EQ(c.NoValue, "n");
  EXPECT_EQ(c.DisplayName, "x");
  ASSERT_FALSE(c.UnmarshalJSON("null"));
  EXPECT_EQ(c.NoValue, "n");
}

TEST(FieldConfig, ReadingErrorsLeaveTheConfigUnchanged) {
  struct Case {
    const char* input;
    const char* error_start;
  };
  // Nearly every input sets unit to x before the fault, so a reader that stored members directly
  // would lose the old "keep". The last one fails only after a complete object. The empty text
  // expected for the bad time matches any message, so that case only has to fail.
  for (const Case& c : {
           // 70000 is above 65535, the largest uint16_t.
           Case{R"({"unit":"x","decimals":70000})", "ReadUint16: number out of range: 70000"},
           Case{R"({"unit":"x","decimals":-1})", "ReadUint64: expect non-negative integer"},
           Case{R"({"unit":"x","min":"1"})", R"(parsing "\"1\"": invalid syntax)"},
           Case{R"({"unit":"x","mappings":[{"type":"regex","options":{}}]})", "unknown mapping type: regex"},
           Case{R"({"unit":"x","thresholds":{"steps":[{"level":1}]}})", "bind l1: unexpected field: level"},
           Case{R"({"unit":"x","links":[{"internal":{"timeRange":{"from":"yesterday"}}}]})", ""},
           Case{R"({"unit":5})", "ReadString: expect \", but found 5"},
           Case{R"({"unit":"x",})", "ReadObject: expect \", but found }"},
           Case{R"({"unit":"x"} {})", "ReadEnd: expect end of input"},
       }) {
    FieldConfig cfg;
    cfg.Unit = "keep";
    base::Error err = cfg.UnmarshalJSON(c.input);
    ASSERT_TRUE(err) << c.input;
    // Searching backwards from position 0 can match only at the start, so this compares prefixes
    // and leaves open what the reader adds after the message.
    EXPECT_EQ(err.Message().rfind(c.error_start, 0), 0u) << c.input << " -> " << err.Message();
    EXPECT_EQ(cfg.Unit, "keep") << c.input;
  }
}

TEST(FieldConfig, ReadInsideALargerDocumentReportsOwnErrorsThroughTheReader) {
  // The mapping has no options either, yet the unknown type is what gets reported.
  const std::string doc = R"({"config":{"mappings":[{"type":"regex"}]}})";
  json::Reader r(doc);
  FieldConfig c;
  ASSERT_TRUE(r.ReadObjectStart());
  std::string_view key;
  ASSERT_TRUE(r.NextMember(key));
  EXPECT_FALSE(c.ReadJSON(r));
  EXPECT_EQ(r.ErrorText().rfind("unmarshalerDecoder: unknown mapping type: regex, error found in #", 0), 0u)
      << r.ErrorText();
}

TEST(FieldConfig, EmbeddingRecordsReadMembersOneByOne) {
  const std::string doc = R"({"Unit":"ms","value":3,"decimals":1})";
  json::Reader r(doc);
  FieldConfig c;
  std::vector<std::string> others;
  ASSERT_TRUE(r.ReadObject([&](std::string_view key) {
    // True means only that the key belongs to FieldConfig, even if reading its value failed, so
    // the callback passes on the reader's state. On false the value is still unread and must be
    // skipped, or the reader would meet it where it expects the next member.
    if (c.ReadJSONMember(r, key)) return r.ok();
    others.emplace_back(key);
    return r.Skip();
  }));
  EXPECT_EQ(c.Unit, "ms");
  EXPECT_EQ(c.Decimals, 1);
  EXPECT_EQ(others, (std::vector<std::string>{"value"}));
}

}  // namespace
}  // namespace orvane::data
