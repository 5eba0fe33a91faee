/*
 * Turns runtime records into whole pprof profiles. The writers share one path: make a builder over
 * the output, change each kept record into values and locations, add these as a sample, and call
 * Build once after the last one. Values are matched to sample types by position, so each `values`
 * array must keep the order of the types its builder was given.
 */
#include "deltaprof/standard.h"

#include "deltaprof/builder.h"
#include "deltaprof/delta.h"

namespace orvane::deltaprof {

void WriteHeapProfile(const Writer& out, const RecordSource& source, bool allocs) {
  GzipCompressor gz;
  ProfileBuilderOptions opts;
  const int64_t rate = source.MemProfileRate();
  auto b = NewProfileBuilder(out, gz, opts, source, "space", "bytes", rate, HeapSampleTypes(),
                             allocs ? "alloc_space" : "inuse_space");
  for (const runtime::MemProfileRecord& r : source.MemProfile()) {
    if (r.AllocObjects == 0 && r.FreeObjects == 0) continue;
    // Bytes are object size times count: 3 objects of 64 bytes go in as 3 and 192. Both numbers
    // are then scaled by the sampling rate.
    const auto [ao, as] = ScaleHeapSample(r.AllocObjects, r.ObjectSize * r.AllocObjects, rate);
    const auto [io, is] = ScaleHeapSample(r.InUseObjects(), r.ObjectSize * r.InUseObjects(), rate);
    if (ao == 0 && as == 0 && io == 0 && is == 0) continue;
    size_t skip = 0;
    while (skip < r.Stack.size() && b->IsRuntimeAddress(r.Stack[skip])) ++skip;
    // A stack made up only of runtime functions would be trimmed to nothing, so it is kept whole
    // and its memory still shows up under some caller.
    if (skip == r.Stack.size()) skip = 0;
    std::vector<uint64_t> locs = b->LocsForStack(std::span<const uintptr_t>(r.Stack).subspan(skip));
    if (locs.empty()) locs = b->LocsForStack(r.Stack);
    const int64_t values[] = {ao, as, io, is};
    b->Sample(values, locs, r.ObjectSize);
  }
  b->Build();
}

void WriteContentionProfile(const Writer& out, const RecordSource& source,
                            std::span<const runtime::BlockProfileRecord> records) {
  GzipCompressor gz;
  ProfileBuilderOptions opts;
  auto b = NewProfileBuilder(out, gz, opts, source, "contentions", "count", 1, ContentionSampleTypes());
  const int64_t hz = source.CyclesPerSecond();
  // At 2.5 GHz this is 2.5 ticks per nanosecond, so 5000 cycles become 2000 ns. An unknown rate of
  // 0 or less gives 1.0, which passes cycles through as they are and avoids a division by zero.
  const double ticks_per_ns = hz > 0 ? static_cast<double>(hz) / 1e9 : 1.0;
  for (const runtime::BlockProfileRecord& r : records) {
    if (r.Count == 0 && r.Cycles == 0) continue;
    const int64_t values[] = {r.Count, static_cast<int64_t>(static_cast<double>(r.Cycles) / ticks_per_ns)};
    b->Sample(values, b->LocsForStack(r.Stack), 0);
  }
  b->Build();
}

void WriteThreadProfile(const Writer& out, const RecordSource& source, std::span<const runtime::ThreadStack> threads,
                        bool creation) {
  GzipCompressor gz;
  ProfileBuilderOptions opts;
  const std::string_view kind = creation ? "threadcreate" : "tasks";
  const ValueType types[] = {{std::string(kind), "count"}};
  auto b = NewProfileBuilder(out, gz, opts, source, kind, "count", 1, types);
  for (const runtime::ThreadStack& t : threads) {
    const runtime::CallStack& stk = creation ? t.Creation : t.Current;
    // Only creation mode drops empty stacks; a thread whose current stack is empty is still added
    // as a sample.
    if (creation && stk.empty()) continue;
    const int64_t values[] = {1};
    const std::string tid = std::to_string(t.Tid);
    const StringLabel labels[] = {{"thread", t.Name}, {"tid", tid}};
    b->SampleWithLabels(values, b->LocsForStack(stk), labels);
  }
  b->Build();
}

void WriteCpuProfile(const Writer& out, const RecordSource& source, const runtime::CpuProfileResult& result) {
  GzipCompressor gz;
  ProfileBuilderOptions opts;
  const ValueType types[] = {{"samples", "count"}, {"cpu", "nanoseconds"}};
  auto b = NewProfileBuilder(out, gz, opts, source, "cpu", "nanoseconds", result.PeriodNanos, types);
  // The times are those of the finished recording, not of the moment the profile is written.
  b->SetTime(result.StartUnixNanos, result.DurationNanos);
  for (const runtime::CpuSample& s : result.Samples) {
    const int64_t values[] = {s.Count, s.Nanos};
    b->Sample(values, b->LocsForStack(s.Stack), 0);
  }
  b->Build();
}

}  // namespace orvane::deltaprof
