#include <gtest/gtest.h>

#include "backend/httpclient/options.h"
#include "config/orvane_cfg.h"

namespace orvane::backend::httpclient {
namespace {

using std::chrono::seconds;

TEST(ParseHTTPSettings, DefaultsForEmptySettings) {
  // Each text takes its own way through the parser: "" returns before any reading, "{}" is an
  // object without members, and "null" reads as no value.
  for (const char* json : {"", "{}", "null"}) {
    SCOPED_TRACE(json);
    auto s = parseHTTPSettings(json, {});
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ(s->Access, "proxy");
    EXPECT_EQ(s->Timeout, seconds(30));
    EXPECT_EQ(s->DialTimeout, seconds(10));
    EXPECT_EQ(s->KeepAlive, seconds(30));
    EXPECT_EQ(s->TLSHandshakeTimeout, seconds(10));
    EXPECT_EQ(s->ExpectContinueTimeout, seconds(1));
    EXPECT_EQ(s->MaxConnsPerHost, 0);
    EXPECT_EQ(s->MaxIdleConns, 100);
    EXPECT_EQ(s->MaxIdleConnsPerHost, 100);
    EXPECT_EQ(s->IdleConnTimeout, seconds(90));
    EXPECT_TRUE(s->Header.empty());
    Options o = s->HTTPClientOptions();
    EXPECT_EQ(o.BasicAuth, nullptr);
    EXPECT_EQ(o.TLS, nullptr);
    EXPECT_EQ(o.SigV4, nullptr);
    ASSERT_NE(o.Timeouts, nullptr);
    EXPECT_EQ(o.Timeouts->IdleConnTimeout, seconds(90));
    // Custom options and labels come from the data source and app entry points, so a plain
    // conversion has neither.
    EXPECT_TRUE(o.CustomOptions.empty());
    EXPECT_TRUE(o.Labels.empty());
  }
  // The first text is malformed; the second is valid JSON and fails only because it is not an
  // object.
  EXPECT_FALSE(parseHTTPSettings("{bad", {}).ok());
  EXPECT_FALSE(parseHTTPSettings("[1]", {}).ok());
}

// Truncation goes towards zero, so -3.5 gives -3 and not -4. A null "httpMaxIdleConns" gives 0,
// while leaving the key out gives the default of 100. The 1e300 case saturates in the integer
// conversion and is then clamped to 9223372036 seconds.
TEST(ParseHTTPSettings, NumbersTakeTheirWholePartAndOtherTypesGiveZero) {
  struct Case {
    std::string json;
    base::Duration timeout;
    int64_t max_idle;
  } cases[] = {
      {R"({"timeout":12.7})", seconds(12), 100},
      {R"({"timeout":"12"})", seconds(0), 100},
      {R"({"timeout":true,"httpMaxIdleConns":7.9})", seconds(0), 7},
      {R"({"timeout":-3.5,"httpMaxIdleConns":null})", seconds(-3), 0},
      {R"({"timeout":1e300})", seconds(INT64_MAX / 1000000000), 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto s = parseHTTPSettings(c.json, {});
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->Timeout, c.timeout);
    EXPECT_EQ(s->MaxIdleConns, c.max_idle);
  }
}

TEST(ParseHTTPSettings, HeadersStopAtTheFirstMissingName) {
  // Index 2 has a name but no secret value. It is skipped without ending the loop, so indexes 3
  // and 4 are still read.
  auto s = parseHTTPSettings(
      R"({"httpHeaderName1":"x-custom","httpHeaderName2":"x-no-value","httpHeaderName3":"x-third",
          "httpHeaderName4":"content-TYPE"})",
      {{"httpHeaderValue1", "one"}, {"httpHeaderValue3", "three"}, {"httpHeaderValue4", "text/plain"}});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->Header, (HTTPHeader{{"X-Custom", {"one"}}, {"X-Third", {"three"}}, {"Content-Type", {"text/plain"}}}));

  // Names under indexes 1 and 3 only: index 3 is never read.
  auto gap = parseHTTPSettings(R"({"httpHeaderName1":"a","httpHeaderName3":"c"})",
                               {{"httpHeaderValue1", "1"}, {"httpHeaderValue3", "3"}});
  EXPECT_EQ(gap->Header, (HTTPHeader{{"A", {"1"}}}));
  // Two indexes naming the same header add up.
  auto twice = parseHTTPSettings(R"({"httpHeaderName1":"a","httpHeaderName2":"A"})",
                                 {{"httpHeaderValue1", "1"}, {"httpHeaderValue2", "2"}});
  EXPECT_EQ(twice->Header, (HTTPHeader{{"A", {"1", "2"}}}));
  EXPECT_EQ(twice->HTTPClientOptions().Header, twice->Header);
}

