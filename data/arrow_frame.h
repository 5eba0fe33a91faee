// The Arrow encoding of frames: the Arrow schema and table of a frame, and the bytes of its Arrow
// IPC file, the form in which every frame travels to the host.
//
//   base::Result<std::string> file = MarshalArrow(*frame);               // one frame
//   base::Result<std::vector<std::string>> files = MarshalArrow(frames);  // one file per frame
//   base::Result<ArrowTable> table = FrameToArrowTable(*frame);          // without serialising
//
// The schema: one field per frame field, in order, with the field's name, its Arrow type and
// nullability by field type (integers and floats as themselves, text as Utf8, booleans bit-packed,
// instants as Timestamp(ns) without zone, raw JSON as Binary, enum indexes as UInt16; nullable
// types nullable), and the metadata "config", "labels" (when present) and "tstype" ("number",
// "string", "boolean", "time", "other", "enum"); schema metadata "meta" (when present), "name" and
// "refId". JSON in metadata is compact with "<", ">" and "&" escaped and exponents like 1e-7.
//
// Instants are written as int64 nanoseconds since the Unix epoch in UTC; those outside the range
// that int64 nanoseconds can hold (before 1677-09-21T00:12:43.145224192Z or after
// 2262-04-11T23:47:16.854775807Z, the zero instant included) are saturated to that range's ends.
// A text or JSON column of more than 2147483647 bytes, which 32-bit Arrow offsets cannot address,
// fails with "arrow: field %d (%s) holds %zu bytes of text, more than 32-bit offsets address".
//
// The IPC file is written in one pass into one allocation, columns straight from the frame's
// storage (see data/arrow_ipc.h). Encoding reads the frame and never changes it: any number of
// frames may be encoded at once, each by one task, as long as no one changes them meanwhile.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "data/arrow_table.h"
#include "data/frame.h"

namespace orvane::data {

// The table of `frame`: schema as above and one column per field holding all rows in buffers of
// its own. Fails with the frame's RowLen error ("frame's field at index %v is nil", "frame has
// different field lengths, ..."), "unsupported type for conversion to arrow: %T", or the JSON
// encoder's error for meta, labels or config.
base::Result<ArrowTable> FrameToArrowTable(const Frame& frame);

// The bytes of the Arrow IPC file of `frame`; errors as FrameToArrowTable. No partial output.
base::Result<std::string> MarshalArrow(const Frame& frame);
// The same into `out`, replacing its contents and reusing its capacity; on an error `out` holds
// nothing usable.
base::Error MarshalArrowInto(const Frame& frame, std::string& out);

// One file per frame, in order. A null frame fails the whole call with "frame can not be nil";
// the first frame that fails to encode fails it with that frame's error.
base::Result<std::vector<std::string>> MarshalArrow(const Frames& frames);

}  // namespace orvane::data
