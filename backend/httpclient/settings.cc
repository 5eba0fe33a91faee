#include <cmath>

#include "backend/httpclient/options.h"
#include "backend/proxy/proxy.h"
#include "config/orvane_cfg.h"
#include "json/any.h"

namespace orvane::backend::httpclient {
namespace {

// Empty text and a JSON null give an object without members, so the caller falls back to defaults.
// Text after the value is an error, as is a top-level array, string or number.
base::Result<JSONObject> ParseObject(std::string_view bytes) {
  JSONObject out;
  if (bytes.empty()) return out;
  json::Reader reader(bytes);
  base::Any value;
  if (!json::ReadAny(reader, value) || !reader.ReadEnd()) return reader.error();
  if (!value.has_value()) return out;  // null: no members
  if (const auto* obj = value.Get<JSONObject>()) return *obj;
  return base::New("json: cannot unmarshal a non-object into the data source settings");
}

// Keeps a reference, so the object must outlive it. A key holding JSON null counts as present and
// gets the wrong-type result, not the default.
class Fields {
 public:
  explicit Fields(const JSONObject& obj) : obj_(obj) {}

  const base::Any* Find(const std::string& key) const {
    auto it = obj_.find(key);
    return it == obj_.end() ? nullptr : &it->second;
  }
  // The default covers a missing key only: for "access", no key gives "proxy" but the number 5
  // gives an empty string.
  std::string String(const std::string& key, std::string absent = "") const {
    const base::Any* v = Find(key);
    if (v == nullptr) return absent;
    const std::string* s = v->Get<std::string>();
    return s ? *s : std::string();
  }
  // Only a JSON true counts; the string "true" and the number 1 both give false.
  bool Bool(const std::string& key) const {
    const base::Any* v = Find(key);
    const bool* b = v ? v->Get<bool>() : nullptr;
    return b && *b;
  }
  // The whole part of a JSON number; absent: `absent`; any other type: 0.
  int64_t Int(const std::string& key, int64_t absent) const {
    const base::Any* v = Find(key);
    if (v == nullptr) return absent;
    const double* d = v->Get<double>();
    if (d == nullptr || !std::isfinite(*d)) return 0;
    double whole = std::trunc(*d);
    // Casting a double outside the int64 range is undefined, so values saturate from 9.2e18, a
    // little below the real limit of about 9.223e18.
    if (whole >= 9.2e18) return INT64_MAX;
    if (whole <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(whole);
  }
  base::Duration Seconds(const std::string& key, int64_t absent) const {
    int64_t secs = Int(key, absent);
    // Seconds beyond the nanosecond range are clamped instead of wrapping.
    constexpr int64_t kMax = INT64_MAX / 1000000000;
    // For 1e300 in the JSON, Int gives INT64_MAX and the clamp leaves 9223372036 seconds, which
    // still fits when counted in nanoseconds.
    secs = std::clamp<int64_t>(secs, -kMax, kMax);
    return std::chrono::seconds(secs);
  }

 private:
  const JSONObject& obj_;
};

std::string SecureValue(const std::map<std::string, std::string>& secure, const std::string& key) {
  auto it = secure.find(key);
  return it == secure.end() ? std::string() : it->second;
}

}  // namespace

base::Result<HTTPSettings> parseHTTPSettings(std::string_view json_data,
                                             const std::map<std::string, std::string>& secure) {
  HTTPSettings s;
  ORVANE_ASSIGN_OR_RETURN(JSONObject obj, ParseObject(json_data));
  Fields f(obj);
  s.Access = f.String("access", "proxy");
  s.URL = f.String("url");
  s.BasicAuthEnabled = f.Bool("basicAuth");
  if (s.BasicAuthEnabled) {
    s.BasicAuthUser = f.String("basicAuthUser");
    s.BasicAuthPassword = SecureValue(secure, "basicAuthPassword");
  }
  s.Timeout = f.Seconds("timeout", 30);
  s.DialTimeout = f.Seconds("dialTimeout", 10);
  s.KeepAlive = f.Seconds("httpKeepAlive", 30);
  s.TLSHandshakeTimeout = f.Seconds("httpTLSHandshakeTimeout", 10);
  s.ExpectContinueTimeout = f.Seconds("httpExpectContinueTimeout", 1);
  s.MaxConnsPerHost = f.Int("httpMaxConnsPerHost", 0);
  s.MaxIdleConns = f.Int("httpMaxIdleConns", 100);
  s.MaxIdleConnsPerHost = f.Int("httpMaxIdleConnsPerHost", 100);
  s.IdleConnTimeout = f.Seconds("httpIdleConnTimeout", 90);
  s.ResponseLimit = f.Int("responseLimit", 0);
  s.TLSClientAuth = f.Bool("tlsAuth");
  s.TLSAuthWithCACert = f.Bool("tlsAuthWithCACert");
  s.TLSSkipVerify = f.Bool("tlsSkipVerify");
  if (s.TLSClientAuth || s.TLSAuthWithCACert) {
    s.TLSServerName = f.String("serverName");
    s.TLSCACert = SecureValue(secure, "tlsCACert");
    s.TLSClientCert = SecureValue(secure, "tlsClientCert");
    s.TLSClientKey = SecureValue(secure, "tlsClientKey");
  }
  s.SigV4Auth = f.Bool("sigV4Auth");
  if (s.SigV4Auth) {
    s.SigV4Region = f.String("sigV4Region");
    s.SigV4AssumeRoleARN = f.String("sigV4AssumeRoleArn");
    s.SigV4AuthType = f.String("sigV4AuthType");
    s.SigV4ExternalID = f.String("sigV4ExternalId");
    s.SigV4Profile = f.String("sigV4Profile");
    s.SigV4AccessKey = SecureValue(secure, "sigV4AccessKey");
    s.SigV4SecretKey = SecureValue(secure, "sigV4SecretKey");
    s.SigV4SessionToken = SecureValue(secure, "sigV4SessionToken");
  }
  for (int i = 1;; ++i) {
    const std::string index = std::to_string(i);
    const base::Any* name = f.Find("httpHeaderName" + index);
    if (name == nullptr) break;
    auto value = secure.find("httpHeaderValue" + index);
    if (value == secure.end()) continue;
    const std::string* text = name->Get<std::string>();
    if (text == nullptr) continue;  // a name that is not a string names no header
    s.Header[CanonicalHeaderKey(*text)].push_back(value->second);
  }
  s.JSONData = std::move(obj);
  s.SecureJSONData = secure;
  return s;
}

Options HTTPSettings::HTTPClientOptions() const {
  Options o;
  o.Timeouts = std::make_shared<TimeoutOptions>(TimeoutOptions{Timeout, DialTimeout, KeepAlive, TLSHandshakeTimeout,
                                                               ExpectContinueTimeout, MaxConnsPerHost, MaxIdleConns,
                                                               MaxIdleConnsPerHost, IdleConnTimeout});
  o.Header = Header;
  o.ResponseLimit = ResponseLimit;
  if (BasicAuthEnabled)
    o.BasicAuth = std::make_shared<BasicAuthOptions>(BasicAuthOptions{BasicAuthUser, BasicAuthPassword});
  if (TLSClientAuth || TLSAuthWithCACert || TLSSkipVerify) {
    o.TLS = std::make_shared<TLSOptions>();
    o.TLS->CACertificate = TLSCACert;
    o.TLS->ClientCertificate = TLSClientCert;
    o.TLS->ClientKey = TLSClientKey;
    o.TLS->InsecureSkipVerify = TLSSkipVerify;
    o.TLS->ServerName = TLSServerName;
  }
  if (SigV4Auth) {
    o.SigV4 = std::make_shared<SigV4Config>();
    o.SigV4->AuthType = SigV4AuthType;
    o.SigV4->Profile = SigV4Profile;
    o.SigV4->AccessKey = SigV4AccessKey;
    o.SigV4->SecretKey = SigV4SecretKey;
    o.SigV4->SessionToken = SigV4SessionToken;
    o.SigV4->AssumeRoleARN = SigV4AssumeRoleARN;
    o.SigV4->ExternalID = SigV4ExternalID;
    o.SigV4->Region = SigV4Region;
  }
  return o;
}

// Returns options and error together. A parse failure leaves the options at their defaults, while
// a proxy failure hands back everything built before it.
OptionsWithError HTTPClientOptionsOrError(const DataSourceInstanceSettings& ds, const base::Context& ctx) {
  auto parsed = parseHTTPSettings(ds.JSONData.view(), ds.DecryptedSecureJSONData);
  if (!parsed.ok()) return {Options{}, parsed.error()};
  HTTPSettings& s = *parsed;
  // BasicAuthEnabled on the record wins over User, and both win over the JSON. The secret differs
  // too: "basicAuthPassword" here, "password" for User.
  if (ds.BasicAuthEnabled) {
    s.BasicAuthEnabled = true;
    s.BasicAuthUser = ds.BasicAuthUser;
    s.BasicAuthPassword = SecureValue(ds.DecryptedSecureJSONData, "basicAuthPassword");
  } else if (!ds.User.empty()) {
    s.BasicAuthEnabled = true;
    s.BasicAuthUser = ds.User;
    s.BasicAuthPassword = SecureValue(ds.DecryptedSecureJSONData, "password");
  }
  Options o = s.HTTPClientOptions();
  o.Labels = {{"datasource_name", ds.Name}, {"datasource_uid", ds.UID}, {"datasource_type", ds.Type}};
  if (!ds.JSONData.empty()) o.CustomOptions["orvaneData"] = s.JSONData;
  if (!ds.DecryptedSecureJSONData.empty()) o.CustomOptions["orvaneSecureData"] = ds.DecryptedSecureJSONData;
  auto proxy_options = proxy::ProxyOptionsFromContext(ds, ctx);
  if (!proxy_options.ok()) return {std::move(o), proxy_options.error()};
  o.ProxyOptions = std::move(*proxy_options);
  return {std::move(o), nullptr};
}

OptionsResult HTTPClientOptions(const DataSourceInstanceSettings& ds, const base::Context& ctx) {
  OptionsWithError r = HTTPClientOptionsOrError(ds, ctx);
  return OptionsResult(std::move(r.options), std::move(r.error));
}

OptionsResult HTTPClientOptions(const AppInstanceSettings& app, const base::Context&) {
  auto parsed = parseHTTPSettings(app.JSONData.view(), app.DecryptedSecureJSONData);
  if (!parsed.ok()) return OptionsResult(Options{}, parsed.error());
  const HTTPSettings& s = *parsed;
  Options o = s.HTTPClientOptions();
  if (!app.JSONData.empty()) o.CustomOptions["orvaneData"] = s.JSONData;
  if (!app.DecryptedSecureJSONData.empty()) o.CustomOptions["orvaneSecureData"] = app.DecryptedSecureJSONData;
  return OptionsResult(std::move(o), nullptr);
}

}  // namespace orvane::backend::httpclient
