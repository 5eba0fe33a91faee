// Fuzzes the reading of frame JSON documents (and of lists of them) with arbitrary bytes.
//
// Checks, beyond "no crash, no sanitizer report": a document that reads into a frame writes back
// (its schema always; in full when its fields have equal lengths), and what is written reads
// again to a frame that writes the very same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "data/frame.h"
#include "data/frame_json.h"

namespace {

using orvane::data::Frame;
using orvane::data::Frames;
using orvane::data::FrameToJSON;

using orvane::fuzz::Check;

void RoundTrip(const Frame& frame) {
  auto schema = FrameToJSON(frame, orvane::data::IncludeSchemaOnly);
  Check(schema.ok(), "the schema of a frame read from JSON writes back");
  if (!frame.RowLen().ok()) return;
  auto doc = FrameToJSON(frame, orvane::data::IncludeAll);
  Check(doc.ok(), "a frame read from JSON with equal field lengths writes back");
  Frame again;
  orvane::base::Error err = orvane::data::UnmarshalJSON(again, *doc);
  Check(!err, "a written document reads again", err.Message() + "\n" + *doc);
  auto doc2 = FrameToJSON(again, orvane::data::IncludeAll);
  Check(doc2.ok() && *doc2 == *doc, "a written document reads and writes to the same bytes", *doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Frame frame;
  if (!orvane::data::UnmarshalJSON(frame, input)) RoundTrip(frame);
  Frames frames;
  (void)orvane::data::UnmarshalJSON(frames, input);
  for (const auto& f : frames) RoundTrip(*f);
  return 0;
}
