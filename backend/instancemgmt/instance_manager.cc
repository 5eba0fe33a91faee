#include "backend/instancemgmt/instance_manager.h"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "backend/instancemgmt/expiring_cache.h"
#include "backend/instancemgmt/locker.h"
#include "backend/instancemgmt/read_mostly_mutex.h"
#include "backend/instancemgmt/slot_table.h"
#include "backend/log/default_logger.h"
#include "base/strings.h"
#include "base/usage_fault.h"
#include "config/orvane_cfg.h"
#include "metrics/metrics.h"
#include "metrics/registry.h"
#include "runtime/trace.h"

namespace orvane::backend::instancemgmt {

metrics::Gauge& ActiveInstances() {
  static metrics::Gauge& gauge = metrics::DefaultRegistry()
                                     .MustRegister(metrics::NewGauge({.metric_namespace = "plugins",
                                                                      .name = "active_instances",
                                                                      .help = "The number of active plugin instances"}))
                                     ->WithLabelValues({});
  return gauge;
}

namespace {

// Registered when the process starts, before any manager exists, so that the host sees the gauge
// from its first metrics call.
[[maybe_unused]] const bool kActiveInstancesRegistered = (ActiveInstances(), true);

// One instance as a manager keeps it. Callers get the instance through pointers that share
// ownership of the entry, so the entry, and with it the moment of disposal, lasts as long as the
// manager or any caller holds it.
struct Entry {
  Entry(const backend::PluginContext& pctx, std::shared_ptr<Instance> inst)
      : cached{pctx, std::move(inst)}, disposer(dynamic_cast<InstanceDisposer*>(cached.instance.get())) {
    runtime::trace::RecordInstant("instance", "create");
  }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  // The disposal step of an instance that has left its manager, run by whoever lets go of the
  // entry last: the manager's timer or sweep, the call that evicted it, or a caller that held it.
  ~Entry() {
    if (!retired) return;
    if (disposer != nullptr) {
      const auto start = runtime::trace::Clock::now();
      disposer->Dispose();
      runtime::trace::RecordComplete("instance", "dispose", start, runtime::trace::Clock::now() - start);
    }
    if (evicted_key) log::BackendLogger().Debug("Evicted instance", "key", *evicted_key);
    ActiveInstances().Dec();
  }

  CachedInstance cached;
  InstanceDisposer* const disposer;  // the instance as a disposer; null when it is none
  // Set once by the manager that lets the entry go, before it drops its own reference; read only
  // by the destructor, which the last reference's release orders after that.
  bool retired = false;
  std::optional<std::string> evicted_key;  // expiring manager: log the eviction on disposal
};

using EntryPtr = std::shared_ptr<Entry>;

// The caller's pointer to the instance, sharing ownership of the entry.
std::shared_ptr<Instance> Handout(EntryPtr&& entry) {
  Instance* inst = entry->cached.instance.get();
  return std::shared_ptr<Instance>(std::move(entry), inst);
}

base::Error DoWith(InstanceManager& m, const base::Context& ctx, const backend::PluginContext& pctx,
                   const InstanceCallbackFunc& fn) {
  if (!fn) base::ThrowUsageFault("fn cannot be nil");
  base::Result<std::shared_ptr<Instance>> inst = m.Get(ctx, pctx);
  if (!inst.ok()) return inst.error();
  fn(*inst);
  return nullptr;
}

// The cells of keys that the provider names by a number too (GetNumericKey): a call whose number
// was seen before finds its key's cell without forming the key's text. By contract a number
// stands for exactly one key.
template <class Cell>
class NumberedCells {
 public:
  // The cell of the call's key: by its number when the provider has one and it was seen before,
  // else `by_text(HashedKey)` (which finds or makes it), then named by the number from then on.
  template <class ByText>
  base::Result<Cell*> Find(InstanceProvider& provider, const base::Context& ctx, const backend::PluginContext& pctx,
                           ByText&& by_text) {
    uint64_t number = 0;
    const bool numbered = provider.GetNumericKey(ctx, pctx, number);
    if (numbered) {
      if (const Alias* a = aliases_.Find(NumberKey(number))) return a->cell;
    }
    const base::Result<std::string> key = provider.GetKey(ctx, pctx);  // read in place, not moved out
    if (!key.ok()) return key.error();
    Cell* cell = &by_text(HashedKey(*key));
    if (numbered) aliases_.FindOrMake(NumberKey(number), cell);
    return cell;
  }

