#pragma once
// The store behind the allocation samples: the records (one per pair of stack and object size)
// and the set of sampled objects still alive. The allocator hooks (malloc_hooks.cc) call into it
// only for the rare sampled allocation and for frees while sampled objects are alive, so nothing
// here is on the unsampled path.
//
// Nothing in this file allocates through malloc: records, the record index and the set of sampled
// addresses live in memory mapped on first use, so the hooks can call it from inside malloc.
// Every function is safe to call from any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace orvane::runtime::alloc_internal {

// Stacks of allocation records are cut to this many frames (innermost kept).
inline constexpr int kRecordDepth = 64;

// Records a sampled object at `address` of `size` bytes allocated at `stack`. Gives false (and
// records nothing) when the store is full; the object then counts as not sampled.
bool RecordAllocation(void* address, size_t size, const uintptr_t* stack, int depth);

// Called for a freed object that MaybeSampled: counts the free of a sampled object exactly once,
// and does nothing for other objects.
void RecordFree(void* address);

// realloc support: takes `address` out of the set of sampled objects without counting a free and
// gives its record (-1 when it was not sampled); the caller later either counts the free
// (FinishFree) or puts the object back (Restore) when realloc failed and the object lives on.
int32_t TakeSampled(void* address);
void FinishFree(int32_t record);
void Restore(void* address, int32_t record);

// The filter in front of the set, so that a free looks at one byte of a small table that stays
// in the first-level cache: the number of sampled objects alive per hash of their address (255
// sticks). Zero means the object was not sampled; anything else asks the set.
inline constexpr int kFilterBits = 12;
inline std::atomic<uint8_t> free_filter[1 << kFilterBits];
inline uint32_t FilterIndex(const void* address) {
  return static_cast<uint32_t>(((reinterpret_cast<uintptr_t>(address) >> 4) * 0x9E3779B97F4A7C15ull) >>
                               (64 - kFilterBits));
}
inline bool MaybeSampled(const void* address) {
  return free_filter[FilterIndex(address)].load(std::memory_order_relaxed) != 0;
}

// The rate in bytes, read on every sampling decision (0 = off).
int64_t CurrentRate();

// Gives the caller thread's countdown a fresh start at the current rate (defined by the hooks).
void ResetThreadCountdown();

// Objects that could not be recorded because the store was full.
int64_t DroppedSamples();

}  // namespace orvane::runtime::alloc_internal
