// The request conversion from wire messages built here.
#include "backend/wire/convert_from_protobuf.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "backend/useragent/user_agent.h"
#include "config/orvane_cfg.h"

namespace orvane::backend {
namespace {

using std::chrono::milliseconds;

// A text too long for the small-string buffer, so that its heap block shows whether it was moved.
const std::string kLongJSON = R"js({"expr":"sum(rate(http_requests_total[5m])) by (job)","legend":"{{job}}"})js";

pluginv2::PluginContext FullContext() {
  pluginv2::PluginContext p;
  p.set_orgid(7);
  p.set_pluginid("orvane-quillet-datasource");
  p.set_pluginversion("1.2.3");
  p.set_apiversion("v1");
  p.set_namespace_("stacks-7");
  p.set_useragent("Orvane/10.1.0 (linux; amd64)");
  pluginv2::User* u = p.mutable_user();
  u->set_login("ada");
  u->set_name("Ada L");
  u->set_email("ada@example.com");
  u->set_role("Admin");
  pluginv2::AppInstanceSettings* app = p.mutable_appinstancesettings();
  app->set_jsondata(R"({"a":1})");
  (*app->mutable_decryptedsecurejsondata())["token"] = "s3cret";
  app->set_lastupdatedms(0);
  app->set_apiversion("app/v2");
  pluginv2::DataSourceInstanceSettings* ds = p.mutable_datasourceinstancesettings();
  ds->set_id(42);
  ds->set_uid("P1809F7CD0C75ACF3");
  ds->set_name("my data source, whatever it is called");
  ds->set_url("http://backend:9090");
  ds->set_user("reader");
  ds->set_database("metrics");
  ds->set_basicauthenabled(true);
  ds->set_basicauthuser("basic");
  ds->set_jsondata(kLongJSON);
  (*ds->mutable_decryptedsecurejsondata())["password"] = "pw";
  ds->set_lastupdatedms(1'700'000'000'123);
  ds->set_apiversion("ds/v1");
  (*p.mutable_orvaneconfig())["OV_APP_URL"] = "http://host:3000";
  (*p.mutable_orvaneconfig())["OV_CONCURRENT_QUERY_COUNT"] = "4";
  return p;
}

TEST(ConvertPluginContext, EveryMember) {
  PluginContext pc = ConvertFromProtobuf::PluginContext(FullContext());
  EXPECT_EQ(pc.OrgID, 7);
  EXPECT_EQ(pc.PluginID, "orvane-quillet-datasource");
  EXPECT_EQ(pc.PluginVersion, "1.2.3");
  EXPECT_EQ(pc.APIVersion, "v1");
  EXPECT_EQ(pc.Namespace, "stacks-7");
  ASSERT_TRUE(pc.User.has_value());
  EXPECT_EQ(*pc.User, (User{"ada", "Ada L", "ada@example.com", "Admin"}));

  ASSERT_TRUE(pc.AppInstanceSettings.has_value());
  EXPECT_EQ(pc.AppInstanceSettings->JSONData.bytes, R"({"a":1})");
  EXPECT_EQ(pc.AppInstanceSettings->DecryptedSecureJSONData, (std::map<std::string, std::string>{{"token", "s3cret"}}));
  EXPECT_EQ(pc.AppInstanceSettings->APIVersion, "app/v2");

  ASSERT_TRUE(pc.DataSourceInstanceSettings.has_value());
  const DataSourceInstanceSettings& ds = *pc.DataSourceInstanceSettings;
  EXPECT_EQ(ds.ID, 42);
  EXPECT_EQ(ds.UID, "P1809F7CD0C75ACF3");
  // The type is the plugin's id, whatever the data source is called.
  EXPECT_EQ(ds.Type, "orvane-quillet-datasource");
  EXPECT_EQ(ds.Name, "my data source, whatever it is called");
  EXPECT_EQ(ds.URL, "http://backend:9090");
  EXPECT_EQ(ds.User, "reader");
  EXPECT_EQ(ds.Database, "metrics");
  EXPECT_TRUE(ds.BasicAuthEnabled);
  EXPECT_EQ(ds.BasicAuthUser, "basic");
  EXPECT_EQ(ds.JSONData.bytes, kLongJSON);
  EXPECT_EQ(ds.DecryptedSecureJSONData, (std::map<std::string, std::string>{{"password", "pw"}}));
  EXPECT_EQ(ds.Updated.UnixMilli(), 1'700'000'000'123);
  EXPECT_EQ(ds.APIVersion, "ds/v1");

  ASSERT_NE(pc.OrvaneConfig, nullptr);
  EXPECT_EQ(pc.OrvaneConfig->Config(),
            (config::ConfigMap{{"OV_APP_URL", "http://host:3000"}, {"OV_CONCURRENT_QUERY_COUNT", "4"}}));
  ASSERT_NE(pc.UserAgent, nullptr);
  EXPECT_EQ(pc.UserAgent->OrvaneVersion(), "10.1.0");
  EXPECT_EQ(pc.UserAgent->OS(), "linux");
  EXPECT_EQ(pc.UserAgent->Arch(), "amd64");
}

TEST(ConvertPluginContext, AbsentPartsStayAbsentButTheConfigIsAlwaysThere) {
  pluginv2::PluginContext wire;
  wire.set_pluginid("p");
  PluginContext pc = ConvertFromProtobuf::PluginContext(wire);
  EXPECT_FALSE(pc.User.has_value());
  EXPECT_FALSE(pc.AppInstanceSettings.has_value());
  EXPECT_FALSE(pc.DataSourceInstanceSettings.has_value());
  ASSERT_NE(pc.OrvaneConfig, nullptr);
  EXPECT_TRUE(pc.OrvaneConfig->Config().empty());
  EXPECT_EQ(pc.UserAgent, nullptr);

  // A user agent that does not parse leaves none and is no error.
  wire.set_useragent("Mozilla/5.0 (X11; Linux x86_64)");
  EXPECT_EQ(ConvertFromProtobuf::PluginContext(wire).UserAgent, nullptr);
  EXPECT_EQ(ConvertFromProtobuf::UserAgent(""), nullptr);
}

TEST(ConvertPluginContext, SettingsAloneTakeTheGivenPluginID) {
  EXPECT_FALSE(ConvertFromProtobuf::DataSourceInstanceSettings(nullptr, "x").has_value());
  pluginv2::DataSourceInstanceSettings ds;
  ds.set_name("prometheus");
  std::optional<DataSourceInstanceSettings> got = ConvertFromProtobuf::DataSourceInstanceSettings(&ds, "some-plugin");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Type, "some-plugin");
  EXPECT_EQ(got->Name, "prometheus");
  EXPECT_EQ(ds.name(), "prometheus");  // the const input is left as it was
}

TEST(ConvertPluginContext, EqualHostConfigurationsShareOneObject) {
  auto convert = [](std::vector<std::pair<std::string, std::string>> entries) {
    pluginv2::PluginContext p;
    for (auto& [k, v] : entries) (*p.mutable_orvaneconfig())[k] = v;
    return ConvertFromProtobuf::PluginContext(std::move(p)).OrvaneConfig;
  };
  const auto first = convert({{"OV_APP_URL", "http://a/"}, {"OV_X", "1"}});
  EXPECT_EQ(convert({{"OV_X", "1"}, {"OV_APP_URL", "http://a/"}}), first);  // same map, any wire order
  // A changed value, a missing key, an extra key: each its own configuration with its own values.
  const auto changed = convert({{"OV_APP_URL", "http://b/"}, {"OV_X", "1"}});
  const auto fewer = convert({{"OV_APP_URL", "http://a/"}});
  const auto more = convert({{"OV_APP_URL", "http://a/"}, {"OV_X", "1"}, {"OV_Y", ""}});
  EXPECT_NE(changed, first);
  EXPECT_EQ(changed->Get("OV_APP_URL"), "http://b/");
  EXPECT_EQ(fewer->Config().size(), 1u);
  EXPECT_EQ(more->Config().size(), 3u);
  EXPECT_EQ(first->Get("OV_APP_URL"), "http://a/");
  // Many distinct configurations in turn: every answer still has exactly its own map.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 10; ++i) {
      const auto cfg = convert({{"OV_N", std::to_string(i)}});
      ASSERT_EQ(cfg->Config().size(), 1u);
      EXPECT_EQ(cfg->Get("OV_N"), std::to_string(i));
    }
  }
  EXPECT_TRUE(convert({})->Config().empty());
}

