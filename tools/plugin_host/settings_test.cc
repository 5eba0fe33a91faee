#include "tools/plugin_host/settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "base/time.h"

namespace orvane::tools {
namespace {

TEST(Settings, DataSourceFileFillsThePluginContext) {
  base::Result<pluginv2::DataSourceInstanceSettings> ds = ParseDataSourceSettings(
      R"({"uid":"u1","name":"prod","url":"http://127.0.0.1:9","user":"ro","database":"db",
          "basicAuthEnabled":true,"basicAuthUser":"ann","jsonData":{"timeout":5,"x":[1,{"y":null}]},
          "secureJsonData":{"basicAuthPassword":"pw","token":"t"},"apiVersion":"v2","id":7,
          "updated":"2026-01-02T03:04:05.006Z"})",
      "ds.json", 1);
  ASSERT_TRUE(ds.ok()) << ds.error().Message();
  EXPECT_EQ(ds->uid(), "u1");
  EXPECT_EQ(ds->name(), "prod");
  EXPECT_EQ(ds->url(), "http://127.0.0.1:9");
  EXPECT_EQ(ds->user(), "ro");
  EXPECT_EQ(ds->database(), "db");
  EXPECT_TRUE(ds->basicauthenabled());
  EXPECT_EQ(ds->basicauthuser(), "ann");
  EXPECT_EQ(ds->jsondata(), R"({"timeout":5,"x":[1,{"y":null}]})");  // byte for byte
  EXPECT_EQ(ds->decryptedsecurejsondata().at("basicAuthPassword"), "pw");
  EXPECT_EQ(ds->decryptedsecurejsondata().at("token"), "t");
  EXPECT_EQ(ds->apiversion(), "v2");
  EXPECT_EQ(ds->id(), 7);
  EXPECT_EQ(ds->lastupdatedms(), base::Time::ParseRFC3339("2026-01-02T03:04:05.006Z")->UnixMilli());

  // Without "updated" the file's modification time stands; the defaults fill the rest.
  ds = ParseDataSourceSettings(R"({"updated":null})", "ds.json", 1);
  EXPECT_FALSE(ds.ok());
  ds = ParseDataSourceSettings("{}", "ds.json", 1234);
  ASSERT_TRUE(ds.ok());
  EXPECT_EQ(ds->lastupdatedms(), 1234);
  EXPECT_EQ(ds->id(), 1);
  EXPECT_EQ(ds->jsondata(), "{}");

  base::Result<pluginv2::AppInstanceSettings> app = ParseAppSettings(
      R"({"jsonData":{"a":1},"secureJsonData":{"k":"v"},"apiVersion":"v1","updated":99})", "app.json", 1);
  ASSERT_TRUE(app.ok()) << app.error().Message();
  EXPECT_EQ(app->jsondata(), R"({"a":1})");
  EXPECT_EQ(app->decryptedsecurejsondata().at("k"), "v");
  EXPECT_EQ(app->lastupdatedms(), 99);
}

TEST(Settings, BadFilesGiveOneLineNamingFileAndMember) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"url": )", "settings ds.json: not valid JSON: expect value, but found end of input at byte 8"},
      {R"([1])", "settings ds.json: want a JSON object"},
      {R"({"url":3})", "settings ds.json: member \"url\": want a text"},
      {R"({"jsonData":"{}"})", "settings ds.json: member \"jsonData\": want an object"},
      {R"({"basicAuthEnabled":"true"})", "settings ds.json: member \"basicAuthEnabled\": want true or false"},
      {R"({"secureJsonData":{"token":1}})", "settings ds.json: member \"secureJsonData\".\"token\": want a text"},
      {R"({"secureJsonData":[]})", "settings ds.json: member \"secureJsonData\": want an object of texts"},
      {R"({"id":1.5})", "settings ds.json: member \"id\": want a whole number"},
      {R"({"updated":"yesterday"})",
       "settings ds.json: member \"updated\": want an RFC 3339 time or Unix milliseconds"},
      {R"({"urll":"x"})", "settings ds.json: unknown member \"urll\""},
      // A member name is quoted as a literal, so a quote or a line feed in it cannot bend the line.
      {R"({"a\"b\nc":"x"})", R"(settings ds.json: unknown member "a\"b\nc")"},
      {R"({"secureJsonData":{"t\"k":1}})", R"(settings ds.json: member "secureJsonData"."t\"k": want a text)"},
  };
  for (const auto& c : cases) {
    base::Result<pluginv2::DataSourceInstanceSettings> ds = ParseDataSourceSettings(c.text, "ds.json", 0);
    ASSERT_FALSE(ds.ok()) << c.text;
    EXPECT_EQ(ds.error().Message(), c.error);
    EXPECT_EQ(ds.error().Message().find('\n'), std::string::npos);
  }
}

