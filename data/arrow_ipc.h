// The Arrow IPC file writer: turns an ArrowTable (or, for the frame encoder, a schema and a plan
// of column buffers) into the bytes of one Arrow IPC file.
//
// The file holds "ARROW1\0\0", the schema message, exactly one record batch with all rows when
// there are rows (none otherwise), the end-of-stream marker, the footer (the schema again and the
// index of the record batch), the footer's length and "ARROW1". Metadata version V5, little
// endian, no compression, no dictionaries, no custom message metadata; every message, metadata
// block and body buffer starts at a multiple of 8 bytes and padding is zero.
//
// All sizes are computed before anything is written: the flatbuffer metadata is built first, then
// the output is allocated once (large outputs are backed by huge pages where the system allows)
// and the body buffers are written straight into it. Used by MarshalArrow (data/arrow_frame.h)
// and by tools and tests. Pure functions: safe to call from any number of tasks at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "data/arrow_table.h"

namespace orvane::data {

// The Arrow IPC file of `table`. A table that fails Validate() is refused with that error;
// metadata or a column too large for the format ("arrow: ... exceeds ...") fails too.
base::Result<std::string> WriteArrowFile(const ArrowTable& table);

namespace internal {

// One column of a record batch as the writer needs it: its counts, the exact byte sizes of its
// buffers and a function that writes them. The writer gives `fill` destinations of exactly these
// sizes (zero-filled, and zero padding after them), `validity` only when `validity_size` > 0 and
// `offsets` only when `offsets_size` > 0.
struct ArrowColumnPlan {
  int64_t length = 0;
  int64_t null_count = 0;
  size_t validity_size = 0;  // 0, or BitmapBytes(length) when there are nulls
  size_t offsets_size = 0;   // (length + 1) * 4 for Utf8/Binary, else 0
  size_t values_size = 0;
  const void* source = nullptr;
  void (*fill)(const ArrowColumnPlan& plan, uint8_t* validity, uint8_t* offsets, uint8_t* values) = nullptr;
};

// A schema as views into texts that the caller keeps alive for the call: the frame encoder's form,
// which needs no copy of names and metadata.
using ArrowKeyValueView = std::pair<std::string_view, std::string_view>;
struct ArrowFieldView {
  std::string_view name;
  ArrowType type;
  bool nullable = false;
  std::span<const ArrowKeyValueView> metadata;
};
struct ArrowSchemaView {
  std::span<const ArrowFieldView> fields;
  std::span<const ArrowKeyValueView> metadata;
};

// Writes the file of `schema` with `num_rows` rows whose columns are `columns` (one per field,
// already checked by the caller: sizes fit the types, lengths equal num_rows). Both forms of the
// schema give the same bytes.
base::Result<std::string> WriteArrowFile(const ArrowSchema& schema, int64_t num_rows,
                                         std::span<const ArrowColumnPlan> columns);
base::Result<std::string> WriteArrowFile(const ArrowSchemaView& schema, int64_t num_rows,
                                         std::span<const ArrowColumnPlan> columns);
// The same into `out`, replacing its contents and reusing its capacity (a writer of many frames
// then allocates and faults in its output once).
base::Error WriteArrowFileInto(const ArrowSchemaView& schema, int64_t num_rows,
                               std::span<const ArrowColumnPlan> columns, std::string& out);

// Outputs from this size on are backed by transparent huge pages when the system allows.
inline constexpr size_t kHugePageOutputBytes = size_t{4} << 20;

// Makes `out` `size` bytes long (zero-filled, its former contents dropped), advising the kernel
// to back a large buffer with huge pages before the first touch.
void AllocateOutput(std::string& out, size_t size);

}  // namespace internal
}  // namespace orvane::data