 private:
  struct Alias {
    Alias(const NumberKey& k, Cell* c) : number(k.value), cell(c) {}
    bool Matches(const NumberKey& k) const { return number == k.value; }
    const uint64_t number;
    Cell* const cell;
  };
  SlotTable<Alias, NumberKey> aliases_;
};

// The plain manager: instances stay until a call finds them stale; a replaced instance that has
// Dispose is disposed kDisposeTTL later (and not before the last caller lets go of it).
class instanceManager final : public InstanceManager {
 public:
  instanceManager(std::shared_ptr<InstanceProvider> provider, std::shared_ptr<TimerFactory> timers)
      : provider_(std::move(provider)), timers_(std::move(timers)) {}

  base::Error Do(const base::Context& ctx, const backend::PluginContext& pctx,
                 const InstanceCallbackFunc& fn) override {
    return DoWith(*this, ctx, pctx, fn);
  }

  base::Result<std::shared_ptr<Instance>> Get(const base::Context& ctx, const backend::PluginContext& pctx) override {
    // The key's slot holds its lock and its cache cell: one lock-free lookup finds both.
    base::Result<Slot*> found =
        numbered_.Find(*provider_, ctx, pctx, [&](const HashedKey& key) -> Slot& { return slots_.FindOrMake(key); });
    if (!found.ok()) return found.error();
    Slot& slot = **found;

    EntryPtr entry;
    {
      runtime::SharedLock read(slot.lock);
      entry = slot.entry;
    }
    if (entry && !provider_->NeedsUpdate(ctx, pctx, entry->cached)) return Handout(std::move(entry));
    // Let go of the stale entry before waiting: should it be the last reference, its disposal
    // runs here and not under the key's lock.
    entry.reset();

    runtime::MutexLock write(slot.lock);
    // Another call may have renewed the entry while this one waited.
    entry = slot.entry;
    if (entry) {
      if (!provider_->NeedsUpdate(ctx, pctx, entry->cached)) return Handout(std::move(entry));
      slot.entry.reset();  // out of the cache; `entry` still holds it, so nothing is freed here
      Retire(std::move(entry));
    }
    ORVANE_ASSIGN_OR_RETURN(std::shared_ptr<Instance> inst, provider_->NewInstance(ctx, pctx));
    entry = std::make_shared<Entry>(pctx, std::move(inst));
    slot.entry = entry;
    ActiveInstances().Inc();
    return Handout(std::move(entry));
  }

 private:
  // One per key ever asked for, never removed: the key's reader/writer lock and the cached entry
  // (null when none is cached), which only the lock's holders read or write.
  struct Slot {
    explicit Slot(const HashedKey& k) : key(k.key) {}
    bool Matches(const HashedKey& k) const { return key == k.key; }
    const std::string key;
    KeyLock lock;
    EntryPtr entry;
  };
  // A key's number, pointing at the slot of its text.
  // A stale instance leaves the manager. Calls that were handed it may still be using it: the
  // timer only drops the manager's reference, and the entry is disposed when the last one goes.
  void Retire(EntryPtr entry) {
    if (entry->disposer == nullptr) {
      ActiveInstances().Dec();
      return;  // dropped; freed once no caller holds it
    }
    entry->retired = true;
    timers_->AfterFunc(kDisposeTTL, [e = std::move(entry)]() mutable { e.reset(); });
  }

  const std::shared_ptr<InstanceProvider> provider_;
  const std::shared_ptr<TimerFactory> timers_;
  SlotTable<Slot> slots_;
  NumberedCells<Slot> numbered_;
};

// The expiring manager: instances also leave after kInstanceExpiration without use; leaving
// instances are disposed at once (when no caller holds them).
class instanceManagerWithTTL final : public InstanceManager {
 public:
  instanceManagerWithTTL(std::shared_ptr<InstanceProvider> provider, std::shared_ptr<const Clock> clock,
                         std::shared_ptr<TimerFactory> timers)
      : provider_(std::move(provider)),
        clock_(std::move(clock)),
        timers_(std::move(timers)),
        cache_(kInstanceExpiration, kSweepInterval, *clock_, *timers_,
               [](const std::string& key, EntryPtr entry) { Evict(key, std::move(entry)); }) {}

  base::Error Do(const base::Context& ctx, const backend::PluginContext& pctx,
                 const InstanceCallbackFunc& fn) override {
    return DoWith(*this, ctx, pctx, fn);
  }