TEST(ParseHTTPSettings, ConditionalKeys) {
  // Every secret is supplied in all three parses below, so an empty field shows that its switch
  // kept it from being read, not that the secret was missing.
  const std::map<std::string, std::string> secure = {
      {"basicAuthPassword", "pw"}, {"tlsCACert", "CA"},      {"tlsClientCert", "CERT"},  {"tlsClientKey", "KEY"},
      {"sigV4AccessKey", "AK"},    {"sigV4SecretKey", "SK"}, {"sigV4SessionToken", "ST"}};
  // Off: none of the dependent keys are read.
  auto off =
      parseHTTPSettings(R"({"basicAuthUser":"bob","serverName":"s","sigV4Region":"r","basicAuth":"true"})", secure);
  ASSERT_TRUE(off.ok());
  // "basicAuth" is the string "true" here, which does not count as a JSON true.
  EXPECT_FALSE(off->BasicAuthEnabled);
  EXPECT_EQ(off->BasicAuthUser, "");
  EXPECT_EQ(off->BasicAuthPassword, "");
  EXPECT_EQ(off->TLSServerName, "");
  EXPECT_EQ(off->SigV4Region, "");

  // "tlsAuthWithCACert" without "tlsAuth" is enough to read the server name and all three TLS
  // secrets, the client certificate and key included.
  auto on = parseHTTPSettings(
      R"({"basicAuth":true,"basicAuthUser":"bob","tlsAuthWithCACert":true,"serverName":"s",
          "sigV4Auth":true,"sigV4Region":"eu","sigV4AssumeRoleArn":"arn","sigV4AuthType":"keys",
          "sigV4ExternalId":"ext","sigV4Profile":"prof","url":"http://x","access":"direct"})",
      secure);
  ASSERT_TRUE(on.ok());
  Options o = on->HTTPClientOptions();
  ASSERT_NE(o.BasicAuth, nullptr);
  EXPECT_EQ(o.BasicAuth->User, "bob");
  EXPECT_EQ(o.BasicAuth->Password, "pw");
  ASSERT_NE(o.TLS, nullptr);
  EXPECT_EQ(o.TLS->CACertificate, "CA");
  EXPECT_EQ(o.TLS->ClientCertificate, "CERT");
  EXPECT_EQ(o.TLS->ClientKey, "KEY");
  EXPECT_EQ(o.TLS->ServerName, "s");
  EXPECT_FALSE(o.TLS->InsecureSkipVerify);
  ASSERT_NE(o.SigV4, nullptr);
  EXPECT_EQ(o.SigV4->Region, "eu");
  EXPECT_EQ(o.SigV4->AssumeRoleARN, "arn");
  EXPECT_EQ(o.SigV4->AuthType, "keys");
  EXPECT_EQ(o.SigV4->ExternalID, "ext");
  EXPECT_EQ(o.SigV4->Profile, "prof");
  EXPECT_EQ(o.SigV4->AccessKey, "AK");
  EXPECT_EQ(o.SigV4->SecretKey, "SK");
  EXPECT_EQ(o.SigV4->SessionToken, "ST");
  // The conversion does not fill Service, so it keeps its initial value.
  EXPECT_EQ(o.SigV4->Service, "");
  EXPECT_EQ(on->URL, "http://x");
  EXPECT_EQ(on->Access, "direct");

  // "tlsSkipVerify" alone: TLS options that skip verification, no certificates read.
  auto skip = parseHTTPSettings(R"({"tlsSkipVerify":true,"serverName":"s"})", secure);
  Options so = skip->HTTPClientOptions();
  ASSERT_NE(so.TLS, nullptr);
  EXPECT_TRUE(so.TLS->InsecureSkipVerify);
  EXPECT_EQ(so.TLS->CACertificate, "");
  EXPECT_EQ(so.TLS->ClientKey, "");
  // "serverName" is in the JSON, but it is read only with "tlsAuth" or "tlsAuthWithCACert".
  EXPECT_EQ(so.TLS->ServerName, "");
  EXPECT_EQ(so.TLS->MinVersion, 0);
}

// Builds a record with a fixed identity, which the label and proxy checks below compare against.
// Basic auth and User are left for the tests to set.
DataSourceInstanceSettings DS(std::string json, std::map<std::string, std::string> secure = {}) {
  DataSourceInstanceSettings s;
  s.UID = "uid-1";
  s.Name = "Name";
  s.Type = "type-a";
  s.JSONData = json::RawMessage{std::move(json)};
  s.DecryptedSecureJSONData = std::move(secure);
  return s;
}