TEST(ConvertTimes, EpochNegativeAndIntervals) {
  // 0 is the epoch itself (not an unset instant), in the local zone.
  base::Time epoch = TimeFromEpochMS(0);
  EXPECT_FALSE(epoch.IsZero());
  EXPECT_EQ(epoch.UTC().FormatRFC3339Nano(), "1970-01-01T00:00:00Z");
  EXPECT_TRUE(epoch.location().IsLocal());

  pluginv2::TimeRange tr;
  tr.set_fromepochms(-1000);
  tr.set_toepochms(1'500);
  TimeRange range = ConvertFromProtobuf::TimeRange(tr);
  EXPECT_EQ(range.From.UTC().FormatRFC3339Nano(), "1969-12-31T23:59:59Z");
  EXPECT_EQ(range.To.UTC().FormatRFC3339Nano(), "1970-01-01T00:00:01.5Z");
  EXPECT_EQ(range.Duration(), milliseconds(2'500));

  EXPECT_EQ(DurationFromMS(250), milliseconds(250));
  EXPECT_EQ(DurationFromMS(-3), milliseconds(-3));
  EXPECT_EQ(DurationFromMS(0), base::Duration(0));
  // Out of the range of a nanosecond count: saturated rather than wrapped to the other sign.
  EXPECT_EQ(DurationFromMS(std::numeric_limits<int64_t>::max()), base::Duration::max());
  EXPECT_EQ(DurationFromMS(std::numeric_limits<int64_t>::min()), base::Duration::min());
  // Instants beyond what int64 nanoseconds hold stay exact instead of wrapping around.
  EXPECT_EQ(TimeFromEpochMS(std::numeric_limits<int64_t>::max()).UnixMilli(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(TimeFromEpochMS(-10'000'000'000'000).UnixMilli(), -10'000'000'000'000);
}

pluginv2::DataQuery WireQuery(const std::string& ref_id) {
  pluginv2::DataQuery q;
  q.set_refid(ref_id);
  q.set_querytype("range");
  q.set_maxdatapoints(1000);
  q.set_intervalms(250);
  q.mutable_timerange()->set_fromepochms(1'000);
  q.mutable_timerange()->set_toepochms(61'000);
  q.set_json(kLongJSON);
  return q;
}

TEST(ConvertQueryDataRequest, QueriesHeadersAndFormat) {
  pluginv2::QueryDataRequest wire;
  *wire.mutable_plugincontext() = FullContext();
  (*wire.mutable_headers())["http_X-Trace"] = "t1";
  (*wire.mutable_headers())["Authorization"] = "Bearer x";
  *wire.add_queries() = WireQuery("B");
  *wire.add_queries() = WireQuery("A");
  wire.mutable_queries(1)->clear_json();
  wire.set_format(pluginv2::JSON);

  base::Result<QueryDataRequest> req = ConvertFromProtobuf::QueryDataRequest(wire);
  ASSERT_TRUE(req.ok()) << req.error().Message();
  EXPECT_EQ(req->PluginContext.OrgID, 7);
  EXPECT_EQ(req->Headers, (FlatHeaders{{"Authorization", "Bearer x"}, {"http_X-Trace", "t1"}}));
  EXPECT_EQ(req->Format, DataFrameFormat::kJSON);
  ASSERT_EQ(req->Queries.size(), 2u);  // same order and count
  const DataQuery& b = req->Queries[0];
  EXPECT_EQ(b.RefID, "B");
  EXPECT_EQ(b.QueryType, "range");
  EXPECT_EQ(b.MaxDataPoints, 1000);
  EXPECT_EQ(b.Interval, milliseconds(250));
  EXPECT_EQ(b.TimeRange.From.UnixMilli(), 1'000);
  EXPECT_EQ(b.TimeRange.To.UnixMilli(), 61'000);
  EXPECT_EQ(b.JSON.bytes, kLongJSON);
  EXPECT_EQ(req->Queries[1].RefID, "A");
  EXPECT_TRUE(req->Queries[1].JSON.empty());

  // No format field is a request for Arrow; an unknown number is kept as it is.
  wire.clear_format();
  EXPECT_EQ(ConvertFromProtobuf::QueryDataRequest(wire)->Format, DataFrameFormat::kArrow);
  wire.set_format(static_cast<pluginv2::DataFrameFormat>(2));
  EXPECT_EQ(static_cast<int>(ConvertFromProtobuf::QueryDataRequest(wire)->Format), 2);
  // No headers: an empty map.
  wire.clear_headers();
  EXPECT_TRUE(ConvertFromProtobuf::QueryDataRequest(wire)->Headers.empty());
}

// A request that is moved in hands its bytes over: the record holds the very blocks the wire
// message held, so nothing was copied.
TEST(ConvertQueryDataRequest, MovedRequestGivesUpItsBytesWithoutCopy) {
  pluginv2::QueryDataRequest wire;
  *wire.mutable_plugincontext() = FullContext();
  *wire.add_queries() = WireQuery("A");
  const char* query_json = wire.queries(0).json().data();
  const char* settings_json = wire.plugincontext().datasourceinstancesettings().jsondata().data();

  base::Result<QueryDataRequest> req = ConvertFromProtobuf::QueryDataRequest(std::move(wire));
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(req->Queries[0].JSON.data(), query_json);
  EXPECT_EQ(req->PluginContext.DataSourceInstanceSettings->JSONData.data(), settings_json);
}

TEST(ConvertRequests, MissingPartsTheHostAlwaysSendsAreRefused) {
  pluginv2::QueryDataRequest no_context;
  *no_context.add_queries() = WireQuery("A");
  EXPECT_EQ(ConvertFromProtobuf::QueryDataRequest(no_context).error().Message(), "missing pluginContext in request");

  pluginv2::QueryChunkedDataRequest no_range;
  no_range.mutable_plugincontext();
  *no_range.add_queries() = WireQuery("A");
  *no_range.add_queries() = WireQuery("B");
  no_range.mutable_queries(1)->clear_timerange();
  EXPECT_EQ(ConvertFromProtobuf::QueryChunkedDataRequest(no_range).error().Message(), "missing timeRange in query 1");
  EXPECT_EQ(ConvertFromProtobuf::DataQuery(no_range.queries(1)).error().Message(), "missing timeRange in query");

  pluginv2::AdmissionRequest no_kind;
  no_kind.mutable_plugincontext();
  EXPECT_EQ(ConvertFromProtobuf::AdmissionRequest(no_kind).error().Message(), "missing kind in admission request");

  pluginv2::ConversionRequest no_target;
  no_target.mutable_plugincontext();
  EXPECT_EQ(ConvertFromProtobuf::ConversionRequest(no_target).error().Message(),
            "missing target_version in conversion request");

  EXPECT_EQ(ConvertFromProtobuf::CheckHealthRequest({}).error().Message(), "missing pluginContext in request");
  EXPECT_EQ(ConvertFromProtobuf::CallResourceRequest({}).error().Message(), "missing pluginContext in request");
  EXPECT_EQ(ConvertFromProtobuf::RunStreamRequest({}).error().Message(), "missing pluginContext in request");
}

TEST(ConvertRequests, ChunkedQueryHealthCheckAndResourceCall) {
  pluginv2::QueryChunkedDataRequest chunked;
  chunked.mutable_plugincontext()->set_orgid(3);
  *chunked.add_queries() = WireQuery("Q");
  chunked.set_format(pluginv2::JSON);
  base::Result<QueryChunkedDataRequest> c = ConvertFromProtobuf::QueryChunkedDataRequest(chunked);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->PluginContext.OrgID, 3);
  EXPECT_EQ(c->Format, DataFrameFormat::kJSON);
  ASSERT_EQ(c->Queries.size(), 1u);
  EXPECT_EQ(c->Queries[0].Interval, milliseconds(250));

  pluginv2::CheckHealthRequest health;
  health.mutable_plugincontext()->set_pluginid("p");
  (*health.mutable_headers())["http_Cookie"] = "a=b";
  base::Result<CheckHealthRequest> h = ConvertFromProtobuf::CheckHealthRequest(health);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->PluginContext.PluginID, "p");
  EXPECT_EQ(h->GetHTTPHeader("cookie"), "a=b");

  pluginv2::CallResourceRequest res;
  res.mutable_plugincontext()->set_orgid(1);
  res.set_path("api/v1/labels");
  res.set_method("POST");
  res.set_url("/api/plugins/x/resources/api/v1/labels?match=up");
  res.set_body("a=1&b=2");
  auto& values = *(*res.mutable_headers())["Accept"].mutable_values();
  values.Add("text/plain");
  values.Add("application/json");
  (*res.mutable_headers())["X-Empty"];  // an entry without a value reads as an empty list
  base::Result<CallResourceRequest> r = ConvertFromProtobuf::CallResourceRequest(res);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Path, "api/v1/labels");
  EXPECT_EQ(r->Method, "POST");
  EXPECT_EQ(r->URL, "/api/plugins/x/resources/api/v1/labels?match=up");
  EXPECT_EQ(r->Body, "a=1&b=2");
  EXPECT_EQ(r->Headers, (MultiHeaders{{"Accept", {"text/plain", "application/json"}}, {"X-Empty", {}}}));
}

TEST(ConvertRequests, StreamRequestsShareOneShape) {
  pluginv2::SubscribeStreamRequest sub;
  sub.mutable_plugincontext()->set_pluginid("p");
  sub.set_path("live/cpu");
  sub.set_data(R"({"interval":"1s"})");
  base::Result<SubscribeStreamRequest> s = ConvertFromProtobuf::SubscribeStreamRequest(sub);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->PluginContext.PluginID, "p");
  EXPECT_EQ(s->Path, "live/cpu");
  EXPECT_EQ(s->Data.bytes, R"({"interval":"1s"})");
  EXPECT_TRUE(s->Headers.empty());

  pluginv2::PublishStreamRequest pub;
  pub.mutable_plugincontext();
  pub.set_path("chat");
  (*pub.mutable_headers())["http_X-A"] = "1";
  base::Result<PublishStreamRequest> p = ConvertFromProtobuf::PublishStreamRequest(pub);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->Path, "chat");
  EXPECT_TRUE(p->Data.empty());
  EXPECT_EQ(p->Headers, (FlatHeaders{{"http_X-A", "1"}}));

  pluginv2::RunStreamRequest run;
  run.mutable_plugincontext();
  run.set_path("tail");
  run.set_data("{}");
  base::Result<RunStreamRequest> rs = ConvertFromProtobuf::RunStreamRequest(run);
  ASSERT_TRUE(rs.ok());
  EXPECT_EQ(rs->Path, "tail");
  EXPECT_EQ(rs->Data.bytes, "{}");
}

TEST(ConvertRequests, AdmissionAndConversion) {
  pluginv2::AdmissionRequest adm;
  adm.mutable_plugincontext()->set_orgid(2);
  adm.set_operation(pluginv2::AdmissionRequest::UPDATE);
  adm.mutable_kind()->set_group("dashboard.orvane.app");
  adm.mutable_kind()->set_version("v1");
  adm.mutable_kind()->set_kind("Dashboard");
  adm.set_object_bytes(R"({"new":true})");
  adm.set_old_object_bytes(R"({"new":false})");
  base::Result<AdmissionRequest> a = ConvertFromProtobuf::AdmissionRequest(adm);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->PluginContext.OrgID, 2);
  EXPECT_EQ(a->Operation, AdmissionRequestOperation::kUpdate);
  EXPECT_EQ(a->Kind, (GroupVersionKind{"dashboard.orvane.app", "v1", "Dashboard"}));
  EXPECT_EQ(a->ObjectBytes, R"({"new":true})");
  EXPECT_EQ(a->OldObjectBytes, R"({"new":false})");
  adm.set_operation(static_cast<pluginv2::AdmissionRequest::Operation>(9));  // kept as a number
  EXPECT_EQ(static_cast<int>(ConvertFromProtobuf::AdmissionRequest(adm)->Operation), 9);

  pluginv2::ConversionRequest conv;
  conv.mutable_plugincontext()->set_orgid(5);
  conv.set_uid("req-1");
  pluginv2::RawObject* first = conv.add_objects();
  first->set_raw(R"({"a":1})");
  first->set_content_type("application/json");
  conv.add_objects()->set_raw("raw-2");
  conv.mutable_target_version()->set_group("g");
  conv.mutable_target_version()->set_version("v2");
  base::Result<ConversionRequest> c = ConvertFromProtobuf::ConversionRequest(conv);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->PluginContext.OrgID, 5);
  EXPECT_EQ(c->UID, "req-1");
  EXPECT_EQ(c->Objects, (std::vector<RawObject>{{R"({"a":1})", "application/json"}, {"raw-2", ""}}));
  EXPECT_EQ(c->TargetVersion, (GroupVersion{"g", "v2"}));
}

}  // namespace
}  // namespace orvane::backend
