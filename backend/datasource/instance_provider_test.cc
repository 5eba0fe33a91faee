#include "backend/datasource/instance_provider.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/instancemgmt/manual_timers.h"
#include "backend/log/default_logger.h"
#include "backend/log/json_logger.h"
#include "backend/log/testing/capture.h"
#include "base/usage_fault.h"
#include "config/orvane_cfg.h"
#include "metrics/metrics.h"
#include "metrics/registry.h"

namespace orvane::backend::datasource {
namespace {

using log::testing::CaptureBackendLog;

using instancemgmt::CachedInstance;
using instancemgmt::Instance;

std::string Line(const std::string& message, const std::string& pairs) {
  return R"({"@level":"debug","@message":")" + message + R"(","@timestamp":"2025-03-04T05:06:07.000000Z",)" + pairs +
         "}";
}
std::string CreatedLine(const std::string& key) {
  return Line("Datasource instance created", R"("key":")" + key + R"(")");
}
std::string SettingsChangedLine(const std::string& key) {
  return Line("Datasource instance needs update: datasource settings changed", R"("key":")" + key + R"(")");
}
std::string ConfigChangedLine(const std::string& key, const std::string& diff) {
  return Line("Datasource instance needs update: config changed", R"("diff":)" + diff + R"(,"key":")" + key + R"(")");
}

base::Time Updated(int64_t ms) { return base::Time::UnixMilli(1700000000000 + ms); }

backend::PluginContext Ctx(int64_t id = 7, base::Time updated = Updated(0),
                           config::ConfigMap cfg = {{"OV_APP_URL", "http://host"}}) {
  backend::PluginContext p;
  p.OrgID = 1;
  p.PluginID = "orvane-quillet-datasource";
  backend::DataSourceInstanceSettings ds;
  ds.ID = id;
  ds.UID = "uid-" + std::to_string(id);
  ds.Name = "quillet";
  ds.Updated = updated;
  p.DataSourceInstanceSettings = ds;
  p.OrvaneConfig = config::NewOrvaneCfg(std::move(cfg));
  return p;
}

class Marker final : public Instance {
 public:
  explicit Marker(backend::DataSourceInstanceSettings s) : settings(std::move(s)) {}
  const backend::DataSourceInstanceSettings settings;
};

// A factory that records the settings it was given, or fails when asked to.
struct Factory {
  InstanceFactoryFunc Func() {
    return
        [this](const base::Context&, backend::DataSourceInstanceSettings s) -> base::Result<std::shared_ptr<Instance>> {
          ++calls;
          if (fail) return base::New("cannot reach back end");
          return std::shared_ptr<Instance>(std::make_shared<Marker>(std::move(s)));
        };
  }
  int calls = 0;
  bool fail = false;
};

constexpr char kPem[] = "-----BEGIN PRIVATE KEY-----\nAAECAwQFBgc=\n-----END PRIVATE KEY-----\n";

TEST(InstanceProvider, GetKeyJoinsIdTenantAndProxyHash) {
  Factory f;
  auto provider = NewInstanceProvider(f.Func());
  const config::ConfigMap with_proxy = {{config::kProxyClientKeyVal, kPem}};
  const std::string hash = config::ProxyHash(config::NewOrvaneCfg(with_proxy).get());
  ASSERT_EQ(hash.size(), 4u);

  backend::PluginContext null_cfg = Ctx();
  null_cfg.OrvaneConfig = nullptr;
  struct Case {
    std::string name;
    base::Context ctx;
    backend::PluginContext pctx;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"no tenant, no proxy key", base::Context(), Ctx(7), "7##"},
      {"null configuration", base::Context(), null_cfg, "7##"},
      {"tenant", WithTenantID(base::Context(), "t1"), Ctx(7), "7#t1#"},
      {"proxy key", base::Context(), Ctx(7, Updated(0), with_proxy), "7##" + hash},
      {"negative id and both", WithTenantID(base::Context(), "t"), Ctx(-12, Updated(0), with_proxy), "-12#t#" + hash},
      {"largest id", base::Context(), Ctx(INT64_MAX), "9223372036854775807##"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> key = provider->GetKey(c.ctx, c.pctx);
    ASSERT_TRUE(key.ok()) << c.name;
    EXPECT_EQ(*key, c.key) << c.name;
  }
  EXPECT_EQ(TenantIDFromContext(WithTenantID(base::Context(), "t1")), "t1");
  EXPECT_EQ(TenantIDFromContext(base::Context()), "");
}

// The number is offered exactly for the keys "<ID>##", and is the ID.
TEST(InstanceProvider, NumericKeyStandsForIdOnlyKeys) {
  Factory f;
  auto provider = NewInstanceProvider(f.Func());
  const config::ConfigMap with_proxy = {{config::kProxyClientKeyVal, kPem}};
  const config::ConfigMap bad_proxy_key = {{config::kProxyClientKeyVal, "not a key"}};
  backend::PluginContext null_cfg = Ctx(7);
  null_cfg.OrvaneConfig = nullptr;
  backend::PluginContext no_settings = Ctx(7);
  no_settings.DataSourceInstanceSettings.reset();
  CaptureBackendLog quiet;
  struct Case {
    std::string name;
    base::Context ctx;
    backend::PluginContext pctx;
    std::optional<int64_t> number;
  };
  const std::vector<Case> cases = {
      {"no tenant, no proxy key", base::Context(), Ctx(7), 7},
      {"null configuration", base::Context(), null_cfg, 7},
      {"empty tenant", WithTenantID(base::Context(), ""), Ctx(7), 7},
      {"negative id", base::Context(), Ctx(-12), -12},
      {"undecodable proxy key", base::Context(), Ctx(7, Updated(0), bad_proxy_key), 7},
      {"tenant", WithTenantID(base::Context(), "t1"), Ctx(7), std::nullopt},
      {"proxy key", base::Context(), Ctx(7, Updated(0), with_proxy), std::nullopt},
      {"no settings", base::Context(), no_settings, std::nullopt},
  };
  for (const Case& c : cases) {
    uint64_t number = 0;
    ASSERT_EQ(provider->GetNumericKey(c.ctx, c.pctx, number), c.number.has_value()) << c.name;
    if (!c.number) continue;
    EXPECT_EQ(static_cast<int64_t>(number), *c.number) << c.name;
    base::Result<std::string> key = provider->GetKey(c.ctx, c.pctx);
    ASSERT_TRUE(key.ok()) << c.name;
    EXPECT_EQ(*key, std::to_string(*c.number) + "##") << c.name;
  }
}

TEST(InstanceProvider, NeedsUpdateComparesUpdatedAndConfigurationOnly) {
  Factory f;
  auto provider = NewInstanceProvider(f.Func());
  const config::ConfigMap base_cfg = {{"a", "1"}, {"b", "2"}};
  const CachedInstance cached{Ctx(7, Updated(0), base_cfg), nullptr};

  backend::PluginContext other_fields = Ctx(7, Updated(0), base_cfg);
  other_fields.DataSourceInstanceSettings->Name = "renamed";
  other_fields.DataSourceInstanceSettings->URL = "http://elsewhere";
  backend::PluginContext other_zone = Ctx(7, Updated(0).In(base::Location::Fixed(3600)), base_cfg);
  backend::PluginContext null_cfg = Ctx(7, Updated(0), base_cfg);
  null_cfg.OrvaneConfig = nullptr;

  struct Case {
    std::string name;
    backend::PluginContext pctx;
    bool stale;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"equal configuration of another object", Ctx(7, Updated(0), base_cfg), false, {}},
      {"other settings fields", other_fields, false, {}},
      {"same instant in another zone", other_zone, false, {}},
      {"later Updated", Ctx(7, Updated(1), base_cfg), true, {SettingsChangedLine("7##")}},
      {"entry gained",
       Ctx(7, Updated(0), {{"a", "1"}, {"b", "2"}, {"c", "3"}}),
       true,
       {ConfigChangedLine("7##", R"(["c"])")}},
      {"entry lost", Ctx(7, Updated(0), {{"b", "2"}}), true, {ConfigChangedLine("7##", R"(["a"])")}},
      {"value changed", Ctx(7, Updated(0), {{"a", "1"}, {"b", "20"}}), true, {ConfigChangedLine("7##", R"(["b"])")}},
      {"both changed",
       Ctx(7, Updated(5), {{"a", "9"}, {"b", "2"}}),
       true,
       {SettingsChangedLine("7##"), ConfigChangedLine("7##", R"(["a"])")}},
      {"configuration gone", null_cfg, true, {ConfigChangedLine("7##", R"(["a","b"])")}},
  };
  for (const Case& c : cases) {
    CaptureBackendLog log;
    EXPECT_EQ(provider->NeedsUpdate(base::Context(), c.pctx, cached), c.stale) << c.name;
    EXPECT_EQ(log.Lines(), c.lines) << c.name;
  }
}

TEST(InstanceProvider, NewInstanceCountsLogsAndPassesTheSettings) {
  Factory f;
  auto provider = NewInstanceProvider(f.Func());
  metrics::Counter& total = DataSourceInstancesTotal();
  const double before = total.Value();
  CaptureBackendLog log;

  base::Result<std::shared_ptr<Instance>> inst = provider->NewInstance(base::Context(), Ctx(7));
  ASSERT_TRUE(inst.ok());
  auto* marker = dynamic_cast<Marker*>(inst->get());
  ASSERT_NE(marker, nullptr);
  EXPECT_EQ(marker->settings, *Ctx(7).DataSourceInstanceSettings);
  EXPECT_EQ(total.Value(), before + 1);

  // A failing factory is counted and logged all the same; its error comes back unchanged.
  f.fail = true;
  base::Result<std::shared_ptr<Instance>> failed = provider->NewInstance(WithTenantID(base::Context(), "t"), Ctx(8));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "cannot reach back end");
  EXPECT_EQ(total.Value(), before + 2);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{CreatedLine("7##"), CreatedLine("8#t#")}));
}

