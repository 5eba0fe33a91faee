#include "deltaprof/profilers.h"

#include <malloc.h>

#include <charconv>

#include "base/no_destructor.h"

namespace orvane::deltaprof {

base::Error HeapProfiler::Profile(const Writer& out) {
  runtime::MutexLock lock(mu_);
  const std::vector<runtime::MemProfileRecord> records = source_.MemProfile();
  const int64_t rate = source_.MemProfileRate();
  auto b = NewProfileBuilder(out, gz_, opts_, source_, "space", "bytes", rate, HeapSampleTypes());
  delta_.WriteHeapProto(*b, records, rate);
  return nullptr;
}

base::Error BlockProfiler::Profile(const Writer& out) {
  runtime::MutexLock lock(mu_);
  std::vector<runtime::BlockProfileRecord> records =
      set_ == ContentionSet::Mutex ? source_.MutexProfile() : source_.BlockProfile();
  auto b = NewProfileBuilder(out, gz_, opts_, source_, "contentions", "count", 1, ContentionSampleTypes());
  delta_.PrintCountCycleProfile(*b, MutexProfileScaler{}, records, source_.CyclesPerSecond());
  return nullptr;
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
  if (!gc_value.empty() && gc_value.front() == '+') gc_value.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(gc_value.data(), gc_value.data() + gc_value.size(), v);
  return ec == std::errc() && ptr == gc_value.data() + gc_value.size() && !gc_value.empty() && v > 0;
}

void CollectGarbage() { ::malloc_trim(0); }

}  // namespace orvane::deltaprof
