// Query helpers: error answers, typed settings and models, the query-type router and concurrent
// queries.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "backend/data.h"
#include "backend/query/query_concurrently.h"
#include "backend/query/query_router.h"
#include "data/frame.h"
#include "runtime/mutex.h"

namespace orvane::backend {
namespace {

struct Settings {
  std::string url;
  int32_t retries = 3;
};
ORVANE_JSON_MEMBERS(Settings, url, retries)

QueryDataRequest Request(std::initializer_list<std::pair<const char*, const char*>> queries) {
  QueryDataRequest req;
  req.PluginContext.OrgID = 7;
  req.SetHTTPHeader("X-Trace", "t");
  for (const auto& [ref_id, type] : queries) {
    DataQuery q;
    q.RefID = ref_id;
    q.QueryType = type;
    req.Queries.push_back(std::move(q));
  }
  return req;
}

DataResponse Named(const std::string& name) {
  DataResponse r;
  r.Frames.push_back(data::NewFrame(name));
  return r;
}

std::string FrameName(const QueryDataResponse& resp, const std::string& ref_id) {
  auto it = resp.Responses.find(ref_id);
  if (it == resp.Responses.end()) return "<missing>";
  if (it->second.Error) return "error: " + it->second.Error.Message();
  return it->second.Frames.empty() ? "<no frame>" : it->second.Frames[0]->Name;
}

TEST(ErrorResponses, CarryStatusErrorAndSource) {
  DataResponse plain = ErrorResponse(Status(400), base::New("bad"));
  EXPECT_EQ(plain.Status, Status(400));
  EXPECT_EQ(plain.Error.Message(), "bad");
  EXPECT_TRUE(plain.ErrorSource.empty());

  DataResponse with = ErrorResponseWithSource(Status(418), base::New("tea"), Source(kSourcePlugin));
  EXPECT_EQ(with.ErrorSource, Source(kSourcePlugin));

  DataResponse timeout = DownstreamErrorResponse(base::Wrap(base::ErrIOTimeout(), "GET /x"));
  EXPECT_EQ(timeout.Status, Status(504));
  EXPECT_EQ(timeout.ErrorSource, Source(kSourceDownstream));
  EXPECT_TRUE(IsDownstreamError(timeout.Error));
  EXPECT_EQ(timeout.Error.Message(), "GET /x: i/o timeout");
  EXPECT_EQ(DownstreamErrorResponse(base::New("boom")).Status, Status(500));
}

TEST(TypedRecords, DecodeSettingsAndModels) {
  DataSourceInstanceSettings settings;
  EXPECT_EQ(settings.DecodeJSONData<Settings>()->retries, 3);  // no settings at all: the defaults
  settings.JSONData.bytes = R"({"url":"http://a","retries":5})";
  base::Result<Settings> s = settings.DecodeJSONData<Settings>();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->url, "http://a");
  EXPECT_EQ(s->retries, 5);

