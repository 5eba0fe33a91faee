// The Arrow IPC file reader: turns the bytes of an Arrow IPC file back into an ArrowTable, and
// the kit's frame files back into frames.
//
// It reads the files that MarshalArrow writes and those of other writers that stay within the
// same types (Null, Int, FloatingPoint single/double, Utf8, Binary, Bool, Timestamp of any unit):
// V5 metadata, little endian, no compression, no dictionaries, any number of record batches
// (concatenated into one chunk per column). Tools and tests use it to turn the plugin's answers
// back into frames.
//
// The input is untrusted: every flatbuffer is checked with the flatbuffers verifier, every offset
// and length against the file, every column against its type; anything else fails with an error
// that starts with "arrow: " and names the fault. Nothing the reader allocates exceeds a small
// multiple of the input's size.
//
// Pure functions: safe to call from any number of tasks at once.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "data/arrow_table.h"
#include "data/frame.h"

namespace orvane::data {

// The table of the file. Its buffers borrow from `file` where they can (the caller keeps `file`
// alive while the table is used) and own their bytes where batches had to be joined. Borrowed
// buffers keep the file's alignment, which may be none: read their values with memcpy.
base::Result<ArrowTable> ReadArrowFile(std::string_view file);

// The frame of a table in the kit's layout: schema metadata "name", "refId" and "meta" (frame
// metadata JSON), field metadata "labels" and "config" (JSON) and "tstype" ("enum" turns a uint16
// column into an enum column); Arrow types map to field types as the encoder writes them, the
// nullable flag picks the nullable twin, timestamps become UTC instants. Unknown metadata keys
// are ignored; a metadata value that does not parse fails with "arrow: <key> of ...: <error>".
base::Result<std::shared_ptr<Frame>> FrameFromArrowTable(const ArrowTable& table);

// ReadArrowFile, then FrameFromArrowTable. The frame owns copies of everything.
base::Result<std::shared_ptr<Frame>> UnmarshalArrowFrame(std::string_view file);

}  // namespace orvane::data
