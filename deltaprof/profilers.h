#pragma once
// The three process-wide delta profilers behind "/debug/pprof/delta_heap", "delta_block" and
// "delta_mutex", and what their HTTP answers carry.
//
// Each profiler holds its delta state, builder options (with the mappings cached on the first
// request), one reused gzip compressor and one lock held for the whole of a request, so requests
// to one profiler run one after another; different profilers may run at once.

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deltaprof/builder.h"
#include "deltaprof/delta.h"
#include "deltaprof/gzip.h"
#include "deltaprof/source.h"
#include "runtime/mutex.h"

namespace orvane::deltaprof {

class HeapProfiler {
 public:
  explicit HeapProfiler(RecordSource source = RecordSource::Runtime()) : source_(std::move(source)) {}
  // Writes the allocations since the previous request. Cannot fail: the writer reports its own
  // failures to whoever gave it.
  void Profile(const Writer& out);

 private:
  runtime::Mutex mu_;  // one request at a time
  const RecordSource source_;
  DeltaHeapProfiler delta_ ORVANE_GUARDED_BY(mu_);
  ProfileBuilderOptions opts_ ORVANE_GUARDED_BY(mu_);
  GzipCompressor gz_ ORVANE_GUARDED_BY(mu_);
};

enum class ContentionSet { Blocking, Mutex };

class BlockProfiler {
 public:
  explicit BlockProfiler(ContentionSet set, RecordSource source = RecordSource::Runtime())
      : set_(set), source_(std::move(source)) {}
  // Writes the contention of its set since the previous request. Cannot fail, as above.
  void Profile(const Writer& out);
  // "block" or "mutex".
  std::string_view Name() const { return set_ == ContentionSet::Mutex ? "mutex" : "block"; }

 private:
  runtime::Mutex mu_;  // one request at a time
  const ContentionSet set_;
  const RecordSource source_;
  DeltaMutexProfiler delta_ ORVANE_GUARDED_BY(mu_);
  ProfileBuilderOptions opts_ ORVANE_GUARDED_BY(mu_);
  GzipCompressor gz_ ORVANE_GUARDED_BY(mu_);
};

// The process-wide profilers, made at start.
HeapProfiler& ProcessHeapProfiler();
BlockProfiler& ProcessBlockProfiler();
BlockProfiler& ProcessMutexProfiler();

// The headers of a profile answer named `profile` ("heap", "block", "mutex"): nosniff,
// application/octet-stream and the attachment file name "<profile>.pprof.gz".
std::vector<std::pair<std::string, std::string>> ResponseHeaders(std::string_view profile);

// True when the form value "gc" asks for a collection first: a decimal integer above 0.
bool WantsCollection(std::string_view gc_value);
// The process has no collector of unreachable memory; the closest it has is giving the
// allocator's freed pages back to the system (malloc_trim), so that in-use figures are the
// current ones.
void CollectGarbage();

}  // namespace orvane::deltaprof
