// The whole in-process road of a data query, without the socket: the wire request, its conversion,
// the middleware handler and its call context, the sample handler, the Arrow encoding of each
// frame and the wire response. Variants start from a decoded request message (as the gRPC server
// hands it over) or from the request's bytes and end with the response's bytes, as on the wire.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include <google/protobuf/arena.h>

#include "backend/wire/convert_from_protobuf.h"
#include "backend/wire/convert_to_protobuf.h"
#include "backend/wire/data_adapter.h"
#include "backend/handler_middleware.h"
#include "backend/useragent/user_agent.h"
#include "config/orvane_cfg.h"
#include "genproto/pluginv2/backend.pb.h"
#include "pkg/plugin_host.h"

// Defined only in bench_querydata_profiled (profiling_env.cc): allocations so far.
extern "C" int64_t OrvaneBenchAllocations() __attribute__((weak));

namespace backend = orvane::backend;
namespace base = orvane::base;

namespace {

// A request as the host sends it: a plugin context with data source settings and host
// configuration, and `n` queries.
pluginv2::QueryDataRequest HostRequest(int n) {
  pluginv2::QueryDataRequest req;
  pluginv2::PluginContext* pc = req.mutable_plugincontext();
  pc->set_orgid(1);
  pc->set_pluginid("orvane-quillet-datasource");
  pc->set_pluginversion("1.0.0");
  pc->set_useragent("Orvane/11.0.0 (linux; amd64)");
  pc->mutable_user()->set_login("admin");
  pc->mutable_user()->set_role("Admin");
  pluginv2::DataSourceInstanceSettings* ds = pc->mutable_datasourceinstancesettings();
  ds->set_id(7);
  ds->set_uid("P1809F7CD0C75ACF3");
  ds->set_name("quillet");
  ds->set_jsondata(R"({"path":"/var/data","timeout":30})");
  ds->set_lastupdatedms(1'700'000'000'000);
  (*pc->mutable_orvaneconfig())["OV_APP_URL"] = "http://localhost:3000/";
  (*pc->mutable_orvaneconfig())["OV_CONCURRENT_QUERY_COUNT"] = "10";
  (*req.mutable_headers())["http_X-Trace-Id"] = "4bf92f3577b34da6a3ce929d0e0e4736";
  for (int i = 0; i < n; ++i) {
    pluginv2::DataQuery* q = req.add_queries();
    std::string ref_id = std::to_string(i);
    ref_id.insert(0, 1, 'Q');
    q->set_refid(ref_id);
    q->set_querytype("range");
    q->set_maxdatapoints(1000);
    q->set_intervalms(1000);
    q->mutable_timerange()->set_fromepochms(1'700'000'000'000);
    q->mutable_timerange()->set_toepochms(1'700'003'600'000);
    std::string json = R"({"refId":")";
    json.append(ref_id).append(R"(","queryText":"select 1","datasource":{"uid":"P1"}})");
    q->set_json(json);
  }
  return req;
}

// Reports allocations per iteration when the profiled build counts them.
class AllocationCounter {
 public:
  AllocationCounter() : start_(OrvaneBenchAllocations ? OrvaneBenchAllocations() : 0) {}
  void Report(benchmark::State& state) const {
    if (!OrvaneBenchAllocations || state.iterations() == 0) return;
    state.counters["allocs_per_call"] =
        static_cast<double>(OrvaneBenchAllocations() - start_) / static_cast<double>(state.iterations());
  }

 private:
  int64_t start_;
};

backend::dataSDKAdapter& Adapter() {
  static backend::dataSDKAdapter* adapter = [] {
    auto host = std::make_shared<orvane::pkg::PluginHost>();
    auto handlers = std::make_shared<backend::Handlers>();
    handlers->QueryDataHandler = host;
    handlers->CheckHealthHandler = host;
    return new backend::dataSDKAdapter(*backend::HandlerFromMiddlewares(handlers, {}), nullptr);
  }();
  return *adapter;
}

