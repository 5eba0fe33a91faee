/*
 * Checks the JSON form of frame metadata in both directions, then the text and classification of
 * the small value types beside it. Writing tests compare whole documents, so key order, omission
 * and escaping are pinned together; Marshal folds a failure into the compared string. Full builds
 * a record with every member set, which feeds both the exact-text test and the round trip. A
 * base::Error converts to true when it holds an error, so ASSERT_FALSE around a call means that it
 * succeeded.
 */
#include "data/frame_meta.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "data/frame_type.h"
#include "json/raw_message.h"
#include "json/reader.h"

namespace orvane::data {
namespace {

// Puts the message behind "error: ", which no JSON document begins with, so a failed encoding
// shows its cause in the comparison instead of dereferencing a result without a value.
std::string Marshal(const FrameMeta& m, json::FloatFormat floats = json::FloatFormat::kJSON) {
  base::Result<std::string> r = m.MarshalJSON(json::Escape::kHTML, floats);
  return r.ok() ? *r : "error: " + r.error().Message();
}

TEST(FrameMeta, SampleMetaIsWrittenExactly) {
  FrameMeta m;
  m.Notices.push_back(Notice{NoticeSeverityInfo, "quillet query works. but not fully implemented"});
  EXPECT_EQ(
      Marshal(m),
      R"({"typeVersion":[0,0],"notices":[{"severity":"info","text":"quillet query works. but not fully implemented"}]})");
  // A default record is not an empty object: the version is written even as [0,0], while the other
  // twelve members are omitted.
  EXPECT_EQ(Marshal(FrameMeta()), R"({"typeVersion":[0,0]})");
}

// Every member gets a value that the omission rules let through. A member added to FrameMeta has
// to be set here too, or neither the order test nor the round trip will notice it.
FrameMeta Full() {
  FrameMeta m;
  m.Type = FrameTypeTimeSeriesWide;
  m.TypeVersion = {0, 1};
  m.Path = "a/b";
  m.PathSeparator = "/";
  // std::map sorts its keys, so "a" is written first although "b" is listed first. The "<x>" shows
  // that escaping reaches inside Custom.
  m.Custom = std::map<std::string, base::Any>{{"b", int64_t{1}}, {"a", std::string("<x>")}};
  QueryStat s;
  s.DisplayName = "rows";
  // Small enough to be written with an exponent, where the two notations differ: 1e-07 for kJSON,
  // 1e-7 for kJSONExp1.
  s.Value = 1e-7;
  m.Stats.push_back(s);
  m.Notices.push_back(Notice{NoticeSeverityError, "bad & worse", "http://x", InspectTypeData});
  m.Channel = "ds/1/stream";
  m.PreferredVisualization = "graph";
  m.PreferredVisualizationPluginID = "plugin-1";
  m.ExecutedQueryString = "SELECT 1 < 2";
  m.DataTopic = "annotations";
  m.UniqueRowIDFields = {0, 2};
  return m;
}

TEST(FrameMeta, EveryMemberInDeclarationOrder) {
  EXPECT_EQ(Marshal(Full()),
            R"({"type":"timeseries-wide","typeVersion":[0,1],"path":"a/b","pathSeparator":"/",)"
            R"("custom":{"a":"\u003cx\u003e","b":1},"stats":[{"displayName":"rows","value":1e-07}],)"
            R"("notices":[{"severity":"error","text":"bad \u0026 worse","link":"http://x","inspect":3}],)"
            R"("channel":"ds/1/stream","preferredVisualisationType":"graph",)"
            R"("preferredVisualisationPluginId":"plugin-1","executedQueryString":"SELECT 1 \u003c 2",)"
            R"("dataTopic":"annotations","uniqueRowIdFields":[0,2]})");
  // The Arrow metadata writes exponents without a leading zero.
  EXPECT_NE(Marshal(Full(), json::FloatFormat::kJSONExp1).find(R"("value":1e-7)"), std::string::npos);
}

TEST(FrameMeta, NonFiniteValuesFailTheEncoding) {
  struct Case {
    double value;
    const char* error;
  } cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    FrameMeta stat;
    stat.Stats.emplace_back();
    stat.Stats[0].Value = c.value;
    base::Result<std::string> r = stat.MarshalJSON();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.error);

