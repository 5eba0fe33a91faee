// Cost of the instance manager's hot path: Get of a data source whose instance is cached and
// unchanged, from one and from eight threads at once, beside the plain alternative of a
// std::shared_mutex-guarded std::unordered_map that hands out a shared_ptr copy.
//
// The managers run with the data-source provider, so each Get also finds the key (the data source
// ID when the key is "<ID>##", else the "%d#%s#%s" text) and compares the call's settings and host
// configuration with the cached ones. The conversion of the host's calls hands equal
// configurations out as one shared object; the "EqualConfig" cases cycle through equal copies
// instead, so that NeedsUpdate compares the maps. "CallContext" runs under a call context layered
// as the middleware handler layers it, "TextKey" with a tenant id in it (so the key is a text).
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend/datasource/instance_provider.h"
#include "backend/instancemgmt/instance_manager.h"
#include "config/orvane_cfg.h"

namespace {

namespace backend = orvane::backend;
namespace base = orvane::base;
namespace config = orvane::config;
namespace instancemgmt = orvane::backend::instancemgmt;

class BenchInstance final : public instancemgmt::Instance {};

// A host configuration of a realistic size.
config::ConfigMap HostConfig(bool ttl) {
  config::ConfigMap m = {
      {"OV_APP_URL", "http://localhost:3000/"},
      {"OV_CONCURRENT_QUERY_COUNT", "10"},
      {"OV_SQL_MAX_OPEN_CONNS_DEFAULT", "100"},
      {"OV_SQL_MAX_IDLE_CONNS_DEFAULT", "100"},
      {"OV_SQL_MAX_CONN_LIFETIME_SECONDS_DEFAULT", "14400"},
      {"OV_SQL_ROW_LIMIT", "1000000"},
      {"OV_USER_FACING_DEFAULT_ERROR", "Please inspect the server log for details"},
      {"OV_RESPONSE_LIMIT", "0"},
      {"OV_INSTANCE_FEATURE_TOGGLES_ENABLE", "awsAsyncQueryCaching,sqlDatasourceDatabaseSelection"},
  };
  if (ttl) m[config::kFeatureTogglesEnable] += std::string(",") + instancemgmt::kTTLPluginInstanceManager;
  return m;
}

backend::PluginContext Context(bool ttl) {
  backend::PluginContext p;
  p.OrgID = 1;
  p.PluginID = "orvane-quillet-datasource";
  p.DataSourceInstanceSettings.emplace();
  p.DataSourceInstanceSettings->ID = 7;
  p.DataSourceInstanceSettings->UID = "P1809F7CD0C75ACF3";
  p.DataSourceInstanceSettings->Updated = base::Time::UnixMilli(1700000000000);
  p.OrvaneConfig = config::NewOrvaneCfg(HostConfig(ttl));
  return p;
}

instancemgmt::InstanceManager& Manager() {
  static const std::unique_ptr<instancemgmt::InstanceManager> im = backend::datasource::NewInstanceManager(
      [](const base::Context&,
         backend::DataSourceInstanceSettings) -> base::Result<std::shared_ptr<instancemgmt::Instance>> {
        return std::shared_ptr<instancemgmt::Instance>(std::make_shared<BenchInstance>());
      });
  return *im;
}

// Contexts for the benchmark threads: the same object every call, or equal copies in turn.
std::vector<backend::PluginContext> Contexts(bool ttl, bool equal_copies) {
  std::vector<backend::PluginContext> out;
  out.push_back(Context(ttl));
  if (equal_copies) {
    for (int i = 0; i < 15; ++i) out.push_back(Context(ttl));
  }
  return out;
}

// A call context as the middleware handler leaves it: six values, the first stored deepest.
base::Context CallContext() {
  static const base::ContextKey<std::string> kKeys[6];
  base::Context ctx;
  for (const auto& key : kKeys) ctx = ctx.WithValue(key, std::string("value"));
  return ctx;
}

enum class CallCtx { kEmpty, kLayered, kTenant };

void RunGet(benchmark::State& state, bool ttl, bool equal_copies, CallCtx call_ctx = CallCtx::kEmpty) {
  static const std::vector<backend::PluginContext> kSame[2] = {Contexts(false, false), Contexts(true, false)};
  static const std::vector<backend::PluginContext> kCopies[2] = {Contexts(false, true), Contexts(true, true)};
  const std::vector<backend::PluginContext>& ctxs = (equal_copies ? kCopies : kSame)[ttl ? 1 : 0];
  instancemgmt::InstanceManager& im = Manager();
  const base::Context ctx = call_ctx == CallCtx::kEmpty     ? base::Context()
                            : call_ctx == CallCtx::kLayered ? CallContext()
                                                            : backend::datasource::WithTenantID(CallContext(), "t1");
  if (!im.Get(ctx, ctxs[0]).ok()) state.SkipWithError("Get failed");  // made before timing
  size_t i = static_cast<size_t>(state.thread_index());
  for (auto _ : state) {
    base::Result<std::shared_ptr<instancemgmt::Instance>> inst = im.Get(ctx, ctxs[i % ctxs.size()]);
    benchmark::DoNotOptimize(inst);
    ++i;
  }
}

void BM_PlainGet(benchmark::State& state) { RunGet(state, false, false); }
BENCHMARK(BM_PlainGet)->Threads(1)->Threads(8)->UseRealTime();

void BM_PlainGetEqualConfig(benchmark::State& state) { RunGet(state, false, true); }
BENCHMARK(BM_PlainGetEqualConfig)->Threads(1)->Threads(8)->UseRealTime();

void BM_PlainGetCallContext(benchmark::State& state) { RunGet(state, false, false, CallCtx::kLayered); }
BENCHMARK(BM_PlainGetCallContext)->Threads(1)->Threads(8)->UseRealTime();

void BM_PlainGetTextKey(benchmark::State& state) { RunGet(state, false, false, CallCtx::kTenant); }
BENCHMARK(BM_PlainGetTextKey)->Threads(1)->Threads(8)->UseRealTime();

void BM_ExpiringGet(benchmark::State& state) { RunGet(state, true, false); }
BENCHMARK(BM_ExpiringGet)->Threads(1)->Threads(8)->UseRealTime();

void BM_ExpiringGetEqualConfig(benchmark::State& state) { RunGet(state, true, true); }
BENCHMARK(BM_ExpiringGetEqualConfig)->Threads(1)->Threads(8)->UseRealTime();

void BM_ExpiringGetCallContext(benchmark::State& state) { RunGet(state, true, false, CallCtx::kLayered); }
BENCHMARK(BM_ExpiringGetCallContext)->Threads(1)->Threads(8)->UseRealTime();

void BM_ExpiringGetTextKey(benchmark::State& state) { RunGet(state, true, false, CallCtx::kTenant); }
BENCHMARK(BM_ExpiringGetTextKey)->Threads(1)->Threads(8)->UseRealTime();

// The manager's own share: a provider whose key is ready and whose instances never go stale, and a
// plugin context without host configuration (so the plain manager is chosen at once).
class FixedKeyProvider final : public instancemgmt::InstanceProvider {
 public:
  base::Result<std::string> GetKey(const base::Context&, const backend::PluginContext&) override {
    return std::string("7##");
  }
  bool NeedsUpdate(const base::Context&, const backend::PluginContext&, const instancemgmt::CachedInstance&) override {
    return false;
  }
  base::Result<std::shared_ptr<instancemgmt::Instance>> NewInstance(const base::Context&,
                                                                    const backend::PluginContext&) override {
    return std::shared_ptr<instancemgmt::Instance>(std::make_shared<BenchInstance>());
  }
};

void BM_PlainGetFixedKey(benchmark::State& state) {
  static const std::unique_ptr<instancemgmt::InstanceManager> im =
      instancemgmt::NewInstanceManagerWrapper(std::make_shared<FixedKeyProvider>());
  const backend::PluginContext pctx;
  const base::Context ctx;
  for (auto _ : state) {
    base::Result<std::shared_ptr<instancemgmt::Instance>> inst = im->Get(ctx, pctx);
    benchmark::DoNotOptimize(inst);
  }
}
BENCHMARK(BM_PlainGetFixedKey)->Threads(1)->Threads(8)->UseRealTime();

// The plain alternative: a lookup of a ready key under a shared lock, handing out shared ownership.
void BM_SharedMutexMapLookup(benchmark::State& state) {
  static std::shared_mutex mu;
  static const auto map = [] {
    std::unordered_map<std::string, std::shared_ptr<instancemgmt::Instance>> m;
    for (int id = 1; id <= 16; ++id) m[std::to_string(id) + "##"] = std::make_shared<BenchInstance>();
    return m;
  }();
  const std::string key = "7##";
  for (auto _ : state) {
    std::shared_ptr<instancemgmt::Instance> inst;
    {
      std::shared_lock lock(mu);
      auto it = map.find(key);
      if (it != map.end()) inst = it->second;
    }
    benchmark::DoNotOptimize(inst);
  }
}
BENCHMARK(BM_SharedMutexMapLookup)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
