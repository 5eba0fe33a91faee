// ExpiringCache: an in-memory map from text keys to values that expire a fixed time after they
// were last stored, with a sweep task and an eviction callback. The expiring instance manager keeps
// its instances in one.
//
//   - Get finds only entries that have not expired (now later than the expiry instant).
//   - Set stores or replaces an entry with expiry = now + the default expiration; replacing does not
//     call the eviction callback.
//   - Touch moves the expiry of an entry to now + the default expiration, but only while the entry
//     still holds the value the caller found, so that a call that found an entry never puts back
//     a value that another call has meanwhile replaced.
//   - Delete removes an entry, expired or not, and calls the eviction callback for it.
//   - DeleteExpired (the sweep) removes every expired entry and calls the callback for each. With
//     a positive sweep interval a timer runs it at that interval until the cache is destroyed.
//
// Each key stored gets an item that stays for the life of the cache (the instance keys are a small
// set); an entry leaves by being cleared from its item. A caller that keeps an item (Find,
// FindOrMake) reaches the entry without looking the key up again.
//
// The eviction callback always runs after the cache's lock is released, in the thread that removed
// the entry. Time is the clock's coarse reading (a few milliseconds behind at most); expiry
// instants are kept to the millisecond: a Touch that would move an expiry by less
// than that leaves it, so that calls hitting one entry from many cores do not all write its line.
//
// Thread-safety: every operation may run on any number of threads at once; Get and Touch take the
// cache's lock in shared mode only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/instancemgmt/locker.h"
#include "backend/instancemgmt/read_mostly_mutex.h"
#include "backend/instancemgmt/slot_table.h"
#include "backend/instancemgmt/timers.h"
#include "runtime/mutex.h"

namespace orvane::backend::instancemgmt {

template <class V>
class ExpiringCache {
 public:
  using EvictedFunc = std::function<void(const std::string& key, V value)>;

  // `clock` and `timers` must outlive the cache. `on_evicted` (may be null) is the eviction
  // callback; it is fixed here because the sweep may run as soon as the cache exists.
  ExpiringCache(base::Duration default_expiration, base::Duration sweep_interval, const Clock& clock,
                TimerFactory& timers, EvictedFunc on_evicted)
      : default_expiration_(default_expiration),
        sweep_interval_(sweep_interval),
        clock_(clock),
        timers_(timers),
        on_evicted_(std::move(on_evicted)) {
    if (sweep_interval_ > base::Duration::zero()) ArmSweep();
  }
  ~ExpiringCache() {
    std::shared_ptr<Timer> sweep;
    {
      runtime::MutexLock lock(sweep_mu_);
      stopped_ = true;
      sweep = std::move(sweep_timer_);
    }
    if (sweep) sweep->Stop();  // waits for a sweep that is running right now
  }
  ExpiringCache(const ExpiringCache&) = delete;
  ExpiringCache& operator=(const ExpiringCache&) = delete;

  // One per key ever stored (or asked for through FindOrMake), kept for the life of the cache:
  // its entry, when one is present. Callers that keep an item skip the key lookup.
  class Item {
   public:
    explicit Item(const HashedKey& k) : key_(k.key), hash_(k.hash) {}
    bool Matches(const HashedKey& k) const { return key_ == k.key; }
    const std::string& Key() const { return key_; }
    HashedKey Hashed() const { return HashedKey(key_, hash_); }

   private:
    friend class ExpiringCache;
    bool Expired(int64_t now) const { return now > expiry_.load(std::memory_order_relaxed); }

    const std::string key_;
    const size_t hash_;
    bool present_ = false;            // under the cache's lock
    V value_{};                       // under the cache's lock; meaningful while present
    std::atomic<int64_t> expiry_{0};  // nanoseconds of the clock; moved by Touch under the shared lock
  };

  // The item of `key`, or null when there is none yet. Takes no lock.
  const Item* Find(const HashedKey& key) const { return items_.Find(key); }
  // The item of `key`, made (without an entry) on first use.
  const Item& FindOrMake(const HashedKey& key) { return items_.FindOrMake(key); }

  std::optional<V> Get(const HashedKey& key) const { return Get(key, NowTicks()); }
  // Get as of `now` (a NowTicks reading), so that a caller that touches what it found reads the
  // clock once.
  std::optional<V> Get(const HashedKey& key, int64_t now) const {
    const Item* item = items_.Find(key);
    return item != nullptr ? Get(*item, now) : std::nullopt;
  }
  std::optional<V> Get(const Item& item, int64_t now) const {
    runtime::SharedLock lock(mu_);
    if (!item.present_ || item.Expired(now)) return std::nullopt;
    return item.value_;
  }

