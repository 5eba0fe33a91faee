#include "deltaprof/profilers.h"

#include <malloc.h>

#include "base/no_destructor.h"
#include "base/strings.h"

namespace orvane::deltaprof {

void HeapProfiler::Profile(const Writer& out) {
  runtime::MutexLock lock(mu_);
  const std::vector<runtime::MemProfileRecord> records = source_.MemProfile();
  const int64_t rate = source_.MemProfileRate();
  auto b = NewProfileBuilder(out, gz_, opts_, source_, "space", "bytes", rate, HeapSampleTypes());
  delta_.WriteHeapProto(*b, records, rate);
}

void BlockProfiler::Profile(const Writer& out) {
  runtime::MutexLock lock(mu_);
  std::vector<runtime::BlockProfileRecord> records =
      set_ == ContentionSet::Mutex ? source_.MutexProfile() : source_.BlockProfile();
  auto b = NewProfileBuilder(out, gz_, opts_, source_, "contentions", "count", 1, ContentionSampleTypes());
  delta_.PrintCountCycleProfile(*b, MutexProfileScaler{}, records, source_.CyclesPerSecond());
}

HeapProfiler& ProcessHeapProfiler() {
  static base::NoDestructor<HeapProfiler> p;
  return *p;
}
BlockProfiler& ProcessBlockProfiler() {
  static base::NoDestructor<BlockProfiler> p(ContentionSet::Blocking);
  return *p;
}
BlockProfiler& ProcessMutexProfiler() {
  static base::NoDestructor<BlockProfiler> p(ContentionSet::Mutex);
  return *p;
}

namespace {
// Made when the process starts, as every process-wide object of the kit is.
[[maybe_unused]] const bool kProfilersMade =
    (ProcessHeapProfiler(), ProcessBlockProfiler(), ProcessMutexProfiler(), true);
}  // namespace

std::vector<std::pair<std::string, std::string>> ResponseHeaders(std::string_view profile) {
  return {{"X-Content-Type-Options", "nosniff"},
          {"Content-Type", "application/octet-stream"},
          {"Content-Disposition", "attachment; filename=\"" + std::string(profile) + ".pprof.gz\""}};
}

bool WantsCollection(std::string_view gc_value) {
  return base::ParseInt<int64_t>(gc_value, {.plus_sign = true}).value_or(0) > 0;
}

void CollectGarbage() { ::malloc_trim(0); }

}  // namespace orvane::deltaprof
