// SlotTable: a table from text key to a per-key slot that, once made, stays where it is for the
// life of the table. Lookups of a key that has a slot take no lock.
//
// The managers keep one slot per instance key they have seen (the key's lock, the cached entry):
// one per data source the host has called, a small set that only grows, so slots are never
// removed. That is what lets a reader probe without a lock: the buckets are an open-addressed
// array of atomic slot pointers that only ever go from null to a slot. Making a slot takes the
// table's mutex; when the array gets half full the slots move into one twice the size, published
// with a release store, and the old arrays are kept until the table goes (they hold at most as
// many pointers as the current one), since a reader may still be probing one.
//
// `Key` is what lookups take: a HashedKey (a text with its hash) or a NumberKey. A slot is made
// from the key and what else FindOrMake is given, and tells whether it is the one of a key:
// `Slot(const Key&, Args...)` and `bool Matches(const Key&) const`.
//
// Thread-safety: every operation may run on any number of threads at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/instancemgmt/locker.h"
#include "runtime/mutex.h"

namespace orvane::backend::instancemgmt {

// A number as a table key, with its hash (the bits mixed, since the table indexes by the low bits).
struct NumberKey {
  explicit NumberKey(uint64_t v) : value(v), hash(Mix(v)) {}
  uint64_t value;
  size_t hash;

 private:
  static size_t Mix(uint64_t v) {
    v *= 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(v ^ (v >> 32));
  }
};

template <class Slot, class Key = HashedKey>
class SlotTable {
 public:
  SlotTable() {
    arrays_.push_back(std::make_unique<Buckets>(kInitialBuckets));
    current_.store(arrays_.back().get(), std::memory_order_release);
  }
  SlotTable(const SlotTable&) = delete;
  SlotTable& operator=(const SlotTable&) = delete;

  // The slot of `key`, or null when none was made yet. Takes no lock.
  Slot* Find(const Key& key) const { return FindIn(*current_.load(std::memory_order_acquire), key); }

  // The slot of `key`, made from `key` and `args` on first use; two threads that race for a new
  // key get the same slot (only one of them makes it).
  template <class... Args>
  Slot& FindOrMake(const Key& key, Args&&... args) {
    if (Slot* s = Find(key)) return *s;
    runtime::MutexLock lock(mu_);
    Buckets* b = current_.load(std::memory_order_relaxed);
    if (Slot* s = FindIn(*b, key)) return *s;
    if ((count_ + 1) * 2 > b->size) b = Grow(*b);
    slots_.push_back(std::make_unique<Slot>(key, std::forward<Args>(args)...));
    Entry e{key.hash, slots_.back().get()};
    Place(*b, e);
    ++count_;
    return *e.slot;
  }

  // Calls `fn(slot)` for every slot made so far.
  template <class Fn>
  void ForEach(Fn&& fn) const {
    runtime::MutexLock lock(mu_);
    for (const auto& s : slots_) fn(*s);
  }

 private:
  static constexpr size_t kInitialBuckets = 16;  // a power of two

  // The hash is kept beside the slot pointer so that probing past other keys reads no slot.
  struct Entry {
    size_t hash = 0;
    Slot* slot = nullptr;
  };
  struct Bucket {
    std::atomic<size_t> hash{0};
    std::atomic<Slot*> slot{nullptr};  // published last, with release: its hash is then visible
  };
  struct Buckets {
    explicit Buckets(size_t n) : size(n), mask(n - 1), buckets(std::make_unique<Bucket[]>(n)) {}
    const size_t size;
    const size_t mask;
    const std::unique_ptr<Bucket[]> buckets;
  };

  static Slot* FindIn(const Buckets& b, const Key& key) {
    for (size_t i = key.hash & b.mask;; i = (i + 1) & b.mask) {
      const Bucket& bucket = b.buckets[i];
      Slot* s = bucket.slot.load(std::memory_order_acquire);
      if (s == nullptr) return nullptr;
      if (bucket.hash.load(std::memory_order_relaxed) == key.hash && s->Matches(key)) return s;
    }
  }

  // Under mu_: the array is never more than half full, so an empty bucket is always found.
  static void Place(Buckets& b, const Entry& e) {
    for (size_t i = e.hash & b.mask;; i = (i + 1) & b.mask) {
      Bucket& bucket = b.buckets[i];
      if (bucket.slot.load(std::memory_order_relaxed) != nullptr) continue;
      bucket.hash.store(e.hash, std::memory_order_relaxed);
      bucket.slot.store(e.slot, std::memory_order_release);
      return;
    }
  }

  // A twice larger array holding every slot, published for readers.
  Buckets* Grow(const Buckets& old) ORVANE_REQUIRES(mu_) {
    auto next = std::make_unique<Buckets>(old.size * 2);
    for (size_t i = 0; i < old.size; ++i) {
      Slot* s = old.buckets[i].slot.load(std::memory_order_relaxed);
      if (s != nullptr) Place(*next, Entry{old.buckets[i].hash.load(std::memory_order_relaxed), s});
    }
    Buckets* b = next.get();
    arrays_.push_back(std::move(next));
    current_.store(b, std::memory_order_release);
    return b;
  }

  std::atomic<Buckets*> current_{nullptr};
  mutable runtime::Mutex mu_;  // taken only to make a slot
  size_t count_ ORVANE_GUARDED_BY(mu_) = 0;
  std::vector<std::unique_ptr<Slot>> slots_ ORVANE_GUARDED_BY(mu_);
  // Every array ever published; the last is current_.
  std::vector<std::unique_ptr<Buckets>> arrays_ ORVANE_GUARDED_BY(mu_);
};

}  // namespace orvane::backend::instancemgmt