TEST(DataSourceHTTPClientOptions, BasicAuthLabelsCustomOptionsAndProxy) {
  auto ds =
      DS(R"({"basicAuth":true,"basicAuthUser":"json-user"})", {{"basicAuthPassword", "bpw"}, {"password", "upw"}});
  auto from_json = HTTPClientOptions(ds, base::Context());
  ASSERT_TRUE(from_json.ok());
  EXPECT_EQ(from_json->BasicAuth->User, "json-user");
  EXPECT_EQ(from_json->Labels,
            (std::map<std::string, std::string>{
                {"datasource_name", "Name"}, {"datasource_uid", "uid-1"}, {"datasource_type", "type-a"}}));
  ASSERT_TRUE(from_json->CustomOptions.count("orvaneData"));
  EXPECT_EQ(from_json->CustomOptions.at("orvaneData").As<JSONObject>().at("basicAuthUser").As<std::string>(),
            "json-user");
  EXPECT_EQ((from_json->CustomOptions.at("orvaneSecureData").As<std::map<std::string, std::string>>().at("password")),
            "upw");
  EXPECT_EQ(from_json->ProxyOptions, nullptr);

  ds.User = "record-user";  // User without BasicAuthEnabled: basic auth with the secure "password"
  auto user = HTTPClientOptions(ds, base::Context());
  EXPECT_EQ(user->BasicAuth->User, "record-user");
  EXPECT_EQ(user->BasicAuth->Password, "upw");

  ds.BasicAuthEnabled = true;
  ds.BasicAuthUser = "record-basic";
  auto basic = HTTPClientOptions(ds, base::Context());
  EXPECT_EQ(basic->BasicAuth->User, "record-basic");
  EXPECT_EQ(basic->BasicAuth->Password, "bpw");

  auto empty = HTTPClientOptions(DS(""), base::Context());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->CustomOptions.empty());
  EXPECT_EQ(empty->BasicAuth, nullptr);
  EXPECT_FALSE(HTTPClientOptions(DS("{x"), base::Context()).ok());

  // The proxy: from the host configuration in the context.
  auto proxied = DS(R"({"enableSecureSocksProxy":true})");
  auto cfg = config::NewOrvaneCfg({{config::kProxyServerEnabled, "true"}, {config::kProxyAddress, "p:1"}});
  auto with_proxy = HTTPClientOptions(proxied, config::WithOrvaneConfig(base::Context(), cfg));
  ASSERT_TRUE(with_proxy.ok());
  ASSERT_NE(with_proxy->ProxyOptions, nullptr);
  EXPECT_EQ(with_proxy->ProxyOptions->Auth->Username, "uid-1");
  EXPECT_EQ(with_proxy->ProxyOptions->ClientCfg->ProxyAddress, "p:1");

  auto bad = config::NewOrvaneCfg({{config::kProxyServerEnabled, "true"}, {config::kProxyAllowInsecure, "yes"}});
  auto r = HTTPClientOptionsOrError(proxied, config::WithOrvaneConfig(base::Context(), bad));
  EXPECT_TRUE(r.error);
  EXPECT_EQ(r.options.ProxyOptions, nullptr);
  EXPECT_EQ(r.options.Labels.at("datasource_uid"), "uid-1");  // the rest of the options stays usable
  // HTTPClientOptions itself gives the same: the options without proxy and the error.
  auto both = HTTPClientOptions(proxied, config::WithOrvaneConfig(base::Context(), bad));
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().Message(), r.error.Message());
  EXPECT_EQ(both->ProxyOptions, nullptr);
  EXPECT_EQ(both->Labels.at("datasource_uid"), "uid-1");
  ASSERT_NE(both->Timeouts, nullptr);
  EXPECT_EQ(both->Timeouts->Timeout, seconds(30));
}

// The JSON asks for a proxy, but the app form never looks one up. The "password" secret alone does
// not turn on basic auth either.
TEST(AppHTTPClientOptions, NoLabelsNoProxyNoOverride) {
  AppInstanceSettings app;
  app.JSONData = json::RawMessage{R"({"timeout":5,"enableSecureSocksProxy":true})"};
  app.DecryptedSecureJSONData = {{"password", "x"}};
  auto o = HTTPClientOptions(app, base::Context());
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->Timeouts->Timeout, seconds(5));
  EXPECT_TRUE(o->Labels.empty());
  EXPECT_EQ(o->ProxyOptions, nullptr);
  EXPECT_EQ(o->BasicAuth, nullptr);
  // The two entries are "orvaneData" and "orvaneSecureData", stored because both the JSON and the
  // secrets are non-empty.
  EXPECT_EQ(o->CustomOptions.size(), 2u);
}

}  // namespace
}  // namespace orvane::backend::httpclient
