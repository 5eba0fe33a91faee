// The text that plugin-host prints for the plugin's answers: health results, query answers with
// their frames decoded (Arrow IPC files with the kit's Arrow reader, frame JSON documents with the
// kit's frame JSON reader) and drawn as string tables, and a summary of a Prometheus text.
//
// Pure functions over protocol messages; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "genproto/pluginv2/backend.pb.h"

namespace orvane::tools {

// "status: OK\nmessage: <text>\n" and "details: <json>\n" when the plugin sent details.
std::string FormatHealth(const pluginv2::CheckHealthResponse& health);

// One block per answer, in ascending order of reference id:
//   refId: A
//   status: 200
//   error: <text>          (only with an error)
//   errorSource: <source>  (only when set)
//   frames: 1 (arrow)
//   <the StringTable of each frame>
// Fails with "answer %q: frame %d: <decoder error>" when a frame does not decode, and with
// "answer %q: unsupported frame format %d" for an unknown format.
base::Result<std::string> FormatQueryResponse(const pluginv2::QueryDataResponse& response);

// What a Prometheus text holds: the number of metric families ("# TYPE" lines), the number of
// samples, and the first `max_lines` samples whose name starts with `prefix`.
struct MetricsSummary {
  int families = 0;
  int samples = 0;
  std::string sample_lines;  // each line ended by "\n"
};
MetricsSummary SummarizeMetrics(std::string_view text, std::string_view prefix, int max_lines);

}  // namespace orvane::tools
