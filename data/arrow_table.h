// ArrowTable: a light columnar table in the Arrow layout, as the kit's Arrow IPC writer takes it
// (data/arrow_ipc.h) and its reader gives it (data/arrow_reader.h).
//
// A table is a schema (fields with a name, an Arrow type, a nullable flag and key-value metadata;
// schema metadata) and one column per field. A column is one chunk holding all rows as one set of
// contiguous Arrow buffers: an optional validity bitmap, the int32 offsets of Utf8/Binary columns
// and the values. FrameToArrowTable (data/arrow_frame.h) makes one from a frame.
//
//   ArrowTable t;
//   t.schema.fields.push_back({"x", ArrowType::Int(64, true), false, {{"tstype", "number"}}});
//   int64_t xs[] = {1, 2, 3};
//   t.columns.push_back(ArrowColumn{3, 0, {}, {}, ArrowBuffer::Copy(xs, sizeof xs)});
//   t.num_rows = 3;
//   base::Result<std::string> file = WriteArrowFile(t);
//
// Buffers are immutable byte ranges that either own their bytes (64-byte aligned, shared between
// copies of the table) or borrow them from memory the caller keeps alive (the reader borrows from
// the file it was given, at whatever alignment it has). Plain values otherwise: concurrent reads
// are safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace orvane::data {

enum class ArrowTypeId : uint8_t {
  kNull,
  kInt,            // bit_width 8/16/32/64, is_signed
  kFloatingPoint,  // bit_width 32 (single) or 64 (double)
  kUtf8,           // 32-bit offsets
  kBinary,         // 32-bit offsets
  kBool,           // bit-packed values
  kTimestamp,      // int64 counts of `unit` since the Unix epoch; `timezone` empty = none
};

enum class ArrowTimeUnit : uint8_t { kSecond, kMillisecond, kMicrosecond, kNanosecond };

struct ArrowType {
  ArrowTypeId id = ArrowTypeId::kNull;
  uint8_t bit_width = 0;
  bool is_signed = false;
  ArrowTimeUnit unit = ArrowTimeUnit::kNanosecond;
  std::string timezone;

  static ArrowType Int(int bits, bool is_signed) {
    return {ArrowTypeId::kInt, static_cast<uint8_t>(bits), is_signed, {}, {}};
  }
  static ArrowType Float(int bits) { return {ArrowTypeId::kFloatingPoint, static_cast<uint8_t>(bits), false, {}, {}}; }
  static ArrowType Utf8() { return {ArrowTypeId::kUtf8, 0, false, {}, {}}; }
  static ArrowType Binary() { return {ArrowTypeId::kBinary, 0, false, {}, {}}; }
  static ArrowType Bool() { return {ArrowTypeId::kBool, 0, false, {}, {}}; }
  static ArrowType Timestamp(ArrowTimeUnit unit = ArrowTimeUnit::kNanosecond, std::string timezone = {}) {
    return {ArrowTypeId::kTimestamp, 64, true, unit, std::move(timezone)};
  }

  // Bytes per value of fixed-width types (Int, FloatingPoint, Timestamp); 0 for the others.
  size_t ValueWidth() const;
  // Whether the type has an offsets buffer (Utf8, Binary).
  bool HasOffsets() const { return id == ArrowTypeId::kUtf8 || id == ArrowTypeId::kBinary; }
  // "int64", "uint16", "float64", "utf8", "binary", "bool", "timestamp[ns]", "null": for messages
  // and test output.
  std::string ToString() const;

  friend bool operator==(const ArrowType&, const ArrowType&) = default;
};

// Key-value metadata, in the order written (the frame encoding keeps keys ascending).
using ArrowMetadata = std::vector<std::pair<std::string, std::string>>;

struct ArrowField {
  std::string name;
  ArrowType type;
  bool nullable = false;
  ArrowMetadata metadata;

  friend bool operator==(const ArrowField&, const ArrowField&) = default;
};

struct ArrowSchema {
  std::vector<ArrowField> fields;
  ArrowMetadata metadata;

  friend bool operator==(const ArrowSchema&, const ArrowSchema&) = default;
};

// An immutable byte range, owned (and shared by copies) or borrowed.
class ArrowBuffer {
 public:
  ArrowBuffer() = default;
  // Borrows `size` bytes at `data`, which must outlive every copy of this buffer.
  static ArrowBuffer Borrow(const void* data, size_t size);
  // Owns a copy of the bytes.
  static ArrowBuffer Copy(const void* data, size_t size);
  // Owns `size` fresh bytes (not zeroed, 64-byte aligned), given back through `data` for the
  // caller to fill before the buffer is shared.
  static ArrowBuffer Allocate(size_t size, uint8_t** data);

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

 private:
  std::shared_ptr<const uint8_t[]> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// One column: all rows in one set of buffers.
//   validity: ceil(length/8) bytes, bit j%8 of byte j/8 = 1 when row j holds a value; may be
//             empty when null_count is 0.
//   offsets:  Utf8/Binary only: (length+1) int32, starting at 0, non-decreasing.
//   values:   fixed width: length * width bytes; Bool: ceil(length/8) bytes of bits;
//             Utf8/Binary: offsets[length] bytes; Null: empty.
struct ArrowColumn {
  int64_t length = 0;
  int64_t null_count = 0;
  ArrowBuffer validity;
  ArrowBuffer offsets;
  ArrowBuffer values;
};

struct ArrowTable {
  ArrowSchema schema;
  std::vector<ArrowColumn> columns;  // one per schema field
  int64_t num_rows = 0;

  // Checks that the columns fit the schema: one column per field, every column num_rows long,
  // buffer sizes as the types need (a missing validity bitmap only with null_count 0), a Null
  // column all nulls, no nulls in a non-nullable field, offsets in range and non-decreasing.
  // Gives a message naming the column and the fault.
  base::Error Validate() const;
};

// Bytes of a bitmap of `n` bits.
inline constexpr size_t BitmapBytes(int64_t n) { return static_cast<size_t>((n + 7) / 8); }
inline bool BitIsSet(const uint8_t* bits, int64_t i) { return (bits[i >> 3] >> (i & 7)) & 1; }

}  // namespace orvane::data