  base::Result<std::shared_ptr<Instance>> Get(const base::Context& ctx, const backend::PluginContext& pctx) override {
    // The key's cache item, kept for the cache's life.
    base::Result<const CacheItem*> found_item = numbered_.Find(
        *provider_, ctx, pctx, [&](const HashedKey& key) -> const CacheItem& { return cache_.FindOrMake(key); });
    if (!found_item.ok()) return found_item.error();
    const CacheItem* item = *found_item;

    const int64_t now = cache_.NowTicks();
    std::optional<EntryPtr> found = cache_.Get(*item, now);
    if (found && !provider_->NeedsUpdate(ctx, pctx, (*found)->cached) && cache_.Touch(*item, *found, now)) {
      return Handout(std::move(*found));
    }
    found.reset();  // as in the plain manager: no disposal under the key's lock on this account

    runtime::MutexLock write(locker_.For(item->Hashed()));
    found = cache_.Get(*item, cache_.NowTicks());
    if (found && !provider_->NeedsUpdate(ctx, pctx, (*found)->cached)) {
      cache_.Touch(*item, *found, cache_.NowTicks());  // under the key's lock nobody else replaces it
      return Handout(std::move(*found));
    }
    found.reset();
    // Removes the stale entry, or an expired one that no sweep has reached yet: either way the
    // instance leaves through the eviction step before the new one is made.
    cache_.Delete(*item);
    ORVANE_ASSIGN_OR_RETURN(std::shared_ptr<Instance> inst, provider_->NewInstance(ctx, pctx));
    auto entry = std::make_shared<Entry>(pctx, std::move(inst));
    cache_.Set(*item, entry);
    ActiveInstances().Inc();
    return Handout(std::move(entry));
  }

 private:
  // The eviction step: dispose, log "Evicted instance", count down. An instance that a caller still
  // holds goes through it when the last caller lets go.
  static void Evict(const std::string& key, EntryPtr entry) {
    if (entry->disposer == nullptr) {
      log::BackendLogger().Debug("Evicted instance", "key", key);
      ActiveInstances().Dec();
      return;
    }
    entry->evicted_key = key;
    entry->retired = true;
    entry.reset();
  }

  using CacheItem = ExpiringCache<EntryPtr>::Item;
  // A key's number, pointing at the cache item of its text.
  const std::shared_ptr<InstanceProvider> provider_;
  const std::shared_ptr<const Clock> clock_;
  const std::shared_ptr<TimerFactory> timers_;
  NumberedCells<const CacheItem> numbered_;
  locker locker_;
  ExpiringCache<EntryPtr> cache_;  // last: its sweep stops before the rest goes
};

class instanceManagerWrapper final : public InstanceManager {
 public:
  instanceManagerWrapper(std::shared_ptr<InstanceProvider> provider, ManagerOptions options)
      : provider_(provider),
        standardManager_(provider, options.timers),
        ttlManager_(provider, options.clock, options.timers) {}

  base::Error Do(const base::Context& ctx, const backend::PluginContext& pctx,
                 const InstanceCallbackFunc& fn) override {
    return Select(pctx).Do(ctx, pctx, fn);
  }
  base::Result<std::shared_ptr<Instance>> Get(const base::Context& ctx, const backend::PluginContext& pctx) override {
    return Select(pctx).Get(ctx, pctx);
  }

 private:
  InstanceManager& Select(const backend::PluginContext& pctx) {
    if (pctx.OrvaneConfig != nullptr && pctx.OrvaneConfig->TTLPluginInstanceManagerEnabled()) {
      return ttlManager_;
    }
    return standardManager_;
  }

  const std::shared_ptr<InstanceProvider> provider_;
  instanceManager standardManager_;
  instanceManagerWithTTL ttlManager_;
};

}  // namespace

bool InstanceProvider::GetNumericKey(const base::Context&, const backend::PluginContext&, uint64_t&) { return false; }

bool ToggleEnabled(const config::OrvaneCfg& cfg, std::string_view name) { return cfg.FeatureToggleEnabled(name); }

std::unique_ptr<InstanceManager> NewInstanceManagerWrapper(std::shared_ptr<InstanceProvider> provider,
                                                           ManagerOptions options) {
  if (provider == nullptr) base::ThrowUsageFault("provider cannot be nil");
  if (options.clock == nullptr) {
    options.clock = std::shared_ptr<const Clock>(&SystemClock(), [](const Clock*) {});
  }
  if (options.timers == nullptr) options.timers = std::make_shared<TimerScheduler>();
  return std::make_unique<instanceManagerWrapper>(std::move(provider), std::move(options));
}

base::Error InstanceManager::WrongInstanceType(const Instance* inst, const std::type_info& want) {
  const std::string have = inst == nullptr ? "null" : base::DemangleTypeName(typeid(*inst).name());
  return base::New("instance of type " + have + " is not a " + base::DemangleTypeName(want.name()));
}

}  // namespace orvane::backend::instancemgmt