// From a decoded request message to the response message. The copy of the template stands for
// the decoding, which gives the adapter a fresh message of its own.
void BM_QueryData(benchmark::State& state) {
  const pluginv2::QueryDataRequest tmpl = HostRequest(static_cast<int>(state.range(0)));
  backend::dataSDKAdapter& adapter = Adapter();
  for (auto _ : state) {
    pluginv2::QueryDataRequest req = tmpl;
    base::Result<pluginv2::QueryDataResponse> resp = adapter.QueryData(base::Context(), std::move(req));
    if (!resp.ok()) state.SkipWithError(resp.error().Message().c_str());
    benchmark::DoNotOptimize(resp);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_QueryData)->Arg(1)->Arg(100);

// As on the wire: request bytes in, response bytes out, the request parsed onto an arena that
// starts in a block of the call's own and the response made on it, as the plugin server does. BM_QueryDataWireBytes/1
// is the figure for the aim "in-process QueryData, one query, wire request to wire response <= 4 us".
void BM_QueryDataWireBytes(benchmark::State& state) {
  const std::string request_bytes = HostRequest(static_cast<int>(state.range(0))).SerializeAsString();
  backend::dataSDKAdapter& adapter = Adapter();
  std::string response_bytes;
  alignas(8) char block[4096];
  const AllocationCounter allocations;
  for (auto _ : state) {
    google::protobuf::ArenaOptions options;
    options.initial_block = block;
    options.initial_block_size = sizeof block;
    google::protobuf::Arena arena(options);
    auto* req = google::protobuf::Arena::CreateMessage<pluginv2::QueryDataRequest>(&arena);
    auto* resp = google::protobuf::Arena::CreateMessage<pluginv2::QueryDataResponse>(&arena);
    req->ParseFromString(request_bytes);
    if (base::Error err = adapter.QueryDataInto(base::Context(), *req, *resp)) {
      state.SkipWithError(err.Message().c_str());
    }
    resp->SerializeToString(&response_bytes);
    benchmark::DoNotOptimize(response_bytes);
  }
  allocations.Report(state);
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["response_bytes"] = static_cast<double>(response_bytes.size());
}
BENCHMARK(BM_QueryDataWireBytes)->Arg(1)->Arg(100);

// The same with request and response on the heap, as the synchronous server does.
void BM_QueryDataWireBytesHeapRequest(benchmark::State& state) {
  const std::string request_bytes = HostRequest(static_cast<int>(state.range(0))).SerializeAsString();
  backend::dataSDKAdapter& adapter = Adapter();
  std::string response_bytes;
  const AllocationCounter allocations;
  for (auto _ : state) {
    pluginv2::QueryDataRequest req;
    pluginv2::QueryDataResponse resp;
    req.ParseFromString(request_bytes);
    if (base::Error err = adapter.QueryDataInto(base::Context(), req, resp)) state.SkipWithError(err.Message().c_str());
    resp.SerializeToString(&response_bytes);
    benchmark::DoNotOptimize(response_bytes);
  }
  allocations.Report(state);
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["response_bytes"] = static_cast<double>(response_bytes.size());
}
BENCHMARK(BM_QueryDataWireBytesHeapRequest)->Arg(1)->Arg(100);

// Each piece of one call, alone. The request conversion includes the template's copy.
void BM_ConvertRequestOnly(benchmark::State& state) {
  const pluginv2::QueryDataRequest tmpl = HostRequest(1);
  for (auto _ : state) {
    pluginv2::QueryDataRequest req = tmpl;
    benchmark::DoNotOptimize(backend::ConvertFromProtobuf::QueryDataRequest(std::move(req)));
  }
}
BENCHMARK(BM_ConvertRequestOnly);

void BM_PrepareCallContextOnly(benchmark::State& state) {
  const backend::QueryDataRequest req = *backend::ConvertFromProtobuf::QueryDataRequest(HostRequest(1));
  const base::Context root;
  for (auto _ : state) {
    benchmark::DoNotOptimize(backend::PrepareCallContext(root, backend::kEndpointQueryData, req.PluginContext));
  }
}
BENCHMARK(BM_PrepareCallContextOnly);

// The same with the plugin context shared with the call's context, as the data adapter does.
void BM_PrepareCallContextSharedOnly(benchmark::State& state) {
  const auto req = std::make_shared<const backend::QueryDataRequest>(
      *backend::ConvertFromProtobuf::QueryDataRequest(HostRequest(1)));
  const std::shared_ptr<const backend::PluginContext> pc(req, &req->PluginContext);
  const base::Context root;
  for (auto _ : state) {
    benchmark::DoNotOptimize(backend::PrepareCallContext(root, backend::kEndpointQueryData, pc));
  }
}
BENCHMARK(BM_PrepareCallContextSharedOnly);

void BM_SampleHandlerOnly(benchmark::State& state) {
  const backend::QueryDataRequest req = *backend::ConvertFromProtobuf::QueryDataRequest(HostRequest(1));
  orvane::pkg::PluginHost host;
  for (auto _ : state) benchmark::DoNotOptimize(host.QueryData(base::Context(), req));
}
BENCHMARK(BM_SampleHandlerOnly);

// What the decoding of the request stands for in the variants that copy the template.
void BM_CopyRequestOnly(benchmark::State& state) {
  const pluginv2::QueryDataRequest tmpl = HostRequest(1);
  for (auto _ : state) {
    pluginv2::QueryDataRequest req = tmpl;
    benchmark::DoNotOptimize(req);
  }
}
BENCHMARK(BM_CopyRequestOnly);

// The sample handler's answer turned into the wire response (its one Arrow file included).
void BM_HandlerAndConvertResponse(benchmark::State& state) {
  const backend::QueryDataRequest req = *backend::ConvertFromProtobuf::QueryDataRequest(HostRequest(1));
  orvane::pkg::PluginHost host;
  for (auto _ : state) {
    base::Result<backend::QueryDataResponse> resp = host.QueryData(base::Context(), req);
    benchmark::DoNotOptimize(backend::ConvertToProtobuf::QueryDataResponse(backend::DataFrameFormat::kArrow, *resp));
  }
}
BENCHMARK(BM_HandlerAndConvertResponse);

// The user agent of a call: the pattern match against the parse kept for the text.
void BM_UserAgentParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(orvane::backend::useragent::Parse("Orvane/11.0.0 (linux; amd64)"));
}
BENCHMARK(BM_UserAgentParse);

