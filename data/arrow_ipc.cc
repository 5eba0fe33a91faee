#include "data/arrow_ipc.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <limits>
#include <vector>

#include "base/strings.h"
#include "data/fbs/file_generated.h"
#include "data/fbs/message_generated.h"

namespace orvane::data {

namespace fb = arrowfb;

namespace {

constexpr char kMagic[8] = {'A', 'R', 'R', 'O', 'W', '1', 0, 0};
constexpr uint8_t kEndOfStream[8] = {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0};
// Metadata beyond this is refused: flatbuffers address at most 2 GiB, and no frame needs more.
constexpr size_t kMaxMetadataBytes = size_t{1} << 30;

// Schemas with more fields than this share identical flatbuffer vtables.
constexpr size_t kDedupFields = 16;

constexpr size_t Pad8(size_t n) { return (n + 7) & ~size_t{7}; }

// Serves the three flatbuffer builders of one file from one stack arena, so that a small file's
// metadata costs no heap allocation; larger metadata falls back to the heap.
class ArenaAllocator final : public flatbuffers::Allocator {
 public:
  uint8_t* allocate(size_t size) override {
    const size_t at = (used_ + 15) & ~size_t{15};
    if (size <= sizeof arena_ - at) {
      used_ = at + size;
      return arena_ + at;
    }
    return new uint8_t[size];
  }
  void deallocate(uint8_t* p, size_t) override {
    if (p < arena_ || p >= arena_ + sizeof arena_) delete[] p;
  }

 private:
  alignas(16) uint8_t arena_[8192];
  size_t used_ = 0;
};

// A few elements on the stack, more on the heap: the offsets of a table's children, which must
// all exist before the vector that holds them is started.
template <class T, size_t N = 16>
class SmallArray {
 public:
  explicit SmallArray(size_t n) {
    if (n > N) {
      heap_ = std::make_unique<T[]>(n);
      data_ = heap_.get();
    }
  }
  T& operator[](size_t i) { return data_[i]; }
  const T* data() const { return data_; }

