#include "runtime/alloc_sampler.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

#include <atomic>
#include <cstring>

#include "runtime/profiling.h"

namespace orvane::runtime {
namespace alloc_internal {
namespace {

std::atomic<int64_t> g_rate{524288};

std::atomic<int64_t> g_dropped{0};

// One lock for every change of the store. It guards only rare work (a sampled allocation, the
// free of a sampled object), and it must never allocate, so it is a plain spin lock that yields.
class SpinLock {
 public:
  void lock() {
    for (int spins = 0; locked_.exchange(true, std::memory_order_acquire); ++spins) {
      while (locked_.load(std::memory_order_relaxed)) {
        if (++spins > 64) sched_yield();
      }
    }
  }
  void unlock() { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};
SpinLock g_lock;

struct Guard {
  Guard() { g_lock.lock(); }
  ~Guard() { g_lock.unlock(); }
};

// ---- Records: chunks of 1024 records mapped as needed; never freed or moved -------------------

struct Record {
  std::atomic<int64_t> alloc{0};
  std::atomic<int64_t> freed{0};
  int64_t size = 0;
  uint64_t hash = 0;
  int32_t depth = 0;
  uintptr_t stack[kRecordDepth];
};

constexpr int32_t kChunkRecords = 1024;
constexpr int32_t kMaxChunks = 64;
constexpr int32_t kMaxRecords = kChunkRecords * kMaxChunks;
std::atomic<Record*> g_chunks[kMaxChunks];
std::atomic<int32_t> g_num_records{0};

Record* RecordAt(int32_t index) {
  return g_chunks[index / kChunkRecords].load(std::memory_order_acquire) + index % kChunkRecords;
}

// Index from (stack, size) to record: open addressing, no removal, under g_lock.
constexpr uint32_t kIndexSlots = 1u << 17;  // twice kMaxRecords
int32_t* g_index = nullptr;                 // record + 1; 0 = empty

// ---- The set of sampled objects alive ----------------------------------------------------------
// Open addressing with linear probing over a fixed table. Changes happen under g_lock; look-ups
// don't lock. An address is only ever looked up by the thread that frees it, after its insertion
// became visible to that thread, so a look-up needs only that the slots between the address's
// home and its slot stay non-empty while it lives: a removed slot becomes a tombstone, and
// tombstones turn back into empty slots only from the end of a run (when the next slot is empty),
// where no living entry can depend on them.

constexpr uint32_t kSetSlots = 1u << 18;
constexpr uint32_t kSetMaxUsed = kSetSlots / 4 * 3;  // live entries and tombstones
constexpr uintptr_t kEmpty = 0;
constexpr uintptr_t kTombstone = 1;

struct Slot {
  std::atomic<uintptr_t> address;
  std::atomic<int32_t> record;
};
Slot* g_set = nullptr;
uint32_t g_set_used = 0;  // under g_lock

std::atomic<bool> g_ready{false};

uint32_t HomeSlot(uintptr_t address) {
  return static_cast<uint32_t>(((address >> 4) * 0x9E3779B97F4A7C15ull) >> 40) & (kSetSlots - 1);
}

void* MapZeroed(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void ForkPrepare() { g_lock.lock(); }
void ForkDone() { g_lock.unlock(); }

// Under g_lock.
bool EnsureReady() {
  if (g_ready.load(std::memory_order_relaxed)) return true;
  if (g_set == nullptr) g_set = static_cast<Slot*>(MapZeroed(sizeof(Slot) * kSetSlots));
  if (g_index == nullptr) g_index = static_cast<int32_t*>(MapZeroed(sizeof(int32_t) * kIndexSlots));
  if (g_set == nullptr || g_index == nullptr) return false;
  g_ready.store(true, std::memory_order_release);
  return true;
}

uint64_t HashKey(const uintptr_t* stack, int depth, size_t size) {
  uint64_t h = size * 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < depth; ++i) h = (h ^ stack[i]) * 0xFF51AFD7ED558CCDull + (h >> 29);
  return h ^ (h >> 32);
}

// Under g_lock. Gives -1 when the records are full.
int32_t FindOrAddRecord(const uintptr_t* stack, int depth, size_t size) {
  uint64_t h = HashKey(stack, depth, size);
  for (uint32_t i = static_cast<uint32_t>(h) & (kIndexSlots - 1);; i = (i + 1) & (kIndexSlots - 1)) {
    int32_t entry = g_index[i];
    if (entry == 0) break;
    Record* r = RecordAt(entry - 1);
    if (r->hash == h && r->size == static_cast<int64_t>(size) && r->depth == depth &&
        std::memcmp(r->stack, stack, sizeof(uintptr_t) * depth) == 0) {
      return entry - 1;
    }
  }
  int32_t n = g_num_records.load(std::memory_order_relaxed);
  if (n >= kMaxRecords) return -1;
  int32_t chunk = n / kChunkRecords;
  if (g_chunks[chunk].load(std::memory_order_relaxed) == nullptr) {
    // Mapped memory is zero, which is a valid empty Record.
    auto* fresh = static_cast<Record*>(MapZeroed(sizeof(Record) * kChunkRecords));
    if (fresh == nullptr) return -1;
    g_chunks[chunk].store(fresh, std::memory_order_release);
  }
  Record* r = RecordAt(n);
  r->size = static_cast<int64_t>(size);
  r->hash = h;
  r->depth = depth;
  std::memcpy(r->stack, stack, sizeof(uintptr_t) * depth);
  for (uint32_t i = static_cast<uint32_t>(h) & (kIndexSlots - 1);; i = (i + 1) & (kIndexSlots - 1)) {
    if (g_index[i] == 0) {
      g_index[i] = n + 1;
      break;
    }
  }
  g_num_records.store(n + 1, std::memory_order_release);
  return n;
}

// Under g_lock.
bool InsertAddress(uintptr_t address, int32_t record) {
  for (uint32_t i = HomeSlot(address);; i = (i + 1) & (kSetSlots - 1)) {
    uintptr_t a = g_set[i].address.load(std::memory_order_relaxed);
    if (a == kEmpty || a == kTombstone) {
      if (a == kEmpty) ++g_set_used;
      std::atomic<uint8_t>& count = free_filter[FilterIndex(reinterpret_cast<void*>(address))];
      uint8_t c = count.load(std::memory_order_relaxed);
      if (c != 255) count.store(c + 1, std::memory_order_relaxed);
      g_set[i].record.store(record, std::memory_order_relaxed);
      g_set[i].address.store(address, std::memory_order_release);
      return true;
    }
  }
}

// Lock-free; gives the slot holding `address` or nullptr.
Slot* FindAddress(uintptr_t address) {
  for (uint32_t i = HomeSlot(address);; i = (i + 1) & (kSetSlots - 1)) {
    uintptr_t a = g_set[i].address.load(std::memory_order_acquire);
    if (a == address) return &g_set[i];
    if (a == kEmpty) return nullptr;
  }
}

// Under g_lock.
void RemoveSlot(Slot* slot) {
  std::atomic<uint8_t>& count =
      free_filter[FilterIndex(reinterpret_cast<void*>(slot->address.load(std::memory_order_relaxed)))];
  uint8_t c = count.load(std::memory_order_relaxed);
  if (c != 255) count.store(c - 1, std::memory_order_relaxed);
  slot->address.store(kTombstone, std::memory_order_relaxed);
  uint32_t i = static_cast<uint32_t>(slot - g_set);
  if (g_set[(i + 1) & (kSetSlots - 1)].address.load(std::memory_order_relaxed) != kEmpty) return;
  while (g_set[i].address.load(std::memory_order_relaxed) == kTombstone) {
    g_set[i].address.store(kEmpty, std::memory_order_relaxed);
    --g_set_used;
    i = (i - 1) & (kSetSlots - 1);
  }
}

int32_t Take(void* address) {
  if (!g_ready.load(std::memory_order_acquire)) return -1;
  auto a = reinterpret_cast<uintptr_t>(address);
  if (FindAddress(a) == nullptr) return -1;
  Guard guard;
  Slot* slot = FindAddress(a);  // again under the lock: the chain may have changed meanwhile
  if (slot == nullptr) return -1;
  int32_t record = slot->record.load(std::memory_order_relaxed);
  RemoveSlot(slot);
  return record;
}

}  // namespace

int64_t CurrentRate() { return g_rate.load(std::memory_order_relaxed); }
int64_t DroppedSamples() { return g_dropped.load(std::memory_order_relaxed); }

bool RecordAllocation(void* address, size_t size, const uintptr_t* stack, int depth) {
  static const bool registered = [] {
    pthread_atfork(ForkPrepare, ForkDone, ForkDone);
    return true;
  }();
  (void)registered;
  if (depth > kRecordDepth) depth = kRecordDepth;
  Guard guard;
  if (!EnsureReady() || g_set_used >= kSetMaxUsed) {
    g_dropped.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  int32_t record = FindOrAddRecord(stack, depth, size);
  if (record < 0) {
    g_dropped.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // The allocation is counted before the object can be found, so a snapshot that reads frees
  // first never sees more frees than allocations.
  RecordAt(record)->alloc.fetch_add(1, std::memory_order_release);
  InsertAddress(reinterpret_cast<uintptr_t>(address), record);
  return true;
}

void RecordFree(void* address) {
  int32_t record = Take(address);
  if (record >= 0) FinishFree(record);
}

int32_t TakeSampled(void* address) { return Take(address); }

void FinishFree(int32_t record) { RecordAt(record)->freed.fetch_add(1, std::memory_order_release); }

void Restore(void* address, int32_t record) {
  Guard guard;
  InsertAddress(reinterpret_cast<uintptr_t>(address), record);
}

}  // namespace alloc_internal

std::vector<MemProfileRecord> MemProfile() {
  std::vector<MemProfileRecord> out;
  if (!AllocationSamplingAvailable()) return out;
  int32_t n = alloc_internal::g_num_records.load(std::memory_order_acquire);
  out.reserve(n);
  for (int32_t i = 0; i < n; ++i) {
    const alloc_internal::Record* r = alloc_internal::RecordAt(i);
    MemProfileRecord rec;
    rec.ObjectSize = r->size;
    rec.FreeObjects = r->freed.load(std::memory_order_acquire);
    rec.AllocObjects = r->alloc.load(std::memory_order_acquire);
    rec.Stack.assign(r->stack, r->stack + r->depth);
    out.push_back(std::move(rec));
  }
  return out;
}

int64_t MemProfileRate() { return alloc_internal::CurrentRate(); }

void SetMemProfileRate(int64_t bytes) {
  alloc_internal::g_rate.store(bytes < 0 ? 0 : bytes, std::memory_order_relaxed);
  if (AllocationSamplingAvailable()) alloc_internal::ResetThreadCountdown();
}

bool AllocationSamplingAvailable() { return ORVANE_ALLOC_SAMPLING != 0; }

int64_t DroppedAllocationSamples() { return alloc_internal::DroppedSamples(); }

#if !ORVANE_ALLOC_SAMPLING
void alloc_internal::ResetThreadCountdown() {}
#endif

}  // namespace orvane::runtime
