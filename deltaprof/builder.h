#pragma once
// The streaming pprof profile builder: writes a profile.proto `Profile` message field by field
// into a buffer that is handed to a gzip compressor whenever it passes 4096 bytes, so a large
// profile never sits whole in memory. Strings go through a string table (entry 0 is ""), stack
// addresses become `Location`s (addresses seen before reuse theirs; consecutive addresses of one
// chain of inlined calls share one), each function name one `Function`, and the memory mappings
// come last with the string table.
//
// A builder is used by one thread, for one profile; it keeps references to the writer, the
// compressor, the options and the source, which must outlive it.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deltaprof/gzip.h"
#include "deltaprof/source.h"

namespace orvane::deltaprof {

// An executable mapping of the process. `funcs` gathers the symbolization results of the
// locations in it: kFuncsTried when a lookup was made, kFuncsFailed when one failed.
struct memMap {
  uint64_t start = 0, end = 0, offset = 0;
  std::string file;
  std::string buildID;
  int funcs = 0;
  bool fake = false;
};
inline constexpr int kFuncsTried = 1;
inline constexpr int kFuncsFailed = 2;

struct ProfileBuilderOptions {
  // Function names are the full symbol names (the symbolizer gives nothing shorter).
  bool GenericsFrames = true;
  // Read the mappings once, on the first profile, and reuse them afterwards.
  bool LazyMapping = true;
  std::optional<std::vector<memMap>> mappings;
};

struct ValueType {
  std::string type, unit;
};

struct StringLabel {
  std::string_view key, value;
};

class ProfileBuilder {
 public:
  virtual ~ProfileBuilder() = default;
  // One sample; a non-zero `object_size` adds the label "bytes" with that number.
  virtual void Sample(std::span<const int64_t> values, std::span<const uint64_t> locs, int64_t object_size) = 0;
  // One sample with text labels.
  virtual void SampleWithLabels(std::span<const int64_t> values, std::span<const uint64_t> locs,
                                std::span<const StringLabel> labels) = 0;
  // The location ids of a stack (innermost first), writing the locations not seen before.
  virtual std::vector<uint64_t> LocsForStack(std::span<const uintptr_t> stk) = 0;
  // True when the function that holds `address` belongs to the profiling layer itself.
  virtual bool IsRuntimeAddress(uintptr_t address) = 0;
  // The profile's time and duration, when they are not the builder's creation and unset.
  virtual void SetTime(int64_t unix_nanos, int64_t duration_nanos) = 0;
  // Writes the mappings and the string table and ends the gzip stream.
  virtual void Build() = 0;
};

// Starts a profile on `out` through `gz` (reset here) and writes its head.
std::unique_ptr<ProfileBuilder> NewProfileBuilder(const Writer& out, GzipCompressor& gz, ProfileBuilderOptions& opts,
                                                  const RecordSource& source, std::string_view period_type,
                                                  std::string_view period_unit, int64_t period,
                                                  std::span<const ValueType> sample_types,
                                                  std::string_view default_sample_type = {});

}  // namespace orvane::deltaprof
