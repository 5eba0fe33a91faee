// The text that plugin-host prints for the plugin's answers: health results, query answers with
// their frames decoded (Arrow IPC files with the kit's Arrow reader, frame JSON documents with the
// kit's frame JSON reader) and drawn as string tables, and a summary of a Prometheus text.
//
// Pure functions over protocol messages; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "data/frame.h"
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

// "part N: status S\n", the headers as "Name: value" lines in name order, then "body: <body>\n".
std::string FormatResourcePart(const pluginv2::CallResourceResponse& part, int number);
// "status: OK\n" (the enum's name, or its number) and "data: <bytes>\n" when there are data.
std::string FormatSubscribe(const pluginv2::SubscribeStreamResponse& resp);
std::string FormatPublish(const pluginv2::PublishStreamResponse& resp);
// "allowed: true|false\n", the result ("result: <status> <code> <reason>: <message>\n") when
// present, each warning ("warning: <text>\n") and, for a mutation, "object: <bytes>\n".
std::string FormatValidation(const pluginv2::ValidationResponse& resp);
std::string FormatMutation(const pluginv2::MutationResponse& resp);
// "uid: <uid>\n", the result as above, then "object N (<content type>): <bytes>\n" each.
std::string FormatConversion(const pluginv2::ConversionResponse& resp);

// Frame JSON documents of one call, which may send a frame's schema once and then data only: each
// key keeps the frame of its last schema, and a data-only document is read into it.
class FrameDocuments {
 public:
  // The frame after reading `doc` under `key`. Fails with the reader's error, such as "fields is
  // nil, malformed key order or frame without schema" for data without an earlier schema.
  base::Result<std::shared_ptr<data::Frame>> Read(const std::string& key, std::string_view doc);

 private:
  std::map<std::string, std::shared_ptr<data::Frame>> frames_;
};

// Whether `bytes` are a frame JSON document: an object whose members are "schema" and/or "data".
bool IsFrameDocument(std::string_view bytes);

// "packet N: <bytes>\n" for plain JSON; "packet N: frame\n" and the frame's StringTable for a
// frame JSON document (read through `docs`, all packets of a stream under one key).
base::Result<std::string> FormatStreamPacket(FrameDocuments& docs, int64_t number,
                                             const pluginv2::StreamPacket& packet);

// "refId: R frameId: F status: S (arrow|json)\n" and the frame's StringTable; for an error
// message "refId: R status: S error: <text>\n". JSON frames are read through `docs` under the key
// "R-F". Fails with "chunk %q/%q: <decoder error>".
base::Result<std::string> FormatChunk(FrameDocuments& docs, const pluginv2::QueryChunkedDataResponse& chunk);

}  // namespace orvane::tools
