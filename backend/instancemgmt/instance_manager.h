// Instance management: one instance per configured data source, made on the first call that needs
// it, handed to every later call, and replaced when the host changes the data source's settings or
// its own configuration.
//
// What an instance is, how its key is formed and when it is stale is up to an `InstanceProvider`
// (the data-source layer gives one, backend/datasource/instance_provider.h). The manager from
// `NewInstanceManagerWrapper` holds two strategies and picks one per call:
//
//   - the plain manager keeps an instance until a call finds it stale, and disposes of the
//     replaced instance 5 seconds later;
//   - when the call's host configuration enables the toggle "ttlPluginInstanceManager", the expiring
//     manager, whose instances also leave after 1 hour without use (swept every 2 hours); a stale or
//     expired instance is disposed as it leaves.
//
// Calls hold an instance through shared ownership. An instance that has left a manager is disposed
// (`InstanceDisposer::Dispose`) only once no call holds it any longer: if a call still holds it when
// its time has come, it is disposed as that call lets go of its last reference, in that call's
// thread. The gauge plugins_active_instances counts instances made and not yet disposed (an
// instance without Dispose counts until it leaves its manager).
//
//   auto im = instancemgmt::NewInstanceManagerWrapper(provider);
//   base::Result<std::shared_ptr<instancemgmt::Instance>> inst = im->Get(ctx, req.PluginContext);
//   base::Result<std::shared_ptr<MyInstance>> mine = im->Get<MyInstance>(ctx, req.PluginContext);
//   base::Error err = im->Do(ctx, req.PluginContext, [&](const auto& inst) { ... });
//
// Thread-safety: managers are shared by all calls and safe for concurrent use. Calls for different
// keys never wait for each other; a call for a cached, unchanged instance takes no exclusive lock.
// For one key, at most one instance is made at a time.
#pragma once

#include <functional>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "backend/common.h"
#include "backend/instancemgmt/timers.h"
#include "base/context.h"
#include "base/result.h"

namespace orvane::metrics {
class Gauge;
}  // namespace orvane::metrics

namespace orvane::backend::instancemgmt {

// Any per-data-source object. Plugins derive their instance type from it; the manager never looks
// inside. Callers get their type back with InstanceManager::Get<T>, which checks it.
class Instance {
 public:
  Instance() = default;
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  virtual ~Instance() = default;
};

// Implemented by instances that hold something to release (connections, files, tasks). `Dispose`
// runs once, after the instance has left its manager and no call holds it any longer. It must not
// throw, and must not call the manager for the same key.
class InstanceDisposer {
 public:
  InstanceDisposer() = default;
  InstanceDisposer(const InstanceDisposer&) = delete;
  InstanceDisposer& operator=(const InstanceDisposer&) = delete;
  virtual ~InstanceDisposer() = default;

  virtual void Dispose() = 0;
};

// What the manager keeps per key: the plugin context of the call that made the instance, and the
// instance.
struct CachedInstance {
  backend::PluginContext PluginContext;
  std::shared_ptr<Instance> instance;
};

class InstanceProvider {
 public:
  InstanceProvider() = default;
  InstanceProvider(const InstanceProvider&) = delete;
  InstanceProvider& operator=(const InstanceProvider&) = delete;
  virtual ~InstanceProvider() = default;

