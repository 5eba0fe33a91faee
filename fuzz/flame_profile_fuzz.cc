// Fuzzes plugin-host's reader of a plugin's profile (gzip, then the profile.proto wire format) and
// the flame graph it builds for `plugin-host ui`.
//
// Checks, beyond "no crash, no sanitizer report": a profile that reads stays within the node
// bound, and its JSON form is one valid JSON document.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "json/reader.h"
#include "tools/plugin_host/flame.h"

using orvane::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  orvane::base::Result<std::string> raw = orvane::tools::Gunzip(input);
  if (!raw.ok()) return 0;
  for (std::string_view want : {std::string_view(), std::string_view("cpu")}) {
    orvane::base::Result<orvane::tools::FlameGraph> g = orvane::tools::BuildFlameGraph(*raw, want);
    if (!g.ok()) continue;
    Check(g->nodes <= orvane::tools::kMaxFlameNodes, "the tree stays within its node bound");
    const std::string doc = orvane::tools::FlameGraphJSON(*g);
    orvane::json::Reader r(doc);
    Check(r.Skip() && r.ReadEnd(), "the flame graph is one JSON document", doc);
  }
  return 0;
}
