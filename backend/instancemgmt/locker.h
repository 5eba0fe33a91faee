// locker: one reader/writer lock per instance key.
//
// The instance managers serialise the making and replacing of one key's instance under that key's
// lock, while calls for other keys go on. The lock of a key is made on its first use; two tasks that
// race for a new key get the same lock. Locks are never removed: there is one per data source the
// host has called, a small set.
//
// The by-key operations mirror a plain lock table (Lock/Unlock, RLock/RUnlock); the managers use
// `For(key)` once per call and keep the reference, which stays valid as long as the locker lives.
//
// Thread-safety: every operation may run on any number of threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "backend/instancemgmt/read_mostly_mutex.h"

namespace orvane::backend::instancemgmt {

// A key together with its hash, so that one call hashes its key once for every table it visits.
struct HashedKey {
  explicit HashedKey(std::string_view k) : key(k), hash(std::hash<std::string_view>{}(k)) {}
  // A key whose hash was worked out before (it must be the one of the constructor above).
  HashedKey(std::string_view k, size_t h) : key(k), hash(h) {}
  std::string_view key;
  size_t hash;
};

// Hash and equality of key tables that accept a HashedKey for lookups.
struct KeyHash {
  using is_transparent = void;
  size_t operator()(const std::string& k) const { return std::hash<std::string_view>{}(k); }
  size_t operator()(const HashedKey& k) const { return k.hash; }
};
struct KeyEqual {
  using is_transparent = void;
  bool operator()(const std::string& a, const std::string& b) const { return a == b; }
  bool operator()(const HashedKey& a, const std::string& b) const { return a.key == b; }
  bool operator()(const std::string& a, const HashedKey& b) const { return a == b.key; }
};

// The reader/writer lock of one key. Readers scale across cores (see read_mostly_mutex.h).
using KeyLock = ReadMostlyMutex;

class locker {
 public:
  locker();
  ~locker();
  locker(const locker&) = delete;
  locker& operator=(const locker&) = delete;

  // The lock of `key`, made on first use.
  KeyLock& For(const HashedKey& key);
  KeyLock& For(std::string_view key) { return For(HashedKey(key)); }

  // These four take or give back a lock named by a key at run time, which the analysis cannot
  // follow: they are not analysed (lock sites that hold a KeyLock object are).
  void Lock(std::string_view key) ORVANE_NO_THREAD_SAFETY_ANALYSIS { For(key).lock(); }
  void RLock(std::string_view key) ORVANE_NO_THREAD_SAFETY_ANALYSIS { For(key).lock_shared(); }
  // Releasing the lock of a key that has none is a usage fault: "lock for key '<key>' not
  // initialized".
  void Unlock(std::string_view key);
  void RUnlock(std::string_view key);

 private:
  // The lock of `key`, or a usage fault when it was never made.
  KeyLock& Existing(std::string_view key);

  mutable ReadMostlyMutex mu_;  // the locks themselves never move
  std::unordered_map<std::string, std::unique_ptr<KeyLock>, KeyHash, KeyEqual> locks_ ORVANE_GUARDED_BY(mu_);
};

}  // namespace orvane::backend::instancemgmt
