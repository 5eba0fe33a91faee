#include "runtime/contention.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <vector>

#include "base/no_destructor.h"
#include "runtime/mutex.h"
#include "runtime/plain_mutex.h"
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

// Weighted sums: a count of one sampled event may stand for a fraction of events more.
struct Totals {
  double count = 0;
  double cycles = 0;
};

// One set of records. Its lock is a PlainMutex on purpose: the kit's own lock would record its
// contention here again.
class EventSet {
 public:
  void Add(const EventStack& stack, double count, double cycles) {
    CallStack key(stack.pcs, stack.pcs + stack.depth);
    MutexLock lock(mu_);
    Totals& t = totals_[std::move(key)];
    t.count += count;
    t.cycles += cycles;
  }
  std::vector<BlockProfileRecord> Snapshot() {
    std::vector<BlockProfileRecord> out;
    MutexLock lock(mu_);
    out.reserve(totals_.size());
    for (const auto& [stack, t] : totals_) {
      // A record holds at least one event, so that no reader divides by a zero count.
      out.push_back({std::max<int64_t>(1, std::llround(t.count)), std::llround(t.cycles), stack});
    }
    return out;
  }

 private:
  PlainMutex mu_;
  std::unordered_map<CallStack, Totals, StackHash> totals_ ORVANE_GUARDED_BY(mu_);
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

int64_t SampleMutexEvent() {
  int64_t f = mutex_fraction.load(std::memory_order_relaxed);
  if (f <= 0) return 0;
  return f == 1 || NextRandom() % static_cast<uint64_t>(f) == 0 ? f : 0;
}

int64_t SampleBlockEvent(int64_t ticks) {
  int64_t r = block_rate.load(std::memory_order_relaxed);
  if (r <= 0) return 0;
  if (ticks >= r) return r;
  // ticks / r as a fraction of 2^64.
  auto threshold = static_cast<uint64_t>(static_cast<double>(ticks) / static_cast<double>(r) * 0x1.0p64);
  return NextRandom() < threshold ? r : 0;
}

// Must stay out of line: inlined, it would have no frame of its own and the skip count would drop
// one frame too many.
[[gnu::noinline]] void CaptureEventStack(EventStack& out, int skip) {
  // + 2: this function and the lock's slow path that called it.
  out.depth = CaptureStackInto(out.pcs, EventStack::kMax, skip + 2);
}

void AddMutexEvent(const EventStack& stack, int64_t ticks, int64_t fraction) {
  const double f = static_cast<double>(std::max<int64_t>(1, fraction));
  MutexEvents().Add(stack, f, f * static_cast<double>(ticks));
}

void AddBlockEvent(const EventStack& stack, int64_t ticks, int64_t rate) {
  if (ticks > 0 && ticks < rate) {
    BlockEvents().Add(stack, static_cast<double>(rate) / static_cast<double>(ticks), static_cast<double>(rate));
  } else {
    BlockEvents().Add(stack, 1, static_cast<double>(ticks));
  }
}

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