    FrameMeta custom;
    // Here the number is hidden in an Any, so the check has to follow the held value and not just
    // the double members of the record.
    custom.Custom = c.value;
    ASSERT_FALSE(custom.MarshalJSON().ok());
    EXPECT_EQ(custom.MarshalJSON().error().Message(), c.error);
  }
  FrameMeta odd;
  odd.Custom = std::vector<char>{'x'};
  EXPECT_EQ(odd.MarshalJSON().error().Message(), "unsupported type: std::vector<char, std::allocator<char> >");

  // A failed member leaves the writer as it was, so the caller's document stays well formed.
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  w.Int(1);
  FrameMeta bad;
  // Path comes before the failing statistic in key order, so a half-written object would show up
  // in out if WriteJSON did not take it back.
  bad.Path = "p";
  bad.Stats.emplace_back();
  bad.Stats[0].Value = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(bad.WriteJSON(w));
  // The comma in "[1,2]" also depends on the writer still knowing that it stands after an array
  // element.
  w.Int(2);
  w.EndArray();
  EXPECT_EQ(out, "[1,2]");
}

TEST(FrameMeta, QueryStatEmbedsItsFieldConfig) {
  QueryStat s;
  s.Unit = "ms";
  // The setters return the embedded FieldConfig, so Value cannot be reached through the chain and
  // is set on s itself.
  s.SetDecimals(2).SetFilterable(false);
  s.Value = 1.5;
  std::string out;
  json::Writer w(out);
  ASSERT_FALSE(s.WriteJSON(w));
  // Config keys follow FieldConfig's own order, not the order of the assignments: filterable comes
  // before unit, which was set first.
  EXPECT_EQ(out, R"({"filterable":false,"unit":"ms","decimals":2,"value":1.5})");

  QueryStat back;
  // The unknown key holds a nested array and object; the reader must skip that value whole to find
  // the end of the statistic.
  json::Reader r(R"({"VALUE":2.5,"unit":"s","Decimals":3,"unknown":[1,{}]})");
  ASSERT_TRUE(back.ReadJSON(r)) << r.ErrorText();
  EXPECT_EQ(back.Value, 2.5);
  EXPECT_EQ(back.Unit, "s");
  EXPECT_EQ(back.Decimals, 3);
}

TEST(FrameMeta, ReadsKeysInAnyOrderAndCaseIgnoringUnknownOnes) {
  FrameMeta m;
  // The null for "link" and "path" leaves both strings empty, and the number 4 under "INSPECT"
  // becomes InspectTypeStats.
  ASSERT_FALSE(
      m.UnmarshalJSON(R"({"UNIQUEROWIDFIELDS":[1],"extra":{"x":[1,2]},"Notices":[{"text":"t","severity":"warning",)"
                      R"("INSPECT":4,"link":null,"other":1}],"typeversion":[2,3],"type":"numeric-long",)"
                      R"("custom":{"k": [1, 2]},"path":null})"));
  EXPECT_EQ(m.Type, FrameTypeNumericLong);
  EXPECT_EQ(m.TypeVersion, (FrameTypeVersion{2, 3}));
  EXPECT_EQ(m.UniqueRowIDFields, (std::vector<int64_t>{1}));
  ASSERT_EQ(m.Notices.size(), 1u);
  EXPECT_EQ(m.Notices[0], (Notice{NoticeSeverityWarning, "t", "", InspectTypeStats}));
  ASSERT_TRUE(m.Custom.Is<json::RawMessage>());
  EXPECT_EQ(m.Custom.As<json::RawMessage>().bytes, R"({"k": [1, 2]})") << "custom keeps its exact bytes";
  EXPECT_TRUE(m.Path.empty());
}

// Compares JSON text rather than members because Custom changes type on the way: a map in Full, a
// RawMessage after reading. Its bytes are already escaped, so writing them again gives the same
// text.
TEST(FrameMeta, RoundTrip) {
  FrameMeta m;
  ASSERT_FALSE(m.UnmarshalJSON(Marshal(Full())));
  EXPECT_EQ(Marshal(m), Marshal(Full()));
}

