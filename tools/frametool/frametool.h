// frametool: converts frames between their encodings on the command line, for plugin authors and
// tests. Every command reads one document from standard input and writes one to standard output:
//
//   frametool arrow                       frame JSON document in, its Arrow IPC file out
//   frametool json [--include all|data|schema]
//                                         frame JSON document in, the kit's frame JSON out
//   frametool from-arrow                  Arrow IPC frame file in, its full frame JSON document out
//   frametool table [--max-fields N] [--max-rows N]
//                                         frame JSON document in, its StringTable out
//   frametool response                    query-response JSON in, the kit's query-response JSON out
//
// RunFrametool is the whole tool without its input and output, so that the output is produced
// completely before anything is written. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace orvane::tools {

// Runs the command in `args` (argv without the program name) on `input` and gives the output.
// Errors are one line: "usage: ...", "unknown command \"x\"", "--max-rows: \"x\" is not a whole
// number", or the reader's or writer's error prefixed with what was read ("read frame JSON: ...",
// "read Arrow file: ...", "read query response JSON: ...", "write Arrow file: ...").
base::Result<std::string> RunFrametool(const std::vector<std::string>& args, std::string_view input);

// The usage text.
std::string FrametoolUsage();

}  // namespace orvane::tools