TEST(InstanceProvider, CounterIsInTheProcessRegistryFromTheStart) {
  base::Result<std::vector<metrics::MetricFamily>> families = metrics::DefaultRegistry().Gather();
  ASSERT_TRUE(families.ok());
  const metrics::MetricFamily* found = nullptr;
  for (const auto& f : *families) {
    if (f.name == "plugins_datasource_instances_total") found = &f;
  }
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->help, "The total number of data source instances created");
  EXPECT_EQ(found->type, metrics::MetricType::kCounter);
  ASSERT_EQ(found->metrics.size(), 1u);
  EXPECT_TRUE(found->metrics[0].labels.empty());
}

TEST(InstanceProvider, NullFactoryIsAUsageFault) {
  for (auto make : {+[] { NewInstanceManager(nullptr); }, +[] { NewInstanceProvider(nullptr); }}) {
    try {
      make();
      FAIL() << "no usage fault";
    } catch (const base::UsageFault& e) {
      EXPECT_STREQ(e.what(), "fn cannot be nil");
    }
  }
}

class DataSourceManagerTest : public ::testing::Test {
 protected:
  DataSourceManagerTest()
      : timers_(std::make_shared<instancemgmt::ManualTimers>()),
        im_(NewInstanceManager(factory_.Func(), {.clock = timers_, .timers = timers_})) {}

