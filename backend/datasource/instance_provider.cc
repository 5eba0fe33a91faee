#include "backend/datasource/instance_provider.h"

#include <charconv>
#include <cstdint>
#include <utility>
#include <vector>

#include "backend/log/default_logger.h"
#include "base/no_destructor.h"
#include "base/usage_fault.h"
#include "config/orvane_cfg.h"
#include "metrics/metrics.h"
#include "metrics/registry.h"

namespace orvane::backend::datasource {

metrics::Counter& DataSourceInstancesTotal() {
  static metrics::Counter& counter =
      metrics::DefaultRegistry()
          .MustRegister(metrics::NewCounter({.metric_namespace = "plugins",
                                             .name = "datasource_instances_total",
                                             .help = "The total number of data source instances created"}))
          ->WithLabelValues({});
  return counter;
}

namespace {

// Registered when the process starts, so that the host sees the counter before any instance exists.
[[maybe_unused]] const bool kInstancesTotalRegistered = (DataSourceInstancesTotal(), true);

const base::ContextKey<std::string> kTenantIDKey;

const base::Error& ErrNoSettings() {
  static const base::NoDestructor<base::Error> err(base::New("data source instance settings cannot be nil"));
  return *err;
}

// "%d#%s#%s": the data source id, the tenant id, the proxy hash of the host configuration.
// Written by hand: this runs on every call.
std::string InstanceKey(const base::Context& ctx, const backend::PluginContext& pctx) {
  char id[24];
  const auto res = std::to_chars(std::begin(id), std::end(id), pctx.DataSourceInstanceSettings->ID);
  const std::string* tenant = ctx.Value(kTenantIDKey);
  const std::string proxy_hash = config::ProxyHash(pctx.OrvaneConfig.get());
  std::string key;
  key.reserve(static_cast<size_t>(res.ptr - id) + 2 + (tenant ? tenant->size() : 0) + proxy_hash.size());
  key.append(id, res.ptr);
  key += '#';
  if (tenant != nullptr) key += *tenant;
  key += '#';
  key += proxy_hash;
  return key;
}

class instanceProvider final : public instancemgmt::InstanceProvider {
 public:
  explicit instanceProvider(InstanceFactoryFunc factory) : factory_(std::move(factory)) {}

  base::Result<std::string> GetKey(const base::Context& ctx, const backend::PluginContext& pctx) override {
    if (!pctx.DataSourceInstanceSettings) return ErrNoSettings();
    return InstanceKey(ctx, pctx);
  }

  // The key is "<ID>##" when the call has no tenant and the configuration no proxy hash: the ID
  // then stands for it, and the manager finds the instance without the text being formed.
  bool GetNumericKey(const base::Context& ctx, const backend::PluginContext& pctx, uint64_t& number) override {
    if (!pctx.DataSourceInstanceSettings) return false;
    const std::string* tenant = ctx.Value(kTenantIDKey);
    if (tenant != nullptr && !tenant->empty()) return false;
    if (!config::ProxyHash(pctx.OrvaneConfig.get()).empty()) return false;
    number = static_cast<uint64_t>(pctx.DataSourceInstanceSettings->ID);
    return true;
  }

  bool NeedsUpdate(const base::Context& ctx, const backend::PluginContext& pctx,
                   const instancemgmt::CachedInstance& cached) override {
    const config::OrvaneCfg* now_cfg = pctx.OrvaneConfig.get();
    const config::OrvaneCfg* old_cfg = cached.PluginContext.OrvaneConfig.get();
    // Calls of one data source usually carry equal configurations: the identity test and the
    // map comparison (sizes first) settle it without allocating.
    const bool config_changed = now_cfg != old_cfg && !config::Equal(old_cfg, now_cfg);
    const auto& now_ds = pctx.DataSourceInstanceSettings;
    const auto& old_ds = cached.PluginContext.DataSourceInstanceSettings;
    const bool settings_changed =
        (now_ds && old_ds) ? !now_ds->Updated.Equal(old_ds->Updated) : now_ds.has_value() != old_ds.has_value();
    if (!config_changed && !settings_changed) return false;

    std::shared_ptr<log::Logger> logger = log::BackendLogger().FromContext(ctx);
    const std::string key = now_ds ? InstanceKey(ctx, pctx) : std::string();
    if (settings_changed) {
      logger->Debug("Datasource instance needs update: datasource settings changed", "key", key);
    }
    if (config_changed) {
      logger->Debug("Datasource instance needs update: config changed", "key", key, "diff",
                    config::Diff(now_cfg, old_cfg));
    }
    return true;
  }

  base::Result<std::shared_ptr<instancemgmt::Instance>> NewInstance(const base::Context& ctx,
                                                                    const backend::PluginContext& pctx) override {
    if (!pctx.DataSourceInstanceSettings) return ErrNoSettings();
    DataSourceInstancesTotal().Inc();
    log::BackendLogger().FromContext(ctx)->Debug("Datasource instance created", "key", InstanceKey(ctx, pctx));
    return factory_(ctx, *pctx.DataSourceInstanceSettings);
  }

 private:
  const InstanceFactoryFunc factory_;
};

}  // namespace

std::shared_ptr<instancemgmt::InstanceProvider> NewInstanceProvider(InstanceFactoryFunc factory) {
  if (!factory) base::ThrowUsageFault("fn cannot be nil");
  return std::make_shared<instanceProvider>(std::move(factory));
}

std::unique_ptr<instancemgmt::InstanceManager> NewInstanceManager(InstanceFactoryFunc factory,
                                                                  instancemgmt::ManagerOptions options) {
  return instancemgmt::NewInstanceManagerWrapper(NewInstanceProvider(std::move(factory)), std::move(options));
}

base::Context WithTenantID(const base::Context& ctx, std::string tenant_id) {
  return ctx.WithValue(kTenantIDKey, std::move(tenant_id));
}

std::string TenantIDFromContext(const base::Context& ctx) {
  const std::string* tenant = ctx.Value(kTenantIDKey);
  return tenant != nullptr ? *tenant : std::string();
}

}  // namespace orvane::backend::datasource
