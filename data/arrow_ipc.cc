#include "data/arrow_ipc.h"

#include <sys/mman.h>

#include <cstring>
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

constexpr size_t Pad8(size_t n) { return (n + 7) & ~size_t{7}; }

flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>> BuildMetadata(
    flatbuffers::FlatBufferBuilder& fbb, const ArrowMetadata& metadata) {
  std::vector<flatbuffers::Offset<fb::KeyValue>> kvs;
  kvs.reserve(metadata.size());
  for (const auto& [key, value] : metadata) {
    // Both strings are always written: readers require them even when empty.
    auto k = fbb.CreateString(key);
    auto v = fbb.CreateString(value);
    kvs.push_back(fb::CreateKeyValue(fbb, k, v));
  }
  return fbb.CreateVector(kvs);
}

std::pair<fb::Type, flatbuffers::Offset<void>> BuildType(flatbuffers::FlatBufferBuilder& fbb,
                                                         const ArrowType& t) {
  // Every type gets its table, empty ones too: readers require Field.type to be set.
  switch (t.id) {
    case ArrowTypeId::kNull:
      return {fb::Type_Null, fb::CreateNull(fbb).Union()};
    case ArrowTypeId::kInt:
      return {fb::Type_Int, fb::CreateInt(fbb, t.bit_width, t.is_signed).Union()};
    case ArrowTypeId::kFloatingPoint:
      return {fb::Type_FloatingPoint,
              fb::CreateFloatingPoint(fbb, t.bit_width == 32 ? fb::Precision_SINGLE
                                                             : fb::Precision_DOUBLE)
                  .Union()};
    case ArrowTypeId::kUtf8:
      return {fb::Type_Utf8, fb::CreateUtf8(fbb).Union()};
    case ArrowTypeId::kBinary:
      return {fb::Type_Binary, fb::CreateBinary(fbb).Union()};
    case ArrowTypeId::kBool:
      return {fb::Type_Bool, fb::CreateBool(fbb).Union()};
    case ArrowTypeId::kTimestamp: {
      flatbuffers::Offset<flatbuffers::String> tz;
      if (!t.timezone.empty()) tz = fbb.CreateString(t.timezone);
      return {fb::Type_Timestamp,
              fb::CreateTimestamp(fbb, static_cast<fb::TimeUnit>(t.unit), tz).Union()};
    }
  }
  return {fb::Type_NONE, 0};
}

flatbuffers::Offset<fb::Schema> BuildSchema(flatbuffers::FlatBufferBuilder& fbb,
                                            const ArrowSchema& schema) {
  std::vector<flatbuffers::Offset<fb::Field>> fields;
  fields.reserve(schema.fields.size());
  for (const ArrowField& f : schema.fields) {
    auto name = fbb.CreateString(f.name);
    auto [type_type, type] = BuildType(fbb, f.type);
    auto children = fbb.CreateVector(std::vector<flatbuffers::Offset<fb::Field>>{});
    auto metadata = BuildMetadata(fbb, f.metadata);
    fb::FieldBuilder b(fbb);
    b.add_name(name);
    b.add_nullable(f.nullable);
    b.add_type_type(type_type);
    b.add_type(type);
    b.add_children(children);
    b.add_custom_metadata(metadata);
    fields.push_back(b.Finish());
  }
  auto field_vec = fbb.CreateVector(fields);
  auto metadata = BuildMetadata(fbb, schema.metadata);
  return fb::CreateSchema(fbb, fb::Endianness_Little, field_vec, metadata);
}

size_t MetadataBytes(const ArrowSchema& schema) {
  size_t n = 0;
  auto add = [&](const ArrowMetadata& m) {
    for (const auto& [k, v] : m) n += k.size() + v.size() + 32;
  };
  add(schema.metadata);
  for (const ArrowField& f : schema.fields) {
    n += f.name.size() + f.type.timezone.size() + 64;
    add(f.metadata);
  }
  return n;
}

// The body layout of the record batch: the buffer list and its total padded length.
struct BodyLayout {
  std::vector<fb::FieldNode> nodes;
  std::vector<fb::Buffer> buffers;
  int64_t length = 0;
};

base::Result<BodyLayout> LayOutBody(const ArrowSchema& schema,
                                    std::span<const internal::ArrowColumnPlan> columns) {
  BodyLayout body;
  body.nodes.reserve(columns.size());
  body.buffers.reserve(columns.size() * 3);
  uint64_t offset = 0;
  auto add = [&](size_t size) {
    body.buffers.emplace_back(static_cast<int64_t>(offset), static_cast<int64_t>(size));
    offset += Pad8(size);
  };
  for (size_t i = 0; i < columns.size(); ++i) {
    const internal::ArrowColumnPlan& c = columns[i];
    body.nodes.emplace_back(c.length, c.null_count);
    if (schema.fields[i].type.id == ArrowTypeId::kNull) continue;  // no buffers in V5
    add(c.validity_size);
    if (schema.fields[i].type.HasOffsets()) add(c.offsets_size);
    add(c.values_size);
    if (offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 2)) {
      return base::New("arrow: record batch body exceeds the addressable size");
    }
  }
  body.length = static_cast<int64_t>(offset);
  return body;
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

