#pragma once
// The cumulative profiles of the standard endpoints, in the same pprof form as the delta
// profiles: heap (in use), allocs, block, mutex, tasks (every thread's current stack), threads
// (where the kit made each thread) and the CPU profile. Each call builds one whole profile with
// its own compressor and freshly read mappings; any thread may call them at any time.

#include <span>

#include "deltaprof/gzip.h"
#include "deltaprof/source.h"
#include "runtime/profiling.h"

namespace orvane::deltaprof {

// Heap: the four heap sample types, cumulative since start; `allocs` only changes the default
// sample type (alloc_space instead of inuse_space).
void WriteHeapProfile(const Writer& out, const RecordSource& source, bool allocs);
// Contention since start: contentions/count and delay/nanoseconds.
void WriteContentionProfile(const Writer& out, const RecordSource& source,
                            std::span<const runtime::BlockProfileRecord> records);
// One sample per thread with its name as the label "thread"; `creation` takes the stacks that
// made the threads (threads made by others are left out) instead of their current stacks.
void WriteThreadProfile(const Writer& out, const RecordSource& source, std::span<const runtime::ThreadStack> threads,
                        bool creation);
// samples/count and cpu/nanoseconds, period cpu/nanoseconds.
void WriteCpuProfile(const Writer& out, const RecordSource& source, const runtime::CpuProfileResult& result);

}  // namespace orvane::deltaprof
