#pragma once
// The delta algorithms: each request reports only what the cumulative records gained since the
// previous request of the same profiler, which keeps the last reported values per (stack, tag)
// in its profMap. Not thread-safe: the owning profiler serialises requests.

#include <cstdint>
#include <span>
#include <utility>

#include "deltaprof/builder.h"
#include "deltaprof/profmap.h"
#include "runtime/profiling.h"

namespace orvane::deltaprof {

// The estimated true (count, bytes) of `count` sampled objects of `size` bytes in total, at one
// sample per `rate` bytes on average. Rate 0 or 1 gives the values unchanged.
std::pair<int64_t, int64_t> ScaleHeapSample(int64_t count, int64_t size, int64_t rate);

struct HeapPrev {
  int64_t allocObjects = 0;
};
struct HeapAcc {
  int64_t allocObjects = 0;
  int64_t inuseObjects = 0;
};
struct BlockPrev {
  int64_t count = 0;
  int64_t inanosec = 0;
};
struct BlockAcc {
  int64_t count = 0;
  int64_t cycles = 0;
};

// Sample types of the heap profiles (alloc_objects, alloc_space, inuse_objects, inuse_space) and
// of the contention profiles (contentions, delay).
std::span<const ValueType> HeapSampleTypes();
std::span<const ValueType> ContentionSampleTypes();

class DeltaHeapProfiler {
 public:
  // Writes the samples of `records` (at sampling rate `rate`) that changed since the last call,
  // then builds the profile.
  void WriteHeapProto(ProfileBuilder& b, std::span<const runtime::MemProfileRecord> records, int64_t rate);
  const profMap<HeapPrev, HeapAcc>& state() const { return m_; }

 private:
  profMap<HeapPrev, HeapAcc> m_;
};

// Contention values are written as they are.
struct MutexProfileScaler {
  std::pair<int64_t, double> operator()(int64_t count, double nanos) const { return {count, nanos}; }
};

class DeltaMutexProfiler {
 public:
  // Sorts `records` by cycles (largest first), writes the deltas, then builds the profile.
  // `cycles_per_second` turns the records' ticks into nanoseconds.
  void PrintCountCycleProfile(ProfileBuilder& b, const MutexProfileScaler& scaler,
                              std::span<runtime::BlockProfileRecord> records, int64_t cycles_per_second);
  const profMap<BlockPrev, BlockAcc>& state() const { return m_; }

 private:
  profMap<BlockPrev, BlockAcc> m_;
};

}  // namespace orvane::deltaprof
