#include "backend/wire/conversion_adapter.h"

#include <gtest/gtest.h>

#include "backend/handler_middleware.h"

namespace orvane::backend {
namespace {

// The general handler: every object back unchanged, under the request's UID.
class Echo final : public ConversionHandler {
 public:
  base::Result<ConversionResponse> ConvertObjects(const base::Context& ctx, const ConversionRequest& req) override {
    ++calls;
    endpoint = EndpointFromContext(ctx).String();
    return ConversionResponse{req.UID, StatusResult{"Success", "", "", 200}, req.Objects};
  }
  int calls = 0;
  std::string endpoint;
};

// The query handler: each query back as its model, its DataQuery record or, for the refId
// "opaque", a value without a JSON form; fails for the refId "fail".
class Queries final : public QueryConversionHandler {
 public:
  base::Result<QueryConversionResponse> ConvertQueryDataRequest(const base::Context& ctx,
                                                                const QueryDataRequest& req) override {
    ++calls;
    seen.push_back(req);
    endpoint = EndpointFromContext(ctx).String();
    QueryConversionResponse out;
    out.Result = StatusResult{"dropped", "", "", 0};
    for (const DataQuery& q : req.Queries) {
      if (q.RefID == "fail") return base::New("cannot convert");
      if (q.RefID == "opaque") {
        out.Queries.emplace_back(std::vector<std::vector<int>>{{1}});
      } else if (q.RefID == "record") {
        out.Queries.emplace_back(q);
      } else {
        out.Queries.emplace_back(q.JSON);
      }
    }
    return out;
  }
  int calls = 0;
  std::string endpoint;
  std::vector<QueryDataRequest> seen;
};

pluginv2::ConversionRequest Request(std::vector<std::pair<std::string, std::string>> objects) {
  pluginv2::ConversionRequest req;
  req.mutable_plugincontext()->set_pluginid("p");
  req.mutable_plugincontext()->set_orgid(7);
  req.set_uid("u-1");
  req.mutable_target_version()->set_version("v2");
  for (auto& [raw, type] : objects) {
    pluginv2::RawObject* o = req.add_objects();
    o->set_raw(raw);
    o->set_content_type(type);
  }
  return req;
}

constexpr std::string_view kJSON = "application/json";

std::string QueryObject(const std::string& ref_id, const std::string& model) {
  return R"({"queries":[{"refid":")" + ref_id + R"(","JSON":)" + model + "}]}";
}

TEST(ConversionAdapter, RoutesBetweenTheQueryAndTheGeneralHandler) {
  struct Case {
    const char* name;
    bool general, query;  // which handlers the adapter holds
    std::vector<std::pair<std::string, std::string>> objects;
    int general_calls, query_calls;
    std::string error;                 // empty: the call succeeds
    std::vector<std::string> answers;  // raw bytes of the answer's objects
    std::string uid;
  };
  const std::string a = QueryObject("A", R"({"expr":"up"})");
  const std::string b = QueryObject("B", "[1, 2]");
  const std::vector<Case> cases = {
      {"no query handler", true, false, {{a, std::string(kJSON)}}, 1, 0, "", {a}, "u-1"},
      {"all objects are queries",
       true,
       true,
       {{a, std::string(kJSON)}, {b, std::string(kJSON)}},
       0,
       2,
       "",
       {R"({"expr":"up"})", "[1, 2]"},
       ""},
      {"content type with parameters",
       true,
       true,
       {{a, std::string(kJSON)}, {b, "application/json; charset=utf-8"}},
       1,
       0,
       "",
       {a, b},
       "u-1"},
      {"bytes that do not decode",
       true,
       true,
       {{a, std::string(kJSON)}, {"{", std::string(kJSON)}},
       1,
       0,
       "",
       {a, "{"},
       "u-1"},
      {"no objects", true, true, {}, 0, 0, "", {}, ""},
      // Only an object with a "queries" list is a data-query request; any other JSON object goes
      // to the general handler and comes back unchanged.
      {"objects without queries",
       true,
       true,
       {{a, std::string(kJSON)}, {R"({"a":1})", std::string(kJSON)}},
       1,
       0,
       "",
       {a, R"({"a":1})"},
       "u-1"},
      {"empty object", true, true, {{"{}", std::string(kJSON)}}, 1, 0, "", {"{}"}, "u-1"},
      {"queries not a list",
       true,
       true,
       {{R"({"queries":{}})", std::string(kJSON)}},
       1,
       0,
       "",
       {R"({"queries":{}})"},
       "u-1"},
      {"queries null",
       true,
       true,
       {{R"({"Queries":null})", std::string(kJSON)}},
       1,
       0,
       "",
       {R"({"Queries":null})"},
       "u-1"},
      {"empty queries list", true, true, {{R"({"QUERIES":[]})", std::string(kJSON)}}, 0, 1, "", {}, ""},
      {"object without queries, only a query handler",
       false,
       true,
       {{"{}", std::string(kJSON)}},
       0,
       0,
       "cannot convert objects without a conversion handler: not a data-query request: no queries list",
       {},
       ""},
      {"only a query handler",
       false,
       true,
       {{"x: 1", "text/yaml"}},
       0,
       0,
       "cannot convert objects without a conversion handler: unsupported content type text/yaml",
       {},
       ""},
      {"query handler error",
       true,
       true,
       {{a, std::string(kJSON)}, {QueryObject("fail", "1"), std::string(kJSON)}},
       0,
       2,
       "cannot convert",
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto echo = std::make_shared<Echo>();
    auto queries = std::make_shared<Queries>();
    auto handlers = std::make_shared<Handlers>();
    handlers->ConversionHandler = echo;
    ConversionSDKAdapter adapter(c.general ? std::make_shared<MiddlewareHandler>(handlers) : nullptr,
                                 c.query ? queries : nullptr);
    auto resp = adapter.ConvertObjects(base::Context(), Request(c.objects));
    EXPECT_EQ(echo->calls, c.general_calls);
    EXPECT_EQ(queries->calls, c.query_calls);
    if (!c.error.empty()) {
      ASSERT_FALSE(resp.ok());
      EXPECT_EQ(resp.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(resp->uid(), c.uid);
    ASSERT_EQ(resp->objects_size(), static_cast<int>(c.answers.size()));
    for (size_t i = 0; i < c.answers.size(); ++i) {
      EXPECT_EQ(resp->objects(static_cast<int>(i)).raw(), c.answers[i]);
      // The general handler keeps each object's own type; converted queries are JSON.
      EXPECT_EQ(resp->objects(static_cast<int>(i)).content_type(),
                c.general_calls > 0 ? c.objects[i].second : std::string(kJSON));
    }
    // The general handler's result goes out; the query handler's is dropped.
    EXPECT_EQ(resp->has_result(), c.general_calls > 0);
    if (c.general_calls > 0) {
      EXPECT_EQ(echo->endpoint, "convertObjects");
    }
    // The query handler is called outside the middlewares.
    if (c.query_calls > 0) {
      EXPECT_EQ(queries->endpoint, "");
    }
  }
}

TEST(ConversionAdapter, QueryRequestsCarryTheCallsPluginContext) {
  auto queries = std::make_shared<Queries>();
  ConversionSDKAdapter adapter(nullptr, queries);
  const std::string object =
      R"({"pluginContext":{"OrgID":99},"HEADERS":{"http_X":"1"},"Format":1,"Queries":[)"
      R"({"RefID":"record","queryType":"range","maxDataPoints":500,"interval":250000000,)"
      R"("TimeRange":{"From":"2024-01-02T03:04:05Z","To":"2024-01-02T04:04:05.5+01:00"},"json":{"a" : [1]}}]})";
  auto resp = adapter.ConvertObjects(base::Context(), Request({{object, std::string(kJSON)}}));
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  ASSERT_EQ(queries->seen.size(), 1u);
  const QueryDataRequest& seen = queries->seen[0];
  EXPECT_EQ(seen.PluginContext.OrgID, 7);  // the call's, not the object's
  EXPECT_EQ(seen.PluginContext.PluginID, "p");
  EXPECT_EQ(seen.Headers.at("http_X"), "1");
  EXPECT_EQ(seen.Format, DataFrameFormat::kJSON);
  ASSERT_EQ(resp->objects_size(), 1);
  // A DataQuery record goes out in its standard JSON form: the model compact, not as it came.
  EXPECT_EQ(resp->objects(0).raw(),
            R"({"RefID":"record","QueryType":"range","MaxDataPoints":500,"Interval":250000000,)"
            R"("TimeRange":{"From":"2024-01-02T03:04:05Z","To":"2024-01-02T04:04:05.5+01:00"},"JSON":{"a":[1]}})");

  // A converted query without a JSON form fails the call.
  auto opaque = adapter.ConvertObjects(base::Context(), Request({{QueryObject("opaque", "1"), std::string(kJSON)}}));
  ASSERT_FALSE(opaque.ok());
  EXPECT_EQ(opaque.error().Message().rfind("marshal: value of type ", 0), 0u) << opaque.error().Message();
}

TEST(ParseAsQueryRequest, StopsAtTheFirstObjectThatIsNotAQueryRequest) {
  ConversionRequest req;
  req.Objects = {{QueryObject("A", "{}"), "application/json"}, {"{}", "Application/JSON"}, {"[", "application/json"}};
  base::Result<std::vector<QueryDataRequest>> parsed = parseAsQueryRequest(req);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().Message(), "unsupported content type Application/JSON");

  req.Objects.erase(req.Objects.begin() + 1);
  parsed = parseAsQueryRequest(req);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().Message().rfind("unmarshal: ReadObject: expect { or n, but found [", 0), 0u)
      << parsed.error().Message();
  ASSERT_NE(parsed.error()->Unwrap(), nullptr);  // the decoder's error stays reachable

  req.Objects.pop_back();
  parsed = parseAsQueryRequest(req);
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ((*parsed)[0].Queries.at(0).RefID, "A");
}

TEST(ConversionAdapter, WithoutAnyHandlerIsUnimplemented) {
  ConversionSDKAdapter adapter(nullptr, nullptr);
  base::Error err = adapter.ConvertObjects(base::Context(), Request({})).error();
  ASSERT_NE(base::FindGrpcStatus(err), nullptr);
  EXPECT_EQ(base::FindGrpcStatus(err)->code, 12);
}

}  // namespace
}  // namespace orvane::backend