  // The key of the instance for `pctx`, or an error (which the manager hands to the caller).
  virtual base::Result<std::string> GetKey(const base::Context& ctx, const backend::PluginContext& pctx) = 0;
  // True when `cached` is stale for `pctx`. May run on several threads at once for one key.
  virtual bool NeedsUpdate(const base::Context& ctx, const backend::PluginContext& pctx,
                           const CachedInstance& cached) = 0;
  // A number that stands for the key GetKey would give for `pctx`, for providers that can tell it
  // without forming the text: the managers look it up before they call GetKey. A number must
  // stand for one key only, and be given only where GetKey would succeed. False (the default): no
  // number, the managers use GetKey. (An out parameter, not an optional: GCC returns an optional
  // through memory that the caller reads back wider than written, a stall on every call.)
  virtual bool GetNumericKey(const base::Context& ctx, const backend::PluginContext& pctx, uint64_t& number);
  // A new instance for `pctx`. Runs only under the key's write lock, so once at a time per key.
  virtual base::Result<std::shared_ptr<Instance>> NewInstance(const base::Context& ctx,
                                                              const backend::PluginContext& pctx) = 0;
};

// The callback of Do: gets the instance, which it may keep.
using InstanceCallbackFunc = std::function<void(const std::shared_ptr<Instance>&)>;

class InstanceManager {
 public:
  InstanceManager() = default;
  InstanceManager(const InstanceManager&) = delete;
  InstanceManager& operator=(const InstanceManager&) = delete;
  virtual ~InstanceManager() = default;

  // Gets the instance for `pctx` and calls `fn` with it. Gives the error of GetKey or NewInstance
  // without calling `fn`. A null `fn` is a usage fault: "fn cannot be nil".
  virtual base::Error Do(const base::Context& ctx, const backend::PluginContext& pctx,
                         const InstanceCallbackFunc& fn) = 0;
  // The instance for `pctx`: the cached one while it is not stale, else a new one. Errors of
  // GetKey and NewInstance are given unchanged; nothing is stored then.
  virtual base::Result<std::shared_ptr<Instance>> Get(const base::Context& ctx, const backend::PluginContext& pctx) = 0;

  // The instance for `pctx` as the plugin's own type T (derived from Instance): Get, then a checked
  // cast. An instance of another type (or a null one) gives the error "instance of type A is not
  // a B", naming both types.
  //   ORVANE_ASSIGN_OR_RETURN(std::shared_ptr<MyInstance> inst, im->Get<MyInstance>(ctx, pctx));
  template <class T>
  base::Result<std::shared_ptr<T>> Get(const base::Context& ctx, const backend::PluginContext& pctx) {
    static_assert(std::is_base_of_v<Instance, T>, "Get<T>: T must derive from instancemgmt::Instance");
    ORVANE_ASSIGN_OR_RETURN(std::shared_ptr<Instance> inst, Get(ctx, pctx));
    if (std::shared_ptr<T> typed = std::dynamic_pointer_cast<T>(inst)) return typed;
    return WrongInstanceType(inst.get(), typeid(T));
  }

 private:
  static base::Error WrongInstanceType(const Instance* inst, const std::type_info& want);
};

// Where the managers take time and timers from. Tests pass a ManualTimers (manual_timers.h) as
// both; by default the steady clock and one TimerScheduler thread per wrapper.
struct ManagerOptions {
  std::shared_ptr<const Clock> clock{};
  std::shared_ptr<TimerFactory> timers{};
};

// Fixed times of the managers.
inline constexpr base::Duration kDisposeTTL = std::chrono::seconds(5);
inline constexpr base::Duration kInstanceExpiration = std::chrono::hours(1);
inline constexpr base::Duration kSweepInterval = std::chrono::hours(2);
// The toggle of the host configuration that selects the expiring manager.
inline constexpr char kTTLPluginInstanceManager[] = "ttlPluginInstanceManager";

// The manager that picks the plain or the expiring strategy per call (see above). Both exist from
// the start, each with its own instances and locks. A null provider is a usage fault: "provider
// cannot be nil".
std::unique_ptr<InstanceManager> NewInstanceManagerWrapper(std::shared_ptr<InstanceProvider> provider,
                                                           ManagerOptions options = {});

// True when the configuration's OV_INSTANCE_FEATURE_TOGGLES_ENABLE lists `name` (the rule of
// config::OrvaneCfg::FeatureToggles), without building the set of toggles.
bool ToggleEnabled(const config::OrvaneCfg& cfg, std::string_view name);

// The gauge plugins_active_instances of the process-wide registry (registered at start).
metrics::Gauge& ActiveInstances();

}  // namespace orvane::backend::instancemgmt
