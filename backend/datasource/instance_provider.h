// The data-source layer's instance management: the plugin hands over one instance factory, and
// `NewInstanceManager` turns it into the instance manager of backend/instancemgmt.
//
// The provider behind it keys instances by data source ("<ID>#<tenant id>#<proxy hash>", so data
// source 7 without tenant or proxy key is "7##"), renews an instance when the host changes the data
// source's settings (their `Updated` instant) or its own configuration, and counts every instance
// it makes in plugins_datasource_instances_total.
//
//   auto im = datasource::NewInstanceManager(
//       [](const base::Context& ctx, backend::DataSourceInstanceSettings settings)
//           -> base::Result<std::shared_ptr<instancemgmt::Instance>> {
//         return std::make_shared<MyInstance>(std::move(settings));
//       });
//
// Thread-safety: the provider has no mutable state; the factory is called from many threads at
// once (for different data sources) and must allow it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "backend/common.h"
#include "backend/instancemgmt/instance_manager.h"
#include "base/context.h"
#include "base/result.h"

namespace orvane::metrics {
class Counter;
}  // namespace orvane::metrics

namespace orvane::backend::datasource {

// Makes the instance of one data source from its settings (a copy of its own).
using InstanceFactoryFunc = std::function<base::Result<std::shared_ptr<instancemgmt::Instance>>(
    const base::Context& ctx, backend::DataSourceInstanceSettings settings)>;

// The instance manager for `factory` (NewInstanceManagerWrapper over the provider below). A null
// factory is a usage fault: "fn cannot be nil". `options` are for tests (manual time).
std::unique_ptr<instancemgmt::InstanceManager> NewInstanceManager(InstanceFactoryFunc factory,
                                                                  instancemgmt::ManagerOptions options = {});

// The provider on its own. A null factory is a usage fault: "fn cannot be nil".
//   - GetKey: the key above; "data source instance settings cannot be nil" for a plugin context
//     without data source settings.
//   - GetNumericKey: the data source ID when the key is "<ID>##" (no tenant, no proxy hash).
//   - NeedsUpdate: true when the `Updated` instants differ or the host configurations are not
//     equal; logs "Datasource instance needs update: datasource settings changed" (pair "key") and
//     "Datasource instance needs update: config changed" (pairs "key", "diff": the keys that
//     differ), in that order, at Debug. Nothing else of the settings is compared.
//   - NewInstance: counts, logs "Datasource instance created" (pair "key") at Debug, then calls the
//     factory and gives its result unchanged (so a failing factory is counted and logged too).
std::shared_ptr<instancemgmt::InstanceProvider> NewInstanceProvider(InstanceFactoryFunc factory);

// A child of `ctx` that carries the tenant id of the call, the second part of instance keys.
base::Context WithTenantID(const base::Context& ctx, std::string tenant_id);
// The tenant id stored in `ctx`, or the empty text.
std::string TenantIDFromContext(const base::Context& ctx);

// The counter plugins_datasource_instances_total of the process-wide registry (registered at
// start).
metrics::Counter& DataSourceInstancesTotal();

}  // namespace orvane::backend::datasource