  void Set(std::string key, V value) { Set(FindOrMake(HashedKey(key)), std::move(value)); }
  void Set(const Item& item, V value) {
    Item& it = Mutable(item);
    const int64_t expiry = NowTicks() + Ticks(default_expiration_);
    runtime::MutexLock lock(mu_);
    it.value_ = std::move(value);
    it.present_ = true;
    it.expiry_.store(expiry, std::memory_order_relaxed);
  }

  // True when the entry of `key` still holds `expected` (and has now been touched).
  bool Touch(const HashedKey& key, const V& expected) { return Touch(key, expected, NowTicks()); }
  bool Touch(const HashedKey& key, const V& expected, int64_t now) {
    const Item* item = items_.Find(key);
    return item != nullptr && Touch(*item, expected, now);
  }
  bool Touch(const Item& item, const V& expected, int64_t now) {
    const int64_t expiry = now + Ticks(default_expiration_);
    runtime::SharedLock lock(mu_);
    if (!item.present_ || !(item.value_ == expected)) return false;
    std::atomic<int64_t>& e = Mutable(item).expiry_;
    int64_t old = e.load(std::memory_order_relaxed);
    while (expiry - old >= kTouchGrain && !e.compare_exchange_weak(old, expiry, std::memory_order_relaxed)) {
    }
    return true;
  }

  void Delete(const HashedKey& key) {
    if (const Item* item = items_.Find(key)) Delete(*item);
  }
  void Delete(const Item& item) {
    Item& it = Mutable(item);
    std::optional<V> removed;
    {
      runtime::MutexLock lock(mu_);
      if (!it.present_) return;
      removed.emplace(std::move(it.value_));
      it.value_ = V{};
      it.present_ = false;
    }
    if (on_evicted_) on_evicted_(it.Key(), std::move(*removed));
  }

  void DeleteExpired() {
    const int64_t now = NowTicks();
    std::vector<std::pair<const Item*, V>> removed;
    {
      runtime::MutexLock lock(mu_);
      items_.ForEach([&](Item& it) {
        if (!it.present_ || !it.Expired(now)) return;
        removed.emplace_back(&it, std::move(it.value_));
        it.value_ = V{};
        it.present_ = false;
      });
    }
    if (on_evicted_) {
      for (auto& [item, value] : removed) on_evicted_(item->Key(), std::move(value));
    }
  }

  // The clock as the cache reads it: nanoseconds of its coarse reading (expiries are an hour
  // long, and this is read on every call).
  int64_t NowTicks() const {
    return std::chrono::duration_cast<base::Duration>(clock_.CoarseNow().time_since_epoch()).count();
  }

  // Entries held, expired ones that no sweep has removed yet included.
  size_t ItemCount() const {
    size_t n = 0;
    runtime::SharedLock lock(mu_);
    items_.ForEach([&](const Item& it) { n += it.present_ ? 1 : 0; });
    return n;
  }

 private:
  static constexpr int64_t kTouchGrain = 1'000'000;  // 1 ms in nanosecond ticks

  static int64_t Ticks(base::Duration d) { return d.count(); }
  // Items are the cache's own, handed out read-only.
  static Item& Mutable(const Item& item) { return const_cast<Item&>(item); }

  void ArmSweep() {
    runtime::MutexLock lock(sweep_mu_);
    if (stopped_) return;
    sweep_timer_ = timers_.AfterFunc(sweep_interval_, [this] {
      DeleteExpired();
      ArmSweep();
    });
  }

  const base::Duration default_expiration_;
  const base::Duration sweep_interval_;
  const Clock& clock_;
  TimerFactory& timers_;
  const EvictedFunc on_evicted_;

  // Items are only ever added (one per instance key, a small set); an entry leaves by being
  // cleared. That lets Find and the item-taking operations skip the key lookup under the lock.
  SlotTable<Item> items_;
  mutable ReadMostlyMutex mu_;  // guards every item's entry

  runtime::Mutex sweep_mu_;
  bool stopped_ ORVANE_GUARDED_BY(sweep_mu_) = false;
  std::shared_ptr<Timer> sweep_timer_ ORVANE_GUARDED_BY(sweep_mu_);
};

}  // namespace orvane::backend::instancemgmt
