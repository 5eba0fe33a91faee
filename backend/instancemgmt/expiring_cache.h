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
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/instancemgmt/locker.h"
#include "backend/instancemgmt/read_mostly_mutex.h"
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
      std::lock_guard lock(sweep_mu_);
      stopped_ = true;
      sweep = std::move(sweep_timer_);
    }
    if (sweep) sweep->Stop();  // waits for a sweep that is running right now
  }
  ExpiringCache(const ExpiringCache&) = delete;
  ExpiringCache& operator=(const ExpiringCache&) = delete;

  std::optional<V> Get(const HashedKey& key) const { return Get(key, NowTicks()); }
  // Get as of `now` (a NowTicks reading), so that a caller that touches what it found reads the
  // clock once.
  std::optional<V> Get(const HashedKey& key, int64_t now) const {
    std::shared_lock lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end() || it->second.Expired(now)) return std::nullopt;
    return it->second.value;
  }

  void Set(std::string key, V value) {
    const int64_t expiry = NowTicks() + Ticks(default_expiration_);
    std::lock_guard lock(mu_);
    auto [it, inserted] = items_.try_emplace(std::move(key));
    it->second.value = std::move(value);
    it->second.expiry.store(expiry, std::memory_order_relaxed);
  }

  // True when the entry of `key` still holds `expected` (and has now been touched).
  bool Touch(const HashedKey& key, const V& expected) { return Touch(key, expected, NowTicks()); }
  bool Touch(const HashedKey& key, const V& expected, int64_t now) {
    const int64_t expiry = now + Ticks(default_expiration_);
    std::shared_lock lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end() || !(it->second.value == expected)) return false;
    std::atomic<int64_t>& e = it->second.expiry;
    int64_t old = e.load(std::memory_order_relaxed);
    while (expiry - old >= kTouchGrain && !e.compare_exchange_weak(old, expiry, std::memory_order_relaxed)) {
    }
    return true;
  }

  void Delete(const HashedKey& key) {
    std::optional<std::pair<std::string, V>> removed;
    {
      std::lock_guard lock(mu_);
      auto it = items_.find(key);
      if (it == items_.end()) return;
      removed.emplace(it->first, std::move(it->second.value));
      items_.erase(it);
    }
    if (on_evicted_) on_evicted_(removed->first, std::move(removed->second));
  }

  void DeleteExpired() {
    const int64_t now = NowTicks();
    std::vector<std::pair<std::string, V>> removed;
    {
      std::lock_guard lock(mu_);
      for (auto it = items_.begin(); it != items_.end();) {
        if (it->second.Expired(now)) {
          removed.emplace_back(it->first, std::move(it->second.value));
          it = items_.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (on_evicted_) {
      for (auto& [key, value] : removed) on_evicted_(key, std::move(value));
    }
  }

  // The clock as the cache reads it: nanoseconds of its coarse reading (expiries are an hour
  // long, and this is read on every call).
  int64_t NowTicks() const {
    return std::chrono::duration_cast<base::Duration>(clock_.CoarseNow().time_since_epoch()).count();
  }

  // Entries held, expired ones that no sweep has removed yet included.
  size_t ItemCount() const {
    std::shared_lock lock(mu_);
    return items_.size();
  }

 private:
  static constexpr int64_t kTouchGrain = 1'000'000;  // 1 ms in nanosecond ticks

  struct Item {
    V value{};
    std::atomic<int64_t> expiry{0};  // nanoseconds of the clock; moved by Touch under the shared lock
    bool Expired(int64_t now) const { return now > expiry.load(std::memory_order_relaxed); }
  };

  static int64_t Ticks(base::Duration d) { return d.count(); }

  void ArmSweep() {
    std::lock_guard lock(sweep_mu_);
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

  mutable ReadMostlyMutex mu_;
  std::unordered_map<std::string, Item, KeyHash, KeyEqual> items_;

  runtime::Mutex sweep_mu_;
  bool stopped_ = false;
  std::shared_ptr<Timer> sweep_timer_;
};

}  // namespace orvane::backend::instancemgmt
