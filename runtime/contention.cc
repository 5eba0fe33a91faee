/*
 * Decides by chance which lock and blocking events are kept, and sums the kept ones by call stack.
 * Stacks filled by CaptureEventStack pass through the Add functions into one of two process-wide
 * sets, which the profile functions copy out. The rates are relaxed atomics read at each decision,
 * and nothing here clears a set, so totals keep growing across rate changes.
 */
#include "runtime/contention.h"

#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/no_destructor.h"
#include "runtime/profiling.h"

namespace orvane::runtime {
namespace contention_internal {
namespace {

uint64_t NextRandom() {
  constinit thread_local uint64_t state = 0;
  // Zero would stay zero through the shifts below, so the seed is forced odd. The address tells
  // apart threads that seed at the same tick.
  if (state == 0) state = (static_cast<uint64_t>(Ticks()) ^ reinterpret_cast<uintptr_t>(&state)) | 1;
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return state * 0x2545F4914F6CDD1Dull;
}

struct StackHash {
  size_t operator()(const CallStack& s) const {
    uint64_t h = 0;
    for (uintptr_t pc : s) h = (h ^ pc) * 0x9E3779B97F4A7C15ull + (h >> 31);
    return static_cast<size_t>(h);
  }
};

struct Totals {
  int64_t count = 0;
  int64_t cycles = 0;
};

// One set of records. Its lock is a std::mutex on purpose: the kit's own lock would record its
// contention here again.
class EventSet {
 public:
  void Add(const EventStack& stack, int64_t ticks) {
    // Built before the lock is taken, which keeps this allocation out of the locked part.
    CallStack key(stack.pcs, stack.pcs + stack.depth);
    std::lock_guard lock(mu_);
    Totals& t = totals_[std::move(key)];
    // Counts sampled events as they come, not scaled up by the fraction or rate.
    ++t.count;
    t.cycles += ticks;
  }
  std::vector<BlockProfileRecord> Snapshot() {
    std::vector<BlockProfileRecord> out;
    std::lock_guard lock(mu_);
    out.reserve(totals_.size());
    for (const auto& [stack, t] : totals_) out.push_back({t.count, t.cycles, stack});
    return out;
  }

 private:
  std::mutex mu_;
  std::unordered_map<CallStack, Totals, StackHash> totals_;
};

EventSet& MutexEvents() {
  static base::NoDestructor<EventSet> set;
  return *set;
}
EventSet& BlockEvents() {
  static base::NoDestructor<EventSet> set;
  return *set;
}

}  // namespace

bool SampleMutexEvent() {
  int64_t f = mutex_fraction.load(std::memory_order_relaxed);
  if (f <= 0) return false;
  return f == 1 || NextRandom() % static_cast<uint64_t>(f) == 0;
}

bool SampleBlockEvent(int64_t ticks) {
  int64_t r = block_rate.load(std::memory_order_relaxed);
  if (r <= 0) return false;
  if (ticks >= r) return true;
  // ticks / r as a fraction of 2^64.
  auto threshold = static_cast<uint64_t>(static_cast<double>(ticks) / static_cast<double>(r) * 0x1.0p64);
  // With 250 ticks at a rate of 1000 the threshold is 2^62, which a quarter of the draws fall
  // below.
  return NextRandom() < threshold;
}

// Must stay out of line: inlined, it would have no frame of its own and the skip count would drop
// one frame too many.
[[gnu::noinline]] void CaptureEventStack(EventStack& out, int skip) {
  // + 2: this function and the lock's slow path that called it.
  out.depth = CaptureStackInto(out.pcs, EventStack::kMax, skip + 2);
}

void AddMutexEvent(const EventStack& stack, int64_t ticks) { MutexEvents().Add(stack, ticks); }
void AddBlockEvent(const EventStack& stack, int64_t ticks) { BlockEvents().Add(stack, ticks); }

}  // namespace contention_internal

std::vector<BlockProfileRecord> BlockProfile() { return contention_internal::BlockEvents().Snapshot(); }

std::vector<BlockProfileRecord> MutexProfile() { return contention_internal::MutexEvents().Snapshot(); }

void SetBlockProfileRate(int64_t rate) {
  contention_internal::block_rate.store(rate <= 0 ? 0 : rate, std::memory_order_relaxed);
}

int64_t SetMutexProfileFraction(int64_t fraction) {
  // A negative fraction only reads the setting; zero turns sampling off.
  if (fraction < 0) return contention_internal::mutex_fraction.load(std::memory_order_relaxed);
  return contention_internal::mutex_fraction.exchange(fraction, std::memory_order_relaxed);
}

int64_t CyclesPerSecond() { return 1000000000; }

}  // namespace orvane::runtime
