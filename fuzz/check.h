// The fuzz targets' invariant check: a failed one prints what broke (and the offending bytes when
// given) and aborts, which the fuzzer and the corpus replay both report as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace orvane::fuzz {

inline void Check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::fwrite(detail.data(), 1, detail.size(), stderr);
    std::abort();
  }
}

}  // namespace orvane::fuzz