 private:
  T inline_[N];
  std::unique_ptr<T[]> heap_;
  T* data_ = inline_;
};

// The writer takes a schema in either form (ArrowSchema, internal::ArrowSchemaView): the templates
// below read only the members the two share.
template <class KeyValues>
flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>> BuildMetadata(
    flatbuffers::FlatBufferBuilder& fbb, const KeyValues& metadata) {
  SmallArray<flatbuffers::Offset<fb::KeyValue>> kvs(metadata.size());
  for (size_t i = 0; i < metadata.size(); ++i) {
    // Both strings are always written: readers require them even when empty.
    auto k = fbb.CreateString(metadata[i].first.data(), metadata[i].first.size());
    auto v = fbb.CreateString(metadata[i].second.data(), metadata[i].second.size());
    kvs[i] = fb::CreateKeyValue(fbb, k, v);
  }
  return fbb.CreateVector(kvs.data(), metadata.size());
}

std::pair<fb::Type, flatbuffers::Offset<void>> BuildType(flatbuffers::FlatBufferBuilder& fbb, const ArrowType& t) {
  // Every type gets its table, empty ones too: readers require Field.type to be set.
  switch (t.id) {
    case ArrowTypeId::kNull:
      return {fb::Type_Null, fb::CreateNull(fbb).Union()};
    case ArrowTypeId::kInt:
      return {fb::Type_Int, fb::CreateInt(fbb, t.bit_width, t.is_signed).Union()};
    case ArrowTypeId::kFloatingPoint:
      return {fb::Type_FloatingPoint,
              fb::CreateFloatingPoint(fbb, t.bit_width == 32 ? fb::Precision_SINGLE : fb::Precision_DOUBLE).Union()};
    case ArrowTypeId::kUtf8:
      return {fb::Type_Utf8, fb::CreateUtf8(fbb).Union()};
    case ArrowTypeId::kBinary:
      return {fb::Type_Binary, fb::CreateBinary(fbb).Union()};
    case ArrowTypeId::kBool:
      return {fb::Type_Bool, fb::CreateBool(fbb).Union()};
    case ArrowTypeId::kTimestamp: {
      flatbuffers::Offset<flatbuffers::String> tz;
      if (!t.timezone.empty()) tz = fbb.CreateString(t.timezone);
      return {fb::Type_Timestamp, fb::CreateTimestamp(fbb, static_cast<fb::TimeUnit>(t.unit), tz).Union()};
    }
  }
  return {fb::Type_NONE, 0};
}

template <class Schema>
flatbuffers::Offset<fb::Schema> BuildSchema(flatbuffers::FlatBufferBuilder& fbb, const Schema& schema) {
  SmallArray<flatbuffers::Offset<fb::Field>> fields(schema.fields.size());
  // One empty child list serves every field (flatbuffers may share any object).
  auto children = fbb.CreateVector(static_cast<const flatbuffers::Offset<fb::Field>*>(nullptr), 0);
  for (size_t i = 0; i < schema.fields.size(); ++i) {
    const auto& f = schema.fields[i];
    auto name = fbb.CreateString(f.name.data(), f.name.size());
    auto [type_type, type] = BuildType(fbb, f.type);
    auto metadata = BuildMetadata(fbb, f.metadata);
    fb::FieldBuilder b(fbb);
    b.add_name(name);
    b.add_nullable(f.nullable);
    b.add_type_type(type_type);
    b.add_type(type);
    b.add_children(children);
    b.add_custom_metadata(metadata);
    fields[i] = b.Finish();
  }
  auto field_vec = fbb.CreateVector(fields.data(), schema.fields.size());
  auto metadata = BuildMetadata(fbb, schema.metadata);
  return fb::CreateSchema(fbb, fb::Endianness_Little, field_vec, metadata);
}

template <class Schema>
size_t MetadataBytes(const Schema& schema) {
  size_t n = 0;
  auto add = [&](const auto& m) {
    for (const auto& [k, v] : m) n += k.size() + v.size() + 32;
  };
  add(schema.metadata);
  for (const auto& f : schema.fields) {
    n += f.name.size() + f.type.timezone.size() + 64;
    add(f.metadata);
  }
  return n;
}

// Calls add(size) for each body buffer of the record batch, in file order.
template <class Schema, class Add>
void ForEachBuffer(const Schema& schema, std::span<const internal::ArrowColumnPlan> columns, Add add) {
  for (size_t i = 0; i < columns.size(); ++i) {
    const ArrowType& t = schema.fields[i].type;
    if (t.id == ArrowTypeId::kNull) continue;  // no buffers in V5
    add(columns[i].validity_size);
    if (t.HasOffsets()) add(columns[i].offsets_size);
    add(columns[i].values_size);
  }
}

// Builds the record batch message; gives the body length.
template <class Schema>
base::Result<int64_t> BuildBatch(flatbuffers::FlatBufferBuilder& fbb, const Schema& schema, int64_t num_rows,
                                 std::span<const internal::ArrowColumnPlan> columns) {
  size_t count = 0;
  uint64_t length = 0;
  bool too_big = false;
  ForEachBuffer(schema, columns, [&](size_t size) {
    ++count;
    if (size > (uint64_t{1} << 62) - length) too_big = true;
    length += Pad8(size);
  });
  if (too_big) return base::New("arrow: record batch body exceeds the addressable size");
  // The struct vectors are written in place; each pointer is used before the next allocation.
  fb::FieldNode* node;
  auto nodes = fbb.CreateUninitializedVectorOfStructs(columns.size(), &node);
  for (const internal::ArrowColumnPlan& c : columns) *node++ = fb::FieldNode(c.length, c.null_count);
  fb::Buffer* buffer;
  auto buffers = fbb.CreateUninitializedVectorOfStructs(count, &buffer);
  uint64_t offset = 0;
  ForEachBuffer(schema, columns, [&](size_t size) {
    *buffer++ = fb::Buffer(static_cast<int64_t>(offset), static_cast<int64_t>(size));
    offset += Pad8(size);
  });
  auto rb = fb::CreateRecordBatch(fbb, num_rows, nodes, buffers);
  fbb.Finish(fb::CreateMessage(fbb, fb::MetadataVersion_V5, fb::MessageHeader_RecordBatch, rb.Union(),
                               static_cast<int64_t>(length)));
  return static_cast<int64_t>(length);
}

// Frames one finished Message flatbuffer as an encapsulated message (without its body).
void WriteMessageMetadata(uint8_t* dst, flatbuffers::FlatBufferBuilder& fbb) {
  const size_t size = fbb.GetSize();
  const uint32_t marker = 0xffffffffu;
  const int32_t length = static_cast<int32_t>(Pad8(8 + size) - 8);
  std::memcpy(dst, &marker, 4);
  std::memcpy(dst + 4, &length, 4);
  std::memcpy(dst + 8, fbb.GetBufferPointer(), size);
}

}  // namespace

namespace internal {

void AllocateOutput(std::string& out, size_t size) {
  out.clear();
  out.reserve(size);
  if (size >= kHugePageOutputBytes) {
    // The pages are not touched yet: advise before resize() faults them in, so that a few huge
    // pages replace thousands of small faults. Only whole pages inside the block are advised.
    const uintptr_t page = 4096;
    uintptr_t begin = (reinterpret_cast<uintptr_t>(out.data()) + page - 1) & ~(page - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(out.data()) + size) & ~(page - 1);
    if (end > begin) {
      // Advice only; a refusal (THP disabled) changes nothing but speed.
      (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
  }
  out.resize(size);
}

}  // namespace internal

namespace {

template <class Schema>
base::Error WriteFile(const Schema& schema, int64_t num_rows, std::span<const internal::ArrowColumnPlan> columns,
                      std::string& out) {
  if (MetadataBytes(schema) > kMaxMetadataBytes) {
    return base::New("arrow: schema metadata exceeds 1073741824 bytes");
  }
  ArenaAllocator arena;
  // Sharing identical vtables saves about 40 bytes per field twice over, but its search is a
  // good part of the fixed cost of a small file; narrow schemas skip it.
  const bool dedup = schema.fields.size() > kDedupFields;
  // The schema message.
  flatbuffers::FlatBufferBuilder schema_fbb(1024, &arena);
  schema_fbb.DedupVtables(dedup);
  flatbuffers::Offset<fb::Schema> schema_table;
  size_t schema_tree = 0;
  {
    schema_table = BuildSchema(schema_fbb, schema);
    // Everything written so far is the schema table and what it refers to.
    schema_tree = schema_fbb.GetSize();
    schema_fbb.Finish(
        fb::CreateMessage(schema_fbb, fb::MetadataVersion_V5, fb::MessageHeader_Schema, schema_table.Union(), 0));
  }
  const size_t schema_msg = Pad8(8 + schema_fbb.GetSize());

  // The record batch message, when there are rows.
  const bool has_batch = num_rows > 0;
  flatbuffers::FlatBufferBuilder batch_fbb(has_batch ? 512 : 8, &arena);
  int64_t body_length = 0;
  size_t batch_msg = 0;
  if (has_batch) {
    ORVANE_ASSIGN_OR_RETURN(body_length, BuildBatch(batch_fbb, schema, num_rows, columns));
    batch_msg = Pad8(8 + batch_fbb.GetSize());
  }

  // The footer.
  const size_t batch_offset = sizeof kMagic + schema_msg;
  flatbuffers::FlatBufferBuilder footer_fbb(std::max<size_t>(1024, schema_tree + 256), &arena);
  footer_fbb.DedupVtables(dedup);
  {
    // The footer holds the same schema table. A flatbuffer is built from its end and refers to
    // its parts by relative offsets, so the schema's bytes, which sit at the end of the schema
    // message's buffer, are placed at the end of the empty footer buffer unchanged: the very bytes
    // that building the schema there again would give, for the price of a copy. With shared
    // vtables the footer's own table might have shared one of the schema's, so wide schemas are
    // built again to keep their bytes as they were.
    flatbuffers::Offset<fb::Schema> s;
    if (dedup) {
      s = BuildSchema(footer_fbb, schema);
    } else {
      footer_fbb.PushBytes(schema_fbb.GetBufferPointer() + schema_fbb.GetSize() - schema_tree, schema_tree);
      // Strings and offset vectors, the schema's widest elements.
      footer_fbb.TrackMinAlign(sizeof(flatbuffers::uoffset_t));
      s = schema_table;
    }
    const fb::Block block(static_cast<int64_t>(batch_offset), static_cast<int32_t>(batch_msg), body_length);
    auto dictionaries = footer_fbb.CreateVectorOfStructs(&block, 0);
    auto batches = footer_fbb.CreateVectorOfStructs(&block, has_batch ? 1 : 0);
    footer_fbb.Finish(fb::CreateFooter(footer_fbb, fb::MetadataVersion_V5, s, dictionaries, batches));
  }
  const size_t footer_size = footer_fbb.GetSize();

  const size_t total =
      batch_offset + batch_msg + static_cast<size_t>(body_length) + sizeof kEndOfStream + footer_size + 4 + 6;
  internal::AllocateOutput(out, total);
  uint8_t* p = reinterpret_cast<uint8_t*>(out.data());
  std::memcpy(p, kMagic, sizeof kMagic);
  WriteMessageMetadata(p + sizeof kMagic, schema_fbb);
  size_t pos = batch_offset;
  if (has_batch) {
    WriteMessageMetadata(p + pos, batch_fbb);
    uint8_t* base = p + pos + batch_msg;
    size_t at = 0;
    auto next = [&](size_t size) {
      uint8_t* buffer = base + at;
      at += Pad8(size);
      return buffer;
    };
    for (size_t i = 0; i < columns.size(); ++i) {
      if (schema.fields[i].type.id == ArrowTypeId::kNull) continue;
      const internal::ArrowColumnPlan& c = columns[i];
      uint8_t* validity = next(c.validity_size);
      uint8_t* offsets = schema.fields[i].type.HasOffsets() ? next(c.offsets_size) : nullptr;
      uint8_t* values = next(c.values_size);
      if (c.fill) {
        c.fill(c, c.validity_size ? validity : nullptr, c.offsets_size ? offsets : nullptr, values);
      }
    }
    pos += batch_msg + static_cast<size_t>(body_length);
  }
  std::memcpy(p + pos, kEndOfStream, sizeof kEndOfStream);
  pos += sizeof kEndOfStream;
  std::memcpy(p + pos, footer_fbb.GetBufferPointer(), footer_size);
  pos += footer_size;
  const int32_t footer_len = static_cast<int32_t>(footer_size);
  std::memcpy(p + pos, &footer_len, 4);
  std::memcpy(p + pos + 4, kMagic, 6);
  return nullptr;
}

}  // namespace

namespace internal {

base::Result<std::string> WriteArrowFile(const ArrowSchema& schema, int64_t num_rows,
                                         std::span<const ArrowColumnPlan> columns) {
  std::string out;
  ORVANE_RETURN_IF_ERROR(WriteFile(schema, num_rows, columns, out));
  return out;
}

base::Result<std::string> WriteArrowFile(const ArrowSchemaView& schema, int64_t num_rows,
                                         std::span<const ArrowColumnPlan> columns) {
  std::string out;
  ORVANE_RETURN_IF_ERROR(WriteFile(schema, num_rows, columns, out));
  return out;
}

base::Error WriteArrowFileInto(const ArrowSchemaView& schema, int64_t num_rows,
                               std::span<const ArrowColumnPlan> columns, std::string& out) {
  return WriteFile(schema, num_rows, columns, out);
}

}  // namespace internal

namespace {

// Copies a bitmap of `n` bits, clearing the bits past the last row, which must be zero in the
// file whatever the source holds.
void CopyBits(uint8_t* dst, const ArrowBuffer& src, int64_t n) {
  const size_t bytes = BitmapBytes(n);
  std::memcpy(dst, src.data(), bytes);
  if (n % 8 != 0) dst[bytes - 1] &= static_cast<uint8_t>((1u << (n % 8)) - 1);
}

// Copies a table column's buffers (the plan's source is the ArrowColumn).
void CopyColumn(const internal::ArrowColumnPlan& plan, uint8_t* validity, uint8_t* offsets, uint8_t* values) {
  const ArrowColumn& c = *static_cast<const ArrowColumn*>(plan.source);
  if (validity) CopyBits(validity, c.validity, c.length);
  if (offsets) std::memcpy(offsets, c.offsets.data(), plan.offsets_size);
  if (plan.values_size > 0) std::memcpy(values, c.values.data(), plan.values_size);
}

void CopyBoolColumn(const internal::ArrowColumnPlan& plan, uint8_t* validity, uint8_t*, uint8_t* values) {
  const ArrowColumn& c = *static_cast<const ArrowColumn*>(plan.source);
  if (validity) CopyBits(validity, c.validity, c.length);
  if (plan.values_size > 0) CopyBits(values, c.values, c.length);
}

}  // namespace

base::Result<std::string> WriteArrowFile(const ArrowTable& table) {
  ORVANE_RETURN_IF_ERROR(table.Validate());
  std::vector<internal::ArrowColumnPlan> plans(table.columns.size());
  for (size_t i = 0; i < plans.size(); ++i) {
    const ArrowColumn& c = table.columns[i];
    const ArrowType& t = table.schema.fields[i].type;
    internal::ArrowColumnPlan& p = plans[i];
    p.length = c.length;
    p.null_count = c.null_count;
    if (t.id == ArrowTypeId::kNull) continue;
    p.validity_size = c.null_count > 0 ? BitmapBytes(c.length) : 0;
    if (t.HasOffsets()) {
      if (c.length >= std::numeric_limits<int32_t>::max()) {
        return base::New("arrow: column exceeds 2147483646 rows");
      }
      p.offsets_size = static_cast<size_t>(c.length + 1) * 4;
      int32_t end;
      std::memcpy(&end, c.offsets.data() + c.length * 4, 4);
      p.values_size = static_cast<size_t>(end);
    } else if (t.id == ArrowTypeId::kBool) {
      p.values_size = BitmapBytes(c.length);
    } else {
      p.values_size = static_cast<size_t>(c.length) * t.ValueWidth();
    }
    p.source = &c;
    p.fill = t.id == ArrowTypeId::kBool ? CopyBoolColumn : CopyColumn;
  }
  return internal::WriteArrowFile(table.schema, table.num_rows, plans);
}

}  // namespace orvane::data