  Factory factory_;
  std::shared_ptr<instancemgmt::ManualTimers> timers_;
  std::unique_ptr<instancemgmt::InstanceManager> im_;
};

TEST_F(DataSourceManagerTest, WithoutSettingsNothingIsMade) {
  metrics::Counter& total = DataSourceInstancesTotal();
  const double before = total.Value();
  backend::PluginContext p = Ctx();
  p.DataSourceInstanceSettings.reset();
  base::Result<std::shared_ptr<Instance>> r = im_->Get(base::Context(), p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "data source instance settings cannot be nil");
  EXPECT_EQ(factory_.calls, 0);
  EXPECT_EQ(total.Value(), before);
}

TEST_F(DataSourceManagerTest, InstancesAreSharedUntilTheHostChangesSomething) {
  CaptureBackendLog log;
  std::shared_ptr<Instance> a = *im_->Get(base::Context(), Ctx(7));
  std::shared_ptr<Instance> same = *im_->Get(base::Context(), Ctx(7));
  EXPECT_EQ(a.get(), same.get());
  EXPECT_EQ(factory_.calls, 1);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{CreatedLine("7##")});

  std::shared_ptr<Instance> renewed = *im_->Get(base::Context(), Ctx(7, Updated(1000)));
  EXPECT_NE(renewed.get(), a.get());
  EXPECT_EQ(dynamic_cast<Marker*>(renewed.get())->settings.Updated, Updated(1000));
  // Another data source has its own instance.
  EXPECT_NE((*im_->Get(base::Context(), Ctx(8))).get(), renewed.get());
  EXPECT_EQ(factory_.calls, 3);
  // The stale entry is judged twice: on the lookup, and again under the key's write lock.
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{CreatedLine("7##"), SettingsChangedLine("7##"), SettingsChangedLine("7##"),
                                      CreatedLine("7##"), CreatedLine("8##")}));
}

}  // namespace
}  // namespace orvane::backend::datasource
