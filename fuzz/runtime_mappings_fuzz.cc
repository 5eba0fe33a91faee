// Feeds arbitrary bytes to the mappings parser and the ELF build-ID reader: neither may read out
// of bounds, and the parser always gives at least one mapping.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runtime/mappings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (orvane::runtime::ParseMappingsNoBuildID(bytes).empty()) std::abort();
  std::string id = orvane::runtime::BuildIDFromBytes(bytes);
  if (id.size() % 2 != 0 || id.size() > 2 * orvane::runtime::kMaxBuildIDBytes) std::abort();
  return 0;
}