TEST(Settings, TimeRanges) {
  const struct {
    const char* text;
    bool ok;
    TimePoint from, to;
  } cases[] = {
      {"now-1h,now", true, {true, -3600000}, {true, 0}},
      {"now-1h30m,now-5m", true, {true, -5400000}, {true, -300000}},
      {"now-2d,now+1w", true, {true, -172800000}, {true, 604800000}},
      {"now-500ms,now", true, {true, -500}, {true, 0}},
      {"2026-01-01T00:00:00Z,2026-01-01T01:00:00Z", true, {false, 1767225600000}, {false, 1767229200000}},
      {"2026-01-01T00:00:00Z,now", true, {false, 1767225600000}, {true, 0}},
      {"now,now-1h", false, {}, {}},  // FROM after TO
      {"now-1h", false, {}, {}},
      {"now-1x,now", false, {}, {}},
      {"now-,now", false, {}, {}},
      {"now1h,now", false, {}, {}},
      {"now-99999999999h,now", false, {}, {}},  // beyond any range, and would overflow
      {"yesterday,now", false, {}, {}},
  };
  for (const auto& c : cases) {
    auto r = ParseTimeRange(c.text);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(r->first.relative, c.from.relative) << c.text;
    EXPECT_EQ(r->first.ms, c.from.ms) << c.text;
    EXPECT_EQ(r->second.relative, c.to.relative) << c.text;
    EXPECT_EQ(r->second.ms, c.to.ms) << c.text;
  }
}

TEST(Settings, OneUpdatedTimePerProcess) {
  // The default data source and a loaded file keep one updated time, however often a call is
  // made: the plugin's instance manager renews its instance only when that time changes.
  EXPECT_EQ(DefaultCallSettings()->datasource->lastupdatedms(), DefaultCallSettings()->datasource->lastupdatedms());
  const std::string path = ::testing::TempDir() + "/settings_test_ds.json";
  std::ofstream(path) << R"({"url":"http://127.0.0.1:1"})";
  SettingsSources sources;
  sources.settings_file = path;
  sources.user = "ann:Admin";
  sources.org = 4;
  sources.host_config = {{"OV_APP_URL", "http://h"}};
  base::Result<std::shared_ptr<const CallSettings>> s = LoadCallSettings(sources);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  pluginv2::PluginContext a, b;
  FillPluginContextFrom(a, "p", **s);
  FillPluginContextFrom(b, "p", **s);
  EXPECT_EQ(a.datasourceinstancesettings().lastupdatedms(), b.datasourceinstancesettings().lastupdatedms());
  EXPECT_EQ(a.datasourceinstancesettings().url(), "http://127.0.0.1:1");
  EXPECT_EQ(a.user().login(), "ann");
  EXPECT_EQ(a.user().role(), "Admin");
  EXPECT_EQ(a.orgid(), 4);
  EXPECT_EQ(a.orvaneconfig().at("OV_APP_URL"), "http://h");
  std::remove(path.c_str());

  sources = {};
  sources.settings_file = path;  // gone now
  EXPECT_EQ(LoadCallSettings(sources).error().Message(), "settings " + path + ": cannot read the file");
}

}  // namespace
}  // namespace orvane::tools
