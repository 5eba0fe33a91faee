#pragma once
// Executable mappings of this process and the GNU build IDs of their files, for the Mapping
// entries of pprof profiles. The readers are pure functions of their input text or bytes, so a
// fuzzer or a test can feed them anything; the wrappers only add the file reads.
//
// Declared in runtime/profiling.h: ReadMappings, ParseMappings, ReadBuildID, BuildIDFromBytes.

#include "runtime/profiling.h"

namespace orvane::runtime {

// The bytes at the start of an ELF file that the build-ID reader needs before it knows where the
// section headers are.
inline constexpr size_t kElfHeaderBytes = 64;
// Longest build ID descriptor taken; a longer note gives no build ID.
inline constexpr size_t kMaxBuildIDBytes = 256;

// ParseMappings without the build-ID lookup (ParseMappings reads each mapped file).
std::vector<Mapping> ParseMappingsNoBuildID(std::string_view maps_text);

}  // namespace orvane::runtime