// Most expected fragments name the reader call that met the wrong kind of value; ReadEnd stands
// for text after a complete object.
TEST(FrameMeta, ReadErrors) {
  struct Case {
    const char* json;
    const char* error;  // contained in the message
  } cases[] = {
      {R"({"notices":[{"severity":"Warning"}]})", "unrecognized notice severity Warning"},
      {R"({"notices":[{"severity":2}]})", "ReadString"},
      {R"({"typeVersion":"0.1"})", "ReadArray"},
      {R"({"typeVersion":[-1,0]})", "ReadUint64"},
      {R"({"stats":[{"value":"x"}]})", "ReadFloat64"},
      {R"({"type":1})", "ReadString"},
      {R"({"path":"a"} x)", "ReadEnd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    FrameMeta m;
    base::Error err = m.UnmarshalJSON(c.json);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
    // Only the last case supplies a path, and it is parsed before the trailing x is met.
    // UnmarshalJSON must therefore keep a failed result out of m, a stronger promise than ReadJSON
    // gives.
    EXPECT_TRUE(m.Path.empty()) << "a failed read changes nothing";
  }
}

TEST(Notice, SeverityAndInspectForms) {
  struct Sev {
    int value;
    const char* text;
  } sevs[] = {{0, "info"}, {1, "warning"}, {2, "error"}, {7, ""}, {-1, ""}};
  for (const Sev& s : sevs) {
    EXPECT_EQ(NoticeSeverity(s.value).String(), s.text);
  }
  std::string out;
  json::Writer w(out);
  // Link and Inspect take their defaults here, so both keys are omitted.
  Notice{NoticeSeverity(7), "t"}.WriteJSON(w);
  EXPECT_EQ(out, R"({"severity":"","text":"t"})") << "an unknown severity is the empty string";

  NoticeSeverity sev;
  ASSERT_FALSE(sev.UnmarshalJSON(R"("error")"));
  EXPECT_EQ(sev, NoticeSeverityError);
  base::Error err = sev.UnmarshalJSON(R"("fatal")");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unrecognized notice severity fatal");
  // A number is refused although 1 is the value of NoticeSeverityWarning: severities travel as
  // text, inspect types as numbers.
  EXPECT_TRUE(sev.UnmarshalJSON("1"));

  // The index is the InspectType value; 5, the first one past the constants, falls back to the
  // empty text like 0.
  const char* inspects[] = {"", "meta", "error", "data", "stats", ""};
  for (int i = 0; i <= 5; ++i) EXPECT_EQ(InspectType(i).String(), inspects[i]);
}

// "log-lines" is a known type with an empty kind, so an empty Kind() does not mean that the type
// is unknown.
TEST(FrameType, KindsAreExact) {
  struct Case {
    const char* type;
    bool known, timeseries, numeric, logs;
    const char* kind;
  } cases[] = {
      {"timeseries-wide", true, true, false, false, "timeseries"},
      {"timeseries-long", true, true, false, false, "timeseries"},
      {"timeseries-many", true, true, false, false, "timeseries"},
      {"timeseries-multi", true, true, false, false, "timeseries"},
      {"numeric-wide", true, false, true, false, "numeric"},
      {"numeric-long", true, false, true, false, "numeric"},
      {"numeric-multi", true, false, true, false, "numeric"},
      {"log-lines", true, false, false, true, ""},
      {"TimeSeries-Wide", false, false, false, false, ""},
      {"directory-listing", false, false, false, false, ""},
      {"", false, false, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    FrameType t(c.type);
    EXPECT_EQ(t.IsKnownType(), c.known);
    EXPECT_EQ(t.IsTimeSeries(), c.timeseries);
    EXPECT_EQ(t.IsNumeric(), c.numeric);
    EXPECT_EQ(t.IsLogs(), c.logs);
    EXPECT_EQ(t.Kind(), c.kind);
  }
}

// Less and Greater each hold as soon as one part satisfies them. For {1,5} and {2,0} both are
// true, since 1 < 2 but 5 > 0, so they are no ordering to sort by, and !Less does not imply equal
// or greater.
TEST(FrameTypeVersion, PartsCompareSeparately) {
  EXPECT_EQ((FrameTypeVersion{0, 1}).String(), "0.1");
  EXPECT_EQ((FrameTypeVersion{12, 345}).String(), "12.345");
  EXPECT_TRUE(FrameTypeVersion().IsZero());
  EXPECT_FALSE((FrameTypeVersion{0, 1}).IsZero());
  struct Case {
    FrameTypeVersion a, b;
    bool less, greater;
  } cases[] = {
      {{1, 5}, {2, 0}, true, true},  {{2, 0}, {1, 5}, true, true},   {{0, 1}, {0, 2}, true, false},
      {{0, 2}, {0, 1}, false, true}, {{1, 1}, {1, 1}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.String() + " vs " + c.b.String());
    EXPECT_EQ(c.a.Less(c.b), c.less);
    EXPECT_EQ(c.a.Greater(c.b), c.greater);
  }
}

}  // namespace
}  // namespace orvane::data
