// The JSON document of a frame: a "schema" part (names, reference id, metadata and the fields with
// their types, labels and configuration) and a "data" part (the values column by column, with the
// side tables "entities" for NaN and infinities and "nanos" for the sub-millisecond part of
// instants), and the reading back of such documents into frames.
//
//   base::Result<std::string> doc = FrameToJSON(*frame, IncludeAll);
//   // {"schema":{"name":"cpu","fields":[{"name":"v","type":"number","typeInfo":{"frame":"float64"}}]},
//   //  "data":{"values":[[0.5,1]]}}
//   Frame back;
//   base::Error err = UnmarshalJSON(back, *doc);
//
// Callers: the chunked-data writer (schema and data for the first chunk of a frame, data only
// afterwards), the stream sender, the JSON form of query responses (through WriteFrameJSON and
// ReadFrameJSON, the frame's encoder and decoder for every generic record writer and reader) and
// plugin code.
//
// Writing walks each column once through its typed array (no per-row dispatch); a frame whose
// fields differ in length, or that holds a null field, fails when its data part is written.
// Reading parses the "values" arrays straight into typed columns: the first column leniently
// (numbers, texts and booleans are converted for the column), every further column strictly, with
// exactly the row count of the first. Malformed input always ends in an error; nothing is
// allocated beyond what the input holds.
//
// All functions are reentrant. A frame must not change while it is written; reading fills the
// target frame in place (a failed read may leave it partly filled), except ReadFrameJSON, which
// hands over a frame only when it was read whole.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/any.h"
#include "base/error.h"
#include "base/result.h"
#include "data/frame.h"

namespace orvane::json {
class Reader;
class Writer;
}  // namespace orvane::json

namespace orvane::data {

// Which pieces of the document to write. Any other value writes neither part: {}.
enum FrameInclude : int {
  IncludeAll = 1,         // schema and data
  IncludeDataOnly = 2,    // data: for a reader that holds the schema from an earlier document
  IncludeSchemaOnly = 3,  // schema
};

// The document for the parts that `include` selects. Fails with the RowLen error of the frame
// when the data part is written ("frame's field at index %v is nil", "frame has different field
// lengths, ..."), with "unsupported value: NaN" (or +Inf, -Inf) for a non-finite floating-point
// member of "meta" or "config", and with "frame's field at index %v is nil" for a null field in
// the schema part.
base::Result<std::string> FrameToJSON(const Frame& frame, FrameInclude include);

// As FrameToJSON, appending to `out`; on error `out` is left as it was.
base::Error AppendFrameJSON(std::string& out, const Frame& frame, FrameInclude include);

// The full document (IncludeAll).
base::Result<std::string> MarshalJSON(const Frame& frame);

// Reads one document into `frame` (null leaves it unchanged); only whitespace may follow it. A
// "schema" member sets Name, RefID and Meta and appends its fields; a "data" member replaces the
// columns of the frame's fields with its values. Errors of the JSON reader have its positional
// form ("bind l1: unexpected field: x, error found in #.. byte of ..."); the checks of the frame
// itself are plain errors ("fields is nil, malformed key order or frame without schema",
// "unable to convert int64 in json [string]", "error reading time", ...).
base::Error UnmarshalJSON(Frame& frame, std::string_view data);

// A JSON array with the full document of each frame in order; an absent frame is null.
base::Result<std::string> MarshalJSON(const Frames& frames);

// Reads a JSON array of documents (null counts as empty), appending one new frame per element
// to `frames`; frames already in the list stay. Stops at the first element that cannot be read,
// with its error; the frames read before it stay appended.
base::Error UnmarshalJSON(Frames& frames, std::string_view data);

// --- The frame's encoder and decoder for generic record writers and readers ----------------

// Writes the full document of `frame` as the next value of `w`, or null when `frame` is null.
// The strings of the schema part leave "<", ">" and "&" as they are, those of "meta", "config" and
// the data part escape them, whatever the escape mode of `w` (which is put back afterwards). On
// error `w` is left as it was.
base::Error WriteFrameJSON(json::Writer& w, const Frame* frame);

// Reads the next value of `r` as a frame document into a fresh frame and stores it in `out` when
// the whole document was read (null gives a null `out`). On failure `out` is unchanged and `r`
// holds the first error: the reader's own, or the frame's check reported under the operation
// "unmarshalerDecoder".
bool ReadFrameJSON(json::Reader& r, std::shared_ptr<Frame>& out);

// Whether a frame counts as empty for members that are left out when empty: no fields, no
// RefID and no Meta (the name does not count). A null frame is empty.
bool FrameIsEmpty(const Frame* frame);

// A frame held in a base::Any so that json::WriteAny writes its document (or null when the
// pointer is null): base::Any(FrameJSON{frame}). WriteAny gives false when the frame cannot be
// written.
struct FrameJSON final : base::JsonMarshaler {
  explicit FrameJSON(std::shared_ptr<const Frame> f) : frame(std::move(f)) {}
  bool MarshalJSON(json::Writer& w) const override;

  std::shared_ptr<const Frame> frame;
};

}  // namespace orvane::data
