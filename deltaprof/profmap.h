#pragma once
// profMap: the delta state of one profiler, keyed by (stack, tag). Entries are made on first
// sight and never removed. Entries come from blocks of 128 and their stacks are copied into
// shared arenas of 1024 addresses, so a new key costs no allocation of its own most of the time.
// Colliding keys form a chain per hash; a found entry moves to the front of its chain.
//
// Not thread-safe: the owning profiler holds its lock around every use.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

namespace orvane::deltaprof {

// h = 0; per address: h = rotl(h, 8) + a * 41; then h = rotl(h, 8) + tag * 41 (all modulo 2^64).
inline uint64_t profMapHash(std::span<const uintptr_t> stk, uintptr_t tag) {
  uint64_t h = 0;
  for (uintptr_t a : stk) h = std::rotl(h, 8) + static_cast<uint64_t>(a) * 41;
  return std::rotl(h, 8) + static_cast<uint64_t>(tag) * 41;
}

template <class Prev, class Acc>
class profMap {
 public:
  static constexpr size_t kEntryBlock = 128;
  static constexpr size_t kArenaAddresses = 1024;

  struct Entry {
    Entry* nextHash = nullptr;
    const uintptr_t* stk = nullptr;
    size_t depth = 0;
    uintptr_t tag = 0;
    Prev prev{};
    Acc acc{};
    std::span<const uintptr_t> Stack() const { return {stk, depth}; }
  };

  Entry& Lookup(std::span<const uintptr_t> stk, uintptr_t tag) {
    const uint64_t h = profMapHash(stk, tag);
    Entry*& head = hash_[h];
    Entry* last = nullptr;
    for (Entry* e = head; e != nullptr; last = e, e = e->nextHash) {
      if (e->tag != tag || e->depth != stk.size()) continue;
      if (!stk.empty() && std::memcmp(e->stk, stk.data(), stk.size_bytes()) != 0) continue;
      if (last != nullptr) {  // move to the front
        last->nextHash = e->nextHash;
        e->nextHash = head;
        head = e;
      }
      return *e;
    }
    Entry* e = NewEntry();
    e->stk = CopyStack(stk);
    e->depth = stk.size();
    e->tag = tag;
    e->nextHash = head;
    head = e;
    return *e;
  }

  size_t size() const { return count_; }
  size_t entry_blocks() const { return blocks_.size(); }
  size_t arenas() const { return arenas_.size(); }
  // The chain of `hash`, front first (for tests).
  std::vector<const Entry*> Chain(uint64_t hash) const {
    std::vector<const Entry*> out;
    auto it = hash_.find(hash);
    for (const Entry* e = it == hash_.end() ? nullptr : it->second; e != nullptr; e = e->nextHash) out.push_back(e);
    return out;
  }

 private:
  Entry* NewEntry() {
    if (blocks_.empty() || used_in_block_ == kEntryBlock) {
      blocks_.push_back(std::make_unique<Entry[]>(kEntryBlock));
      used_in_block_ = 0;
    }
    ++count_;
    return &blocks_.back()[used_in_block_++];
  }

  const uintptr_t* CopyStack(std::span<const uintptr_t> stk) {
    if (stk.empty()) return nullptr;
    if (arenas_.empty() || arena_capacity_ - used_in_arena_ < stk.size()) {
      // Stacks are at most 1024 addresses; a longer one would get an arena of its own length.
      arena_capacity_ = std::max(kArenaAddresses, stk.size());
      arenas_.push_back(std::make_unique<uintptr_t[]>(arena_capacity_));
      used_in_arena_ = 0;
    }
    uintptr_t* dst = arenas_.back().get() + used_in_arena_;
    std::memcpy(dst, stk.data(), stk.size_bytes());
    used_in_arena_ += stk.size();
    return dst;
  }

  std::unordered_map<uint64_t, Entry*> hash_;
  std::vector<std::unique_ptr<Entry[]>> blocks_;
  size_t used_in_block_ = 0;
  std::vector<std::unique_ptr<uintptr_t[]>> arenas_;
  size_t used_in_arena_ = 0;
  size_t arena_capacity_ = 0;
  size_t count_ = 0;
};

}  // namespace orvane::deltaprof
