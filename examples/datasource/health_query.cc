#include "health_query.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "backend/datasource/instance_provider.h"
#include "backend/httpclient/client.h"
#include "data/frame.h"
#include "experimental/status/source.h"
#include "json/reader.h"
#include "json/writer.h"

namespace orvane::examples::datasource {
namespace {

// One data source: its back end's URL and the client that reaches it.
class HTTPInstance final : public backend::instancemgmt::Instance {
 public:
  HTTPInstance(std::string url, std::shared_ptr<backend::httpclient::Client> client)
      : url(std::move(url)), client(std::move(client)) {}
  const std::string url;
  const std::shared_ptr<backend::httpclient::Client> client;
};

// The data source's own JSON settings: only the URL, for settings that leave the main one empty.
struct JSONSettings {
  std::string url;
};
ORVANE_JSON_MEMBERS(JSONSettings, url)

base::Result<std::shared_ptr<backend::instancemgmt::Instance>> NewHTTPInstance(
    const base::Context& ctx, backend::DataSourceInstanceSettings settings) {
  ORVANE_ASSIGN_OR_RETURN(backend::httpclient::Options options, backend::httpclient::HTTPClientOptions(settings, ctx));
  std::string url = settings.URL;
  if (url.empty()) {
    ORVANE_ASSIGN_OR_RETURN(JSONSettings parsed, settings.DecodeJSONData<JSONSettings>());
    url = parsed.url;
  }
  if (url.empty()) return base::New("the data source has no URL");
  while (!url.empty() && url.back() == '/') url.pop_back();
  ORVANE_ASSIGN_OR_RETURN(std::shared_ptr<backend::httpclient::Client> client, backend::httpclient::NewClient(options));
  return std::shared_ptr<backend::instancemgmt::Instance>(
      std::make_shared<HTTPInstance>(std::move(url), std::move(client)));
}

// The health details: which URL the check tried, so the settings that reached the plugin show.
std::string UrlDetails(const std::string& url) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("url");
  w.String(url);
  w.EndObject();
  return out;
}

// Percent-encodes everything but the unreserved characters, so a RefID cannot change the URL.
std::string QueryEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned so that those above 127 give valid indexes into kHex: a space
  // (0x20) becomes %20, and the bytes C3 A9 become %C3%A9.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::shared_ptr<data::Frame> SeriesFrame(const backend::DataQuery& query, const std::vector<double>& values) {
  const int64_t from = query.TimeRange.From.UnixMilli();
  const int64_t range = std::max<int64_t>(0, query.TimeRange.To.UnixMilli() - from);
  const int64_t interval =
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(query.Interval).count());
  int64_t step = interval;
  if (values.size() > 1) {
    const int64_t room = range / static_cast<int64_t>(values.size() - 1);
    // On the interval's grid while the points fit the range; else closer, so none falls outside it.
    step = room >= interval ? room / interval * interval : std::max<int64_t>(1, room);
  }
  std::vector<base::Time> times;
  times.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i)
    times.push_back(base::Time::UnixMilli(from + static_cast<int64_t>(i) * step));
  return data::NewFrame("", data::NewField("time", std::nullopt, times), data::NewField("value", std::nullopt, values));
}

base::Result<std::vector<double>> ParseNumberArray(std::string_view body) {
  json::Reader r(body);
  std::vector<double> values;
  if (r.Peek() != json::Kind::kArray) return base::New("the back end did not answer a JSON array of numbers");
  bool ok = r.ReadArray([&] {
    double v = 0;
    if (!r.ReadDouble(v)) return false;
    values.push_back(v);
    return true;
  });
  // ReadEnd refuses text after the array, so `[1,2] 3` fails although both numbers were read. `[]`
  // passes and gives an empty vector.
  if (!ok || !r.ReadEnd()) return base::Wrap(r.error(), "the back end did not answer a JSON array of numbers");
  return values;
}

HealthAndQueries::HealthAndQueries() : instances_(backend::datasource::NewInstanceManager(NewHTTPInstance)) {}

base::Result<backend::CheckHealthResult> HealthAndQueries::CheckHealth(const base::Context& ctx,
                                                                       const backend::CheckHealthRequest& req) {
  auto inst = instances_->Get<HTTPInstance>(ctx, req.PluginContext);
  base::Result<backend::httpclient::Response> res =
      inst.ok() ? (*inst)->client->Get(ctx, (*inst)->url) : base::Result<backend::httpclient::Response>(inst.error());
  if (!res.ok()) {
    return backend::CheckHealthResult{backend::HealthStatus::kError, "backend unreachable: " + res.error().Message(),
                                      inst.ok() ? UrlDetails((*inst)->url) : std::string()};
  }
  return backend::CheckHealthResult{
      backend::HealthStatus::kOk, "backend answered HTTP " + std::to_string(res->StatusCode), UrlDetails((*inst)->url)};
}

base::Result<backend::QueryDataResponse> HealthAndQueries::QueryData(const base::Context& ctx,
                                                                     const backend::QueryDataRequest& req) {
  ORVANE_ASSIGN_OR_RETURN(std::shared_ptr<HTTPInstance> inst, instances_->Get<HTTPInstance>(ctx, req.PluginContext));
  backend::QueryDataResponse resp;
  for (const backend::DataQuery& q : req.Queries) {
    backend::DataResponse answer;
    auto res = inst->client->Get(ctx, inst->url + "/query?refId=" + QueryEscape(q.RefID));
    if (!res.ok()) {
      answer = backend::DownstreamErrorResponse(res.error());
    } else if (res->StatusCode < 200 || res->StatusCode > 299) {
      answer = backend::ErrorResponseWithSource(
          backend::Status(res->StatusCode),
          backend::DownstreamError(base::New("backend answered HTTP " + std::to_string(res->StatusCode))),
          backend::kSourceDownstream);
    } else if (auto values = ParseNumberArray(res->Body); !values.ok()) {
      answer = backend::ErrorResponseWithSource(backend::Status(502), backend::DownstreamError(values.error()),
                                                backend::kSourceDownstream);
    } else {
      answer.Frames.push_back(SeriesFrame(q, *values));
    }
    resp.Responses.insert_or_assign(q.RefID, std::move(answer));
  }
  return resp;
}

}  // namespace orvane::examples::datasource
