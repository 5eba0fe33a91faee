#include "deltaprof/delta.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvane::deltaprof {

namespace {

// double -> int64 truncated toward zero, saturating instead of overflowing.
int64_t ToInt64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

int64_t MulSat(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) {
    return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return r;
}

const ValueType kHeapTypes[] = {
    {"alloc_objects", "count"}, {"alloc_space", "bytes"}, {"inuse_objects", "count"}, {"inuse_space", "bytes"}};
const ValueType kContentionTypes[] = {{"contentions", "count"}, {"delay", "nanoseconds"}};

}  // namespace

std::span<const ValueType> HeapSampleTypes() { return kHeapTypes; }
std::span<const ValueType> ContentionSampleTypes() { return kContentionTypes; }

std::pair<int64_t, int64_t> ScaleHeapSample(int64_t count, int64_t size, int64_t rate) {
  if (count == 0 || size == 0) return {0, 0};
  if (rate <= 1) return {count, size};
  const double avg = static_cast<double>(size) / static_cast<double>(count);
  const double scale = 1 / (1 - std::exp(-avg / static_cast<double>(rate)));
  return {ToInt64(static_cast<double>(count) * scale), ToInt64(static_cast<double>(size) * scale)};
}

void DeltaHeapProfiler::WriteHeapProto(ProfileBuilder& b, std::span<const runtime::MemProfileRecord> records,
                                       int64_t rate) {
  // Records of one (stack, size) are summed first, so that each key gives one sample.
  for (const runtime::MemProfileRecord& r : records) {
    if (r.AllocObjects == 0 && r.FreeObjects == 0) continue;
    auto& e = m_.Lookup(r.Stack, static_cast<uintptr_t>(r.ObjectSize));
    e.acc.allocObjects += r.AllocObjects;
    e.acc.inuseObjects += r.InUseObjects();
  }
  for (const runtime::MemProfileRecord& r : records) {
    if (r.AllocObjects == 0 && r.FreeObjects == 0) continue;
    auto& e = m_.Lookup(r.Stack, static_cast<uintptr_t>(r.ObjectSize));
    if (e.acc.allocObjects == 0 && e.acc.inuseObjects == 0) continue;  // written for an earlier record
    const int64_t d = e.acc.allocObjects - e.prev.allocObjects;
    if (d < 0) {
      // Cumulative counts that went back: report nothing for the key, but clear what this request
      // gathered, or the next request would add its records on top and report them twice.
      e.acc = {};
      continue;
    }
    e.prev.allocObjects = e.acc.allocObjects;
    const auto [alloc_objects, alloc_space] = ScaleHeapSample(d, MulSat(r.ObjectSize, d), rate);
    const auto [inuse_objects, inuse_space] =
        ScaleHeapSample(e.acc.inuseObjects, MulSat(r.ObjectSize, e.acc.inuseObjects), rate);
    e.acc = {};
    if (alloc_objects == 0 && alloc_space == 0 && inuse_objects == 0 && inuse_space == 0) continue;

    // The head of the stack inside the profiling layer itself says nothing about the caller.
    std::span<const uintptr_t> stk = r.Stack;
    size_t skip = 0;
    while (skip < stk.size() && b.IsRuntimeAddress(stk[skip])) ++skip;
    if (skip == stk.size()) skip = 0;
    std::vector<uint64_t> locs = b.LocsForStack(stk.subspan(skip));
    if (locs.empty()) locs = b.LocsForStack(stk);
    const int64_t values[] = {alloc_objects, alloc_space, inuse_objects, inuse_space};
    b.Sample(values, locs, r.ObjectSize);
  }
  b.Build();
}

void DeltaMutexProfiler::PrintCountCycleProfile(ProfileBuilder& b, const MutexProfileScaler& scaler,
                                                std::span<runtime::BlockProfileRecord> records,
                                                int64_t cycles_per_second) {
  std::sort(
      records.begin(), records.end(),
      [](const runtime::BlockProfileRecord& x, const runtime::BlockProfileRecord& y) { return x.Cycles > y.Cycles; });
  // A tick rate of 0 or less would divide by zero; take the ticks as nanoseconds then.
  const double ticks_per_ns = cycles_per_second > 0 ? static_cast<double>(cycles_per_second) / 1e9 : 1.0;
  for (const runtime::BlockProfileRecord& r : records) {
    auto& e = m_.Lookup(r.Stack, 0);
    e.acc.count += r.Count;
    e.acc.cycles += r.Cycles;
  }
  for (const runtime::BlockProfileRecord& r : records) {
    auto& e = m_.Lookup(r.Stack, 0);
    if (e.acc.count == 0 && e.acc.cycles == 0) continue;
    const int64_t c = e.acc.count;
    const int64_t k = e.acc.cycles;
    e.acc = {};
    const auto [count, nanos] = scaler(c, static_cast<double>(k) / ticks_per_ns);
    const int64_t n = ToInt64(nanos);
    const int64_t contentions = count - e.prev.count;
    const int64_t delay = n - e.prev.inanosec;
    e.prev.count = count;
    e.prev.inanosec = n;
    if (contentions < 0 || delay < 0 || (contentions == 0 && delay == 0)) continue;
    const int64_t values[] = {contentions, delay};
    b.Sample(values, b.LocsForStack(r.Stack), 0);
  }
  b.Build();
}

}  // namespace orvane::deltaprof