  DataQuery q;
  q.JSON.bytes = R"({"retries":"many"})";
  EXPECT_EQ(q.DecodeModel<Settings>().error().Message(),
            R"(decode Settings: member "retries": expected an integer, found a string)");
}

TEST(QueryTypeRouter, SplitsByTypeAndMergesTheAnswers) {
  QueryTypeRouter router;
  std::vector<std::string> calls;
  runtime::Mutex mu;
  auto echo = [&](const char* tag) {
    return [&, tag](const base::Context&, const QueryDataRequest& req) -> base::Result<QueryDataResponse> {
      std::string seen = tag;
      for (const DataQuery& q : req.Queries) seen += " " + q.RefID;
      EXPECT_EQ(req.PluginContext.OrgID, 7);
      EXPECT_EQ(req.GetHTTPHeader("X-Trace"), "t");
      {
        std::lock_guard lock(mu);
        calls.push_back(seen);
      }
      QueryDataResponse resp;
      for (const DataQuery& q : req.Queries) resp.Responses[q.RefID] = Named(std::string(tag) + ":" + q.RefID);
      return resp;
    };
  };
  router.Handle("metrics", echo("metrics")).Handle("logs", echo("logs"));
  router.Handle("fails", [](const base::Context&, const QueryDataRequest&) -> base::Result<QueryDataResponse> {
    return base::New("backend down");
  });
  router.Handle("throws", [](const base::Context&, const QueryDataRequest&) -> base::Result<QueryDataResponse> {
    throw std::runtime_error("oops");
  });

  QueryDataRequest req =
      Request({{"A", "metrics"}, {"B", "logs"}, {"C", "metrics"}, {"D", "unknown"}, {"E", "fails"}, {"F", "throws"}});
  base::Result<QueryDataResponse> resp = router.QueryData(base::Context::Background(), req);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(calls, (std::vector<std::string>{"metrics A C", "logs B"}));
  EXPECT_EQ(FrameName(*resp, "A"), "metrics:A");
  EXPECT_EQ(FrameName(*resp, "B"), "logs:B");
  EXPECT_EQ(FrameName(*resp, "C"), "metrics:C");
  const struct {
    const char* ref_id;
    int status;
    const char* error;
  } failures[] = {
      {"D", 400, "no handler for query type \"unknown\""},
      {"E", 500, "backend down"},
      {"F", 500, "query handler failed: oops"},
  };
  for (const auto& f : failures) {
    const DataResponse& r = resp->Responses.at(f.ref_id);
    EXPECT_EQ(r.Status, Status(f.status)) << f.ref_id;
    EXPECT_EQ(r.Error.Message(), f.error) << f.ref_id;
    EXPECT_EQ(r.ErrorSource, Source(kSourcePlugin)) << f.ref_id;
  }

  // With a fallback, every type without a handler goes there, in one group.
  calls.clear();
  router.Fallback(echo("fallback"));
  resp = router.QueryData(base::Context::Background(), Request({{"X", "a"}, {"Y", "metrics"}, {"Z", "b"}}));
  EXPECT_EQ(calls, (std::vector<std::string>{"fallback X Z", "metrics Y"}));
  EXPECT_EQ(FrameName(*resp, "Z"), "fallback:Z");
}

TEST(QueryTypeRouter, RejectsAmbiguousRegistrations) {
  QueryTypeRouter router;
  router.Handle("a", [](const base::Context&, const QueryDataRequest&) -> base::Result<QueryDataResponse> {
    return QueryDataResponse{};
  });
  EXPECT_THROW(router.Handle("a", std::shared_ptr<QueryDataHandler>(new QueryTypeRouter)), base::UsageFault);
  EXPECT_THROW(router.Handle("b", std::shared_ptr<QueryDataHandler>()), base::UsageFault);
}

QueryDataRequest Numbered(int n) {
  QueryDataRequest req;
  for (int i = 0; i < n; ++i) {
    DataQuery q;
    q.RefID = "Q" + std::to_string(i);
    req.Queries.push_back(std::move(q));
  }
  return req;
}

TEST(QueryConcurrently, RunsAtMostLimitAtOnceAndKeepsEveryAnswer) {
  for (int limit : {1, 3, 8}) {
    std::atomic<int> running{0}, peak{0}, started{0};
    runtime::Mutex mu;
    runtime::CondVar cv;
    // Each query waits (boundedly) until `limit` queries have started, so that the pool's
    // helpers overlap and a limit that is not kept shows as a peak above it.
    auto fn = [&](const base::Context&, const DataQuery& q) -> base::Result<DataResponse> {
      const int now = ++running;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      {
        std::unique_lock lock(mu);
        ++started;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(5), [&] { return started.load() >= limit; });
      }
      --running;
      return Named("answer " + q.RefID);
    };
    QueryDataResponse resp = QueryConcurrently(base::Context::Background(), Numbered(20), limit, fn);
    EXPECT_EQ(peak.load(), limit);
    ASSERT_EQ(resp.Responses.size(), 20u);
    for (int i = 0; i < 20; ++i) {
      const std::string ref_id = "Q" + std::to_string(i);
      EXPECT_EQ(FrameName(resp, ref_id), "answer " + ref_id);
    }
  }
}

TEST(QueryConcurrently, OneFailingQueryFailsAlone) {
  auto fn = [](const base::Context&, const DataQuery& q) -> base::Result<DataResponse> {
    if (q.RefID == "Q1") return base::New("boom");
    if (q.RefID == "Q2") throw std::runtime_error("bang");
    return Named(q.RefID);
  };
  QueryDataResponse resp = QueryConcurrently(base::Context::Background(), Numbered(4), 4, fn);
  EXPECT_EQ(FrameName(resp, "Q0"), "Q0");
  EXPECT_EQ(FrameName(resp, "Q3"), "Q3");
  const std::pair<const char*, const char*> failed[] = {{"Q1", "query failed: boom"}, {"Q2", "query failed: bang"}};
  for (const auto& [ref_id, message] : failed) {
    const DataResponse& r = resp.Responses.at(ref_id);
    EXPECT_EQ(r.Error.Message(), message);
    EXPECT_EQ(r.Status, kStatusInternal);
    EXPECT_EQ(r.ErrorSource, Source(kSourcePlugin));
  }
}

TEST(QueryConcurrently, StartsNothingOnceCancelled) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<int> ran{0};
  auto fn = [&, &cancel = cancel](const base::Context& c, const DataQuery& q) -> base::Result<DataResponse> {
    ++ran;
    if (q.RefID == "Q1") cancel.Cancel();
    return Named(q.RefID);
  };
  QueryDataResponse resp = QueryConcurrently(ctx, Numbered(5), 1, fn);
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(FrameName(resp, "Q1"), "Q1");
  for (const char* ref_id : {"Q2", "Q3", "Q4"}) {
    EXPECT_TRUE(base::Is(resp.Responses.at(ref_id).Error, base::Canceled())) << ref_id;
  }
  // A context cancelled before the call runs nothing at all.
  ran = 0;
  resp = QueryConcurrently(ctx, Numbered(3), 3, fn);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(resp.Responses.size(), 3u);
}

TEST(QueryConcurrently, HelpersAreNamedThreadsOfThePool) {
  std::set<std::thread::id> helpers;
  std::set<std::string> names;
  runtime::Mutex mu;
  const std::thread::id caller = std::this_thread::get_id();
  auto fn = [&](const base::Context&, const DataQuery& q) -> base::Result<DataResponse> {
    if (std::this_thread::get_id() != caller) {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard lock(mu);
      helpers.insert(std::this_thread::get_id());
      names.insert(name);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Named(q.RefID);
  };
  for (int call = 0; call < 20; ++call) QueryConcurrently(base::Context::Background(), Numbered(4), 2, fn);
  EXPECT_EQ(names, std::set<std::string>{"orvane-query"});
  // Reused across calls: a thread per call would make 20.
  EXPECT_LE(helpers.size(), 10u);
}

}  // namespace
}  // namespace orvane::backend
