// Flame graphs of a plugin's profiles for `plugin-host ui`: the profile is fetched from the
// plugin's profiling server on the loopback address, gunzipped and decoded from the pprof
// profile.proto wire format, and its samples merged into a call tree (root first) whose nodes
// carry the summed value of one sample type.
//
// Bounded: the answer at most kMaxProfileBytes (compressed and uncompressed), the tree at most
// kMaxFlameNodes nodes (stacks that need more are cut where the bound is reached) and
// kMaxFlameDepth frames deep (deeper stacks keep their outermost frames). Sums saturate.
// Pure functions besides FetchProfile; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"

namespace orvane::tools {

inline constexpr size_t kMaxProfileBytes = 64 << 20;
inline constexpr size_t kMaxFlameNodes = 50000;
inline constexpr size_t kMaxFlameDepth = 512;

// GETs http://127.0.0.1:PORT<target> and gives the body of a 200 answer. Fails with
// "profiling server: <reason>" (not reachable, another status, too large, too slow).
base::Result<std::string> FetchProfile(int port, std::string_view target, base::Duration timeout);

// Decompresses a gzip stream (bytes that do not start with the gzip magic are given back as
// they are). Fails with "profile: not valid gzip" or "profile: larger than ... bytes".
base::Result<std::string> Gunzip(std::string_view bytes);

struct FlameNode {
  std::string name;
  int64_t value = 0;
  std::map<std::string, std::unique_ptr<FlameNode>> children;
};

struct FlameGraph {
  std::string sample_type;  // e.g. "cpu", "inuse_space"
  std::string unit;         // e.g. "nanoseconds", "bytes"
  FlameNode root;           // name "root"
  size_t nodes = 1;
};

// The call tree of a decoded (uncompressed) profile for the sample type named `want` (empty:
// the profile's default sample type, else its last). Fails with "profile: <what is wrong>" for
// bytes that are not a profile.
base::Result<FlameGraph> BuildFlameGraph(std::string_view profile, std::string_view want);

// {"sampleType":..,"unit":..,"root":{"name":"root","value":V,"children":[...]}}, children in
// descending order of value.
std::string FlameGraphJSON(const FlameGraph& graph);

}  // namespace orvane::tools