base::Result<std::string> WriteArrowFile(const ArrowSchema& schema, int64_t num_rows,
                                         std::span<const ArrowColumnPlan> columns) {
  if (MetadataBytes(schema) > kMaxMetadataBytes) {
    return base::New("arrow: schema metadata exceeds 1073741824 bytes");
  }
  // The schema message.
  flatbuffers::FlatBufferBuilder schema_fbb(1024);
  {
    auto s = BuildSchema(schema_fbb, schema);
    schema_fbb.Finish(fb::CreateMessage(schema_fbb, fb::MetadataVersion_V5,
                                        fb::MessageHeader_Schema, s.Union(), 0));
  }
  const size_t schema_msg = Pad8(8 + schema_fbb.GetSize());

  // The record batch message, when there are rows.
  const bool has_batch = num_rows > 0;
  flatbuffers::FlatBufferBuilder batch_fbb(has_batch ? 512 : 1);
  BodyLayout body;
  size_t batch_msg = 0;
  if (has_batch) {
    ORVANE_ASSIGN_OR_RETURN(body, LayOutBody(schema, columns));
    auto nodes = batch_fbb.CreateVectorOfStructs(body.nodes);
    auto buffers = batch_fbb.CreateVectorOfStructs(body.buffers);
    auto rb = fb::CreateRecordBatch(batch_fbb, num_rows, nodes, buffers);
    batch_fbb.Finish(fb::CreateMessage(batch_fbb, fb::MetadataVersion_V5,
                                       fb::MessageHeader_RecordBatch, rb.Union(), body.length));
    batch_msg = Pad8(8 + batch_fbb.GetSize());
  }

  // The footer.
  const size_t batch_offset = sizeof kMagic + schema_msg;
  flatbuffers::FlatBufferBuilder footer_fbb(1024);
  {
    auto s = BuildSchema(footer_fbb, schema);
    std::vector<fb::Block> blocks;
    if (has_batch) {
      blocks.emplace_back(static_cast<int64_t>(batch_offset), static_cast<int32_t>(batch_msg),
                          body.length);
    }
    auto dictionaries = footer_fbb.CreateVectorOfStructs(std::vector<fb::Block>{});
    auto batches = footer_fbb.CreateVectorOfStructs(blocks);
    footer_fbb.Finish(
        fb::CreateFooter(footer_fbb, fb::MetadataVersion_V5, s, dictionaries, batches));
  }
  const size_t footer_size = footer_fbb.GetSize();

  const size_t total = batch_offset + batch_msg + static_cast<size_t>(body.length) +
                       sizeof kEndOfStream + footer_size + 4 + 6;
  std::string out;
  AllocateOutput(out, total);
  uint8_t* p = reinterpret_cast<uint8_t*>(out.data());
  std::memcpy(p, kMagic, sizeof kMagic);
  WriteMessageMetadata(p + sizeof kMagic, schema_fbb);
  size_t pos = batch_offset;
  if (has_batch) {
    WriteMessageMetadata(p + pos, batch_fbb);
    uint8_t* base = p + pos + batch_msg;
    size_t b = 0;
    for (size_t i = 0; i < columns.size(); ++i) {
      if (schema.fields[i].type.id == ArrowTypeId::kNull) continue;
      const ArrowColumnPlan& c = columns[i];
      uint8_t* validity = base + body.buffers[b++].offset();
      uint8_t* offsets = nullptr;
      if (schema.fields[i].type.HasOffsets()) offsets = base + body.buffers[b++].offset();
      uint8_t* values = base + body.buffers[b++].offset();
      if (c.fill) {
        c.fill(c, c.validity_size ? validity : nullptr, c.offsets_size ? offsets : nullptr, values);
      }
    }
    pos += batch_msg + static_cast<size_t>(body.length);
  }
  std::memcpy(p + pos, kEndOfStream, sizeof kEndOfStream);
  pos += sizeof kEndOfStream;
  std::memcpy(p + pos, footer_fbb.GetBufferPointer(), footer_size);
  pos += footer_size;
  const int32_t footer_len = static_cast<int32_t>(footer_size);
  std::memcpy(p + pos, &footer_len, 4);
  std::memcpy(p + pos + 4, kMagic, 6);
  return out;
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
void CopyColumn(const internal::ArrowColumnPlan& plan, uint8_t* validity, uint8_t* offsets,
                uint8_t* values) {
  const ArrowColumn& c = *static_cast<const ArrowColumn*>(plan.source);
  if (validity) CopyBits(validity, c.validity, c.length);
  if (offsets) std::memcpy(offsets, c.offsets.data(), plan.offsets_size);
  if (plan.values_size > 0) std::memcpy(values, c.values.data(), plan.values_size);
}

void CopyBoolColumn(const internal::ArrowColumnPlan& plan, uint8_t* validity, uint8_t*,
                    uint8_t* values) {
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