void BM_UserAgentParseShared(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvane::backend::useragent::ParseShared("Orvane/11.0.0 (linux; amd64)"));
  }
}
// Every call in flight looks the same text up at once.
BENCHMARK(BM_UserAgentParseShared)->Threads(1)->Threads(8);

// The host configuration of a call (9 entries, as the host sends): a map and object of its own,
// against the object kept for an equal map.
void RunHostConfig(benchmark::State& state, bool shared) {
  pluginv2::PluginContext tmpl;
  for (const char* key :
       {"OV_APP_URL", "OV_CONCURRENT_QUERY_COUNT", "OV_SQL_MAX_OPEN_CONNS_DEFAULT", "OV_SQL_MAX_IDLE_CONNS_DEFAULT",
        "OV_SQL_MAX_CONN_LIFETIME_SECONDS_DEFAULT", "OV_SQL_ROW_LIMIT", "OV_USER_FACING_DEFAULT_ERROR",
        "OV_RESPONSE_LIMIT", "OV_INSTANCE_FEATURE_TOGGLES_ENABLE"}) {
    (*tmpl.mutable_orvaneconfig())[key] = std::string("a value for ") + key;
  }
  for (auto _ : state) {
    pluginv2::PluginContext p = tmpl;
    if (shared) {
      benchmark::DoNotOptimize(backend::ConvertFromProtobuf::PluginContext(std::move(p)));
    } else {
      orvane::config::ConfigMap m;
      for (auto& [k, v] : *p.mutable_orvaneconfig()) m.emplace(k, std::move(v));
      benchmark::DoNotOptimize(orvane::config::NewOrvaneCfg(std::move(m)));
    }
  }
}
void BM_HostConfigBuiltEachCall(benchmark::State& state) { RunHostConfig(state, false); }
BENCHMARK(BM_HostConfigBuiltEachCall);
void BM_HostConfigSharedThroughConversion(benchmark::State& state) { RunHostConfig(state, true); }
// Calls in flight take the kept object at once.
BENCHMARK(BM_HostConfigSharedThroughConversion)->Threads(1)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
