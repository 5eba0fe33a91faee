#include "data/arrow_reader.h"

#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "data/fbs/file_generated.h"
#include "data/fbs/message_generated.h"
#include "data/field.h"
#include "data/field_config.h"
#include "data/frame_meta.h"
#include "data/labels.h"
#include "data/vector.h"

namespace orvane::data {

namespace fb = arrowfb;

namespace {

// Six characters with no terminating zero, so it is compared with memcmp over exactly 6 bytes and
// never used as a C string.
constexpr char kMagic[6] = {'A', 'R', 'R', 'O', 'W', '1'};
// Leading magic with its padding, then the footer length and the trailing magic.
constexpr size_t kMinFileSize = 8 + 4 + 6;
// Flatbuffers address at most 2 GiB; metadata blocks beyond this are refused before verifying.
constexpr size_t kMaxMetadataBytes = size_t{1} << 30;

// The arguments reach a printf-style formatter by value, so strings are passed as c_str(). A
// temporary std::string built in the call lives until the end of the full expression, which is
// long enough for the text to be formatted.
base::Error Fail(const char* format, auto... args) {
  std::string text = "arrow: ";
  base::StrAppendFormat(text, format, args...);
  return base::New(std::move(text));
}
// Overload resolution prefers this non-template for a lone argument, so a fixed text is taken as
// it is and a percent sign in it is not read as a format directive.
base::Error Fail(const char* text) { return base::New(std::string("arrow: ") + text); }

// Reads a T at any address. A cast and dereference would need p to be aligned for T, which bytes
// of the file need not be. The caller must have checked that sizeof(T) bytes are there.
template <class T>
T Load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// A flatbuffer taken from the file, copied to 8-aligned memory when the file's bytes are not, so
// that the generated accessors read their scalars in place without misaligned loads.
class MetadataBlock {
 public:
  // data_ ends up pointing either at the caller's bytes or into copy_, so the caller's bytes must
  // outlive the block in the first case. A member-wise copy of a block would still point into the
  // storage of the first one; the blocks here stay local variables where they were built.
  MetadataBlock(const uint8_t* data, size_t size) : size_(size) {
    if (reinterpret_cast<uintptr_t>(data) % 8 == 0) {
      data_ = data;
    } else {
      // Rounds up to whole 8-byte words, whose storage is suitably aligned: 20 bytes take (20 + 7)
      // / 8 = 3 words. size_ stays at 20, so the verifier does not see the 4 spare bytes.
      copy_.resize((size + 7) / 8);
      std::memcpy(copy_.data(), data, size);
      data_ = reinterpret_cast<const uint8_t*>(copy_.data());
    }
  }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

  // Gives the root table, or null when the bytes do not form a valid Root. The pointer leads into
  // data_, so it must not be used after the block is gone.
  template <class Root>
  const Root* Verify() const {
    flatbuffers::Verifier::Options opts;
    // Tables nested deeper than 16 levels fail verification, which also bounds the verifier's
    // recursion on a field whose children have children in turn.
    opts.max_depth = 16;
    flatbuffers::Verifier v(data_, size_, opts);
    // The null argument means that no file identifier is demanded of the buffer.
    if (!v.VerifyBuffer<Root>(nullptr)) return nullptr;
    return flatbuffers::GetRoot<Root>(data_);
  }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_;
  std::vector<uint64_t> copy_;
};

// Element i of a vector of structs, copied out: the verifier checks the vector's own alignment
// but not that of its 8-byte elements, so a hostile file may place them anywhere.
template <class S>
S StructAt(const flatbuffers::Vector<const S*>& v, uint32_t i) {
  S s;
  std::memcpy(static_cast<void*>(&s), v.Data() + static_cast<size_t>(i) * sizeof(S), sizeof(S));
  return s;
}

// An absent optional string becomes an empty view, so callers need no null check, and an absent
// name cannot be told from an empty one. The view borrows from the flatbuffer.
std::string_view View(const flatbuffers::String* s) {
  return s ? std::string_view(s->data(), s->size()) : std::string_view();
}

// Copies the pairs in file order and keeps duplicate keys; FindMetadata later settles which of
// them counts. An absent list gives empty metadata.
ArrowMetadata ReadMetadata(const flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>* kvs) {
  ArrowMetadata out;
  if (!kvs) return out;
  out.reserve(kvs->size());
  for (const fb::KeyValue* kv : *kvs) {
    out.emplace_back(std::string(View(kv->key())), std::string(View(kv->value())));
  }
  return out;
}

// Maps the type tag and its table to an ArrowType. A break from the switch means that the tag
// names a type but the table with its details is absent, which is reported at the end as a field
// without a type.
base::Result<ArrowType> ReadType(const fb::Field& f) {
  switch (f.type_type()) {
    case fb::Type_Null:
      return ArrowType{};
    case fb::Type_Int: {
      const fb::Int* t = f.type_as_Int();
      if (!t) break;
      ArrowType type = ArrowType::Int(t->bitWidth(), t->is_signed());
      if (t->bitWidth() != 8 && t->bitWidth() != 16 && t->bitWidth() != 32 && t->bitWidth() != 64) {
        return Fail("unsupported integer width %d", t->bitWidth());
      }
      return type;
    }
    case fb::Type_FloatingPoint: {
      const fb::FloatingPoint* t = f.type_as_FloatingPoint();
      if (!t) break;
      if (t->precision() == fb::Precision_SINGLE) return ArrowType::Float(32);
      if (t->precision() == fb::Precision_DOUBLE) return ArrowType::Float(64);
      return Fail("unsupported floating-point precision %d", static_cast<int>(t->precision()));
    }
    case fb::Type_Utf8:
      return ArrowType::Utf8();
    case fb::Type_Binary:
      return ArrowType::Binary();
    case fb::Type_Bool:
      return ArrowType::Bool();
    case fb::Type_Timestamp: {
      const fb::Timestamp* t = f.type_as_Timestamp();
      if (!t) break;
      // The unit later indexes the scale table in TimeColumn, so a value outside the four known
      // units has to stop here.
      if (t->unit() < fb::TimeUnit_SECOND || t->unit() > fb::TimeUnit_NANOSECOND) {
        return Fail("unsupported time unit %d", static_cast<int>(t->unit()));
      }
      return ArrowType::Timestamp(static_cast<ArrowTimeUnit>(t->unit()), std::string(View(t->timezone())));
    }
    default:
      return Fail("unsupported type (type id %d) of field \"%s\"", static_cast<int>(f.type_type()),
                  std::string(View(f.name())).c_str());
  }
  return Fail("field \"%s\" has no type", std::string(View(f.name())).c_str());
}

// Builds a schema that owns all its strings, because the flatbuffer they come from may sit in a
// temporary copy that ends with the read.
base::Result<ArrowSchema> ReadSchema(const fb::Schema* s) {
  if (!s) return Fail("footer has no schema");
  if (s->endianness() != fb::Endianness_Little) return Fail("big-endian files are not supported");
  if (!s->fields()) return Fail("schema has no field list");
  ArrowSchema schema;
  schema.fields.reserve(s->fields()->size());
  for (const fb::Field* f : *s->fields()) {
    // For a dictionary-encoded field the type describes the dictionary's values while the batches
    // hold indices, so reading its buffers by that type would misinterpret them.
    if (f->dictionary()) {
      return Fail("dictionary-encoded field \"%s\" is not supported", std::string(View(f->name())).c_str());
    }
    // An empty child list is accepted as equal to none, since only real children would add nodes
    // and buffers of their own to the batch.
    if (f->children() && f->children()->size() > 0) {
      return Fail("nested field \"%s\" is not supported", std::string(View(f->name())).c_str());
    }
    ArrowField field;
    field.name = std::string(View(f->name()));
    ORVANE_ASSIGN_OR_RETURN(field.type, ReadType(*f));
    field.nullable = f->nullable();
    field.metadata = ReadMetadata(f->custom_metadata());
    schema.fields.push_back(std::move(field));
  }
  schema.metadata = ReadMetadata(s->custom_metadata());
  return schema;
}

// One record batch's view of one column.
struct ColumnPart {
  int64_t length = 0;
  int64_t null_count = 0;
  const uint8_t* validity = nullptr;  // null when null_count is 0
  const uint8_t* offsets = nullptr;   // null for an empty offsets buffer (0 rows)
  const uint8_t* values = nullptr;
  size_t values_size = 0;
};

// Reads the record batch of `block` into one part per column, checking everything against the
// file and the schema.
// `*free_from` is where the previous block ended: blocks must come in file order without
// overlapping, so that no bytes are counted twice (a footer listing one batch many times would
// otherwise multiply what the join allocates).
base::Error ReadBatch(std::string_view file, size_t footer_start, const fb::Block& block, const ArrowSchema& schema,
                      std::vector<std::vector<ColumnPart>>& parts, int64_t& rows, size_t* free_from) {
  // Widened to 64 bits and kept signed, so that negative values from the file are still visible as
  // negative in the first check.
  const int64_t offset = block.offset();
  const int64_t meta_len = block.metaDataLength();
  const int64_t body_len = block.bodyLength();
  // The metadata needs at least 8 bytes for the continuation marker and the length in front of the
  // message. Once this check has passed, the three values are non-negative and can be cast to
  // unsigned without changing.
  if (offset < 8 || meta_len < 8 || body_len < 0 || offset % 8 != 0 || meta_len % 8 != 0 || body_len % 8 != 0) {
    return Fail("record batch block (offset %lld, metadata %lld, body %lld) is malformed",
                static_cast<long long>(offset), static_cast<long long>(meta_len), static_cast<long long>(body_len));
  }
  // Each part is checked on its own: their sum could wrap around.
  const uint64_t limit = footer_start;
  // The order of the terms matters: each subtraction is reached only after the previous term has
  // shown that it cannot go below zero. With a limit of 1000, offset 600 and metadata 200, the
  // body may have at most 200 bytes.
  if (static_cast<uint64_t>(offset) > limit ||
      static_cast<uint64_t>(meta_len) > limit - static_cast<uint64_t>(offset) ||
      static_cast<uint64_t>(body_len) > limit - static_cast<uint64_t>(offset) - static_cast<uint64_t>(meta_len)) {
    return Fail("record batch block runs past the footer");
  }
  if (static_cast<uint64_t>(offset) < *free_from) {
    return Fail("record batch blocks overlap or are out of order");
  }
  *free_from = static_cast<size_t>(offset + meta_len + body_len);
  // From here on p is used without checks up to meta_len + body_len bytes, which the block checks
  // above have shown to end before the footer.
  const uint8_t* p = reinterpret_cast<const uint8_t*>(file.data()) + offset;
  if (Load<uint32_t>(p) != 0xffffffffu) return Fail("record batch message has no continuation marker");
  const int32_t length = Load<int32_t>(p + 4);
  // The stored length leaves out the 8 bytes of marker and length, so a block with 208 bytes of
  // metadata must hold a message length of 200. The comparison is made in 64 bits because adding 8
  // to a large int32 could overflow.
  if (length < 0 || 8 + static_cast<int64_t>(length) != meta_len) {
    return Fail("record batch metadata length %d does not match its block (%lld)", length,
                static_cast<long long>(meta_len));
  }
  if (static_cast<size_t>(length) > kMaxMetadataBytes) return Fail("record batch metadata too large");
  // rb, nodes and buffers below all point into this block, so it has to stay in scope for the
  // whole function.
  MetadataBlock meta(p + 8, static_cast<size_t>(length));
  const fb::Message* msg = meta.Verify<fb::Message>();
  if (!msg) return Fail("record batch message is not a valid flatbuffer");
  if (msg->version() != fb::MetadataVersion_V5) {
    return Fail("unsupported metadata version %d (want V5)", static_cast<int>(msg->version()));
  }
  const fb::RecordBatch* rb = msg->header_as_RecordBatch();
  if (!rb) return Fail("block does not point at a record batch message");
  // The body length is stored twice, in the block and in the message. The bounds were checked with
  // the block's value, so the message has to agree with it.
  if (msg->bodyLength() != body_len) {
    return Fail("record batch body length %lld does not match its block (%lld)",
                static_cast<long long>(msg->bodyLength()), static_cast<long long>(body_len));
  }
  if (rb->compression()) return Fail("compressed record batches are not supported");
  if (rb->variadicBufferCounts() && rb->variadicBufferCounts()->size() > 0) {
    return Fail("variadic buffers are not supported");
  }
  const int64_t n = rb->length();
  if (n < 0) return Fail("record batch has a negative length");
  if (!rb->nodes() || !rb->buffers()) return Fail("record batch has no node or buffer list");
  // Nodes are taken by the field's index below, which is valid only if there is exactly one per
  // field.
  if (rb->nodes()->size() != schema.fields.size()) {
    return Fail("record batch has %u nodes for %zu fields", rb->nodes()->size(), schema.fields.size());
  }
  const uint8_t* body = p + meta_len;
  const auto* nodes = rb->nodes();
  const auto* buffers = rb->buffers();
  // Buffers are not tied to columns by any index; their order alone assigns them. A column takes
  // validity and values, one with offsets takes validity, offsets and values, and a null column
  // takes none. For an int32, a utf8 and a bool column that makes buffers 0-1, 2-4 and 5-6, so one
  // buffer too many or too few taken here shifts all later columns.
  uint32_t b = 0;
  // The bytes of the next buffer, checked against the body.
  auto next = [&](const uint8_t** data, size_t* size) -> base::Error {
    if (b >= buffers->size()) return Fail("record batch has too few buffers");
    const fb::Buffer buf = StructAt(*buffers, b++);
    // Both values are non-negative by the time they are added, so each is below 2^63 and their
    // unsigned sum cannot wrap.
    if (buf.offset() < 0 || buf.length() < 0 ||
        static_cast<uint64_t>(buf.offset()) + static_cast<uint64_t>(buf.length()) > static_cast<uint64_t>(body_len)) {
      return Fail("buffer %u (offset %lld, length %lld) lies outside the record batch body", b - 1,
                  static_cast<long long>(buf.offset()), static_cast<long long>(buf.length()));
    }
    *data = body + buf.offset();
    *size = static_cast<size_t>(buf.length());
    return nullptr;
  };
  for (size_t i = 0; i < schema.fields.size(); ++i) {
    const ArrowField& field = schema.fields[i];
    const fb::FieldNode node_copy = StructAt(*nodes, static_cast<uint32_t>(i));
    const fb::FieldNode* node = &node_copy;
    auto fail = [&](const char* what) {
      return Fail("column %zu (\"%s\", %s): %s", i, field.name.c_str(), field.type.ToString().c_str(), what);
    };
    // Every column has to cover the same n rows, because JoinColumn places the parts of each
    // column by these lengths and the table has a single row count.
    if (node->length() != n) return fail("length differs from the record batch's");
    if (node->null_count() < 0 || node->null_count() > n) return fail("null count out of range");
    ColumnPart part;
    part.length = n;
    part.null_count = node->null_count();
    // A null column stores nothing, so its part has just the counts and the buffer counter stays
    // where it is.
    if (field.type.id == ArrowTypeId::kNull) {
      if (part.null_count != n) return fail("null column with non-null rows");
      parts[i].push_back(part);
      continue;
    }
    const size_t rows_n = static_cast<size_t>(n);
    const uint8_t* data;
    size_t size;
    // The validity buffer is taken even when the column has no nulls, as its slot is there all the
    // same. Its content is then ignored and validity stays null.
    ORVANE_RETURN_IF_ERROR(next(&data, &size));
    if (part.null_count > 0) {
      if (size < BitmapBytes(n)) return fail("validity bitmap too short");
      part.validity = data;
    }
    if (field.type.HasOffsets()) {
      ORVANE_RETURN_IF_ERROR(next(&data, &size));
      // A writer may leave the offsets buffer empty when there are no rows. The null pointer
      // records that, and JoinColumn supplies the single zero offset that a column of 0 rows still
      // needs.
      if (size == 0 && n == 0) {
        part.offsets = nullptr;
      } else {
        // n rows need n + 1 offsets, so 5 rows need 24 bytes. Dividing the size, instead of
        // multiplying the row count by 4, keeps the comparison free of overflow.
        if (rows_n >= static_cast<size_t>(std::numeric_limits<int32_t>::max()) || size / 4 < rows_n + 1) {
          return fail("offsets buffer too short");
        }
        part.offsets = data;
      }
    }
    ORVANE_RETURN_IF_ERROR(next(&data, &size));
    part.values = data;
    part.values_size = size;
    if (field.type.HasOffsets()) {
      if (part.offsets) {
        // Starting at zero or above and never decreasing, the offsets all lie between the first
        // and the last, so comparing the last with the size of the data bounds every string. The
        // first may be above zero.
        int32_t prev = Load<int32_t>(part.offsets);
        if (prev < 0) return fail("negative offset");
        for (size_t j = 1; j <= rows_n; ++j) {
          int32_t cur = Load<int32_t>(part.offsets + j * 4);
          if (cur < prev) return fail("offsets decrease");
          prev = cur;
        }
        if (static_cast<size_t>(prev) > size) return fail("data buffer too short");
      }
    } else if (field.type.id == ArrowTypeId::kBool) {
      if (size < BitmapBytes(n)) return fail("values bitmap too short");
    } else if (size / field.type.ValueWidth() < rows_n) {
      return fail("values buffer too short");
    }
    parts[i].push_back(part);
  }
  // Leftover buffers mean that the batch was laid out for other columns than the schema's, so the
  // assignment of buffers made above cannot be relied on.
  if (b != buffers->size()) return Fail("record batch has more buffers than its fields use");
  // Tests the room that is left before adding, as overflow of a signed sum is undefined.
  if (rows > std::numeric_limits<int64_t>::max() - n) return Fail("too many rows");
  rows += n;
  return nullptr;
}

// Copies `n` bits from bit `from` of `src` to bit `to` of `dst` (dst zeroed beforehand).
void CopyBitsAt(uint8_t* dst, int64_t to, const uint8_t* src, int64_t n) {
  // When the target starts on a byte boundary the bits line up with the source's, which start at
  // bit 0, and whole bytes can be copied.
  if (to % 8 == 0) {
    std::memcpy(dst + to / 8, src, BitmapBytes(n));
    // Clears the source's bits beyond the last row. With to = 8 and n = 3 the last byte is dst[1]
    // and the mask is 0b111. The next part ORs its bits into that same byte from bit 11 on, and OR
    // could not remove a stray one.
    if (n % 8) dst[(to + n - 1) / 8] &= static_cast<uint8_t>((1u << (n % 8)) - 1);
    return;
  }
  for (int64_t j = 0; j < n; ++j) {
    if (BitIsSet(src, j)) dst[(to + j) >> 3] |= static_cast<uint8_t>(1u << ((to + j) & 7));
  }
}

// Joins the pieces of one column into the table's single chunk: borrowed when there is one part
// in the column's final form, copied otherwise.
base::Result<ArrowColumn> JoinColumn(const ArrowType& type, const std::vector<ColumnPart>& parts, int64_t rows) {
  // Without any batch, parts is empty and rows is 0. The column then takes the copying path, which
  // still gives a variable-width column its one zero offset.
  ArrowColumn col;
  col.length = rows;
  for (const ColumnPart& p : parts) col.null_count += p.null_count;
  if (type.id == ArrowTypeId::kNull) return col;
  const size_t n = static_cast<size_t>(rows);

  // Offsets in the table's column start at 0, so a single part that starts higher, for example {3,
  // 5, 9}, is copied and rebased to {0, 2, 6}. A part without an offsets buffer has nothing to
  // borrow and is copied too.
  if (parts.size() == 1 && (!type.HasOffsets() || (parts[0].offsets && Load<int32_t>(parts[0].offsets) == 0))) {
    const ColumnPart& p = parts[0];
    if (p.validity) col.validity = ArrowBuffer::Borrow(p.validity, BitmapBytes(rows));
    if (type.HasOffsets()) {
      col.offsets = ArrowBuffer::Borrow(p.offsets, (n + 1) * 4);
      // As the first offset is 0, the last one equals the number of data bytes in use. Padding or
      // unused bytes at the end of the buffer stay outside the borrowed range.
      col.values = ArrowBuffer::Borrow(p.values, static_cast<size_t>(Load<int32_t>(p.offsets + n * 4)));
    } else if (type.id == ArrowTypeId::kBool) {
      col.values = ArrowBuffer::Borrow(p.values, BitmapBytes(rows));
    } else {
      col.values = ArrowBuffer::Borrow(p.values, n * type.ValueWidth());
    }
    return col;
  }

  // Without nulls the validity buffer stays empty, which ValidAt reads as every row being present.
  if (col.null_count > 0) {
    uint8_t* bits;
    col.validity = ArrowBuffer::Allocate(BitmapBytes(rows), &bits);
    std::memset(bits, 0, BitmapBytes(rows));
    int64_t at = 0;
    for (const ColumnPart& p : parts) {
      if (p.validity) {
        CopyBitsAt(bits, at, p.validity, p.length);
      } else {
        // A part without nulls carries no bitmap, but once another part has nulls the joined
        // column needs one, so these rows are marked present explicitly.
        for (int64_t j = 0; j < p.length; ++j) bits[(at + j) >> 3] |= static_cast<uint8_t>(1u << ((at + j) & 7));
      }
      at += p.length;
    }
  }
  if (type.HasOffsets()) {
    size_t data_size = 0;
    for (const ColumnPart& p : parts) {
      // Counts just the bytes that the part's rows span. Bytes before its first offset or after
      // its last are not carried over.
      if (p.offsets)
        data_size += static_cast<size_t>(Load<int32_t>(p.offsets + p.length * 4) - Load<int32_t>(p.offsets));
    }
    // Has to come before the loop below: it guarantees that base and the rebased offsets, all
    // int32, cannot overflow.
    if (data_size > static_cast<size_t>(std::numeric_limits<int32_t>::max()) ||
        n >= static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
      return Fail("joined column of %zu bytes exceeds what 32-bit offsets address", data_size);
    }
    uint8_t* offsets;
    uint8_t* data;
    col.offsets = ArrowBuffer::Allocate((n + 1) * 4, &offsets);
    col.values = ArrowBuffer::Allocate(data_size, &data);
    int32_t base = 0;
    size_t row = 0;
    // The leading zero is written once. After it each row writes only its end, which is also the
    // start of the next row, so the parts share one run of n + 1 offsets.
    std::memcpy(offsets, &base, 4);
    for (const ColumnPart& p : parts) {
      if (!p.offsets) continue;
      const int32_t first = Load<int32_t>(p.offsets);
      for (int64_t j = 1; j <= p.length; ++j) {
        // Moves the part's offsets to where its data lands. If the first part ended at 5 and this
        // one has offsets {3, 4}, the row ends at 5 + (4 - 3) = 6, and the byte is copied from
        // values + 3 to data + 5.
        int32_t v = base + (Load<int32_t>(p.offsets + j * 4) - first);
        std::memcpy(offsets + (++row) * 4, &v, 4);
      }
      const int32_t bytes = Load<int32_t>(p.offsets + p.length * 4) - first;
      if (bytes > 0) std::memcpy(data + base, p.values + first, static_cast<size_t>(bytes));
      base += bytes;
    }
    return col;
  }
  if (type.id == ArrowTypeId::kBool) {
    uint8_t* bits;
    col.values = ArrowBuffer::Allocate(BitmapBytes(rows), &bits);
    // CopyBitsAt sets bits but clears none when it starts in mid-byte, so the bitmap must begin as
    // zeros.
    if (rows > 0) std::memset(bits, 0, BitmapBytes(rows));
    int64_t at = 0;
    for (const ColumnPart& p : parts) {
      CopyBitsAt(bits, at, p.values, p.length);
      at += p.length;
    }
    return col;
  }
  const size_t width = type.ValueWidth();
  uint8_t* values;
  col.values = ArrowBuffer::Allocate(n * width, &values);
  size_t at = 0;
  for (const ColumnPart& p : parts) {
    const size_t bytes = static_cast<size_t>(p.length) * width;
    if (bytes > 0) std::memcpy(values + at, p.values, bytes);
    at += bytes;
  }
  return col;
}

}  // namespace

base::Result<ArrowTable> ReadArrowFile(std::string_view file) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(file.data());
  // This must be the first check: the reads of both magics and of the footer length below stay
  // inside the file because of it.
  if (file.size() < kMinFileSize) return Fail("file of %zu bytes is too short", file.size());
  if (std::memcmp(p, kMagic, 6) != 0) return Fail("file does not start with ARROW1");
  if (std::memcmp(p + file.size() - 6, kMagic, 6) != 0) return Fail("file does not end with ARROW1");
  const int32_t footer_len = Load<int32_t>(p + file.size() - 10);
  // With the length limited to the file size minus 18, the footer cannot start before byte 8. In a
  // file of 118 bytes a footer of 100 is the largest allowed and starts at 118 - 10 - 100 = 8.
  if (footer_len <= 0 || static_cast<size_t>(footer_len) > file.size() - kMinFileSize ||
      static_cast<size_t>(footer_len) > kMaxMetadataBytes) {
    return Fail("footer length %d out of range", footer_len);
  }
  const size_t footer_start = file.size() - 10 - static_cast<size_t>(footer_len);
  // Must live as long as footer is used, which here includes the loop over its blocks.
  MetadataBlock footer_block(p + footer_start, static_cast<size_t>(footer_len));
  const fb::Footer* footer = footer_block.Verify<fb::Footer>();
  if (!footer) return Fail("footer is not a valid flatbuffer");
  if (footer->version() != fb::MetadataVersion_V5) {
    return Fail("unsupported metadata version %d (want V5)", static_cast<int>(footer->version()));
  }
  if (footer->dictionaries() && footer->dictionaries()->size() > 0) {
    return Fail("dictionary batches are not supported");
  }
  ArrowTable table;
  ORVANE_ASSIGN_OR_RETURN(table.schema, ReadSchema(footer->schema()));

  std::vector<std::vector<ColumnPart>> parts(table.schema.fields.size());
  if (const auto* blocks = footer->recordBatches()) {
    // The first block may begin right after the 8 bytes of leading magic and padding; ReadBatch
    // moves this mark to the end of each block it accepts.
    size_t free_from = 8;
    for (uint32_t i = 0; i < blocks->size(); ++i) {
      ORVANE_RETURN_IF_ERROR(
          ReadBatch(file, footer_start, StructAt(*blocks, i), table.schema, parts, table.num_rows, &free_from));
    }
  }
  table.columns.reserve(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    // Joined after all batches have been read, because each column needs the final row count to
    // size its buffers.
    ORVANE_ASSIGN_OR_RETURN(ArrowColumn column, JoinColumn(table.schema.fields[i].type, parts[i], table.num_rows));
    table.columns.push_back(std::move(column));
  }
  // Catches what the batch checks leave open, such as a null count that disagrees with the bits of
  // the validity bitmap; ReadBatch only compares that count with the number of rows.
  ORVANE_RETURN_IF_ERROR(table.Validate());
  return table;
}

namespace {

// The first of several equal keys wins. A key that is absent and a key with an empty value both
// give an empty view, so callers that must tell them apart pass found. The view points into m.
std::string_view FindMetadata(const ArrowMetadata& m, std::string_view key, bool* found = nullptr) {
  for (const auto& [k, v] : m) {
    if (k == key) {
      if (found) *found = true;
      return v;
    }
  }
  if (found) *found = false;
  return {};
}

bool ValidAt(const ArrowColumn& c, size_t row) {
  return c.validity.empty() || BitIsSet(c.validity.data(), static_cast<int64_t>(row));
}

// Fills a column of plain T (or std::optional<T>, null where the validity bit is clear) with
// value_at(row) for every valid row. The one loop behind every column kind below.
template <class T, bool kNullable, class ValueAt>
std::unique_ptr<vector> ColumnOf(const ArrowColumn& c, ValueAt value_at) {
  using E = std::conditional_t<kNullable, std::optional<T>, T>;
  const size_t n = static_cast<size_t>(c.length);
  ColumnArray<E> values;
  values.Reserve(n);
  for (size_t row = 0; row < n; ++row) {
    if constexpr (kNullable) {
      if (!ValidAt(c, row)) {
        values.PushBack(std::nullopt);
        continue;
      }
    }
    values.PushBack(E(value_at(row)));
  }
  return std::make_unique<TypedVector<T, kNullable>>(std::move(values));
}

// A column of T from a fixed-width Arrow column holding S.
template <class T, bool kNullable, class S, class Convert>
std::unique_ptr<vector> FixedColumn(const ArrowColumn& c, Convert convert) {
  return ColumnOf<T, kNullable>(c, [&](size_t row) { return convert(Load<S>(c.values.data() + row * sizeof(S))); });
}

template <class T>
std::unique_ptr<vector> Fixed(const ArrowColumn& c, bool nullable) {
  auto same = [](T v) { return v; };
  return nullable ? FixedColumn<T, true, T>(c, same) : FixedColumn<T, false, T>(c, same);
}

// A column of T from a variable-width (32-bit offsets) Arrow column.
template <class T, bool kNullable, class Make>
std::unique_ptr<vector> BytesColumnOf(const ArrowColumn& c, Make make) {
  // The string is built from a start and a length, so zero bytes inside a value are kept. Offsets
  // are loaded by memcpy because a borrowed buffer may have any alignment.
  return ColumnOf<T, kNullable>(c, [&](size_t row) {
    const int32_t from = Load<int32_t>(c.offsets.data() + row * 4);
    const int32_t to = Load<int32_t>(c.offsets.data() + (row + 1) * 4);
    return make(std::string(reinterpret_cast<const char*>(c.values.data()) + from, static_cast<size_t>(to - from)));
  });
}

template <bool kNullable>
std::unique_ptr<vector> BoolColumn(const ArrowColumn& c) {
  return ColumnOf<bool, kNullable>(c, [&](size_t row) { return BitIsSet(c.values.data(), static_cast<int64_t>(row)); });
}

// Nanoseconds per unit, and the range of counts that fit int64 nanoseconds.
base::Result<std::unique_ptr<vector>> TimeColumn(const ArrowColumn& c, ArrowTimeUnit unit, bool nullable) {
  // Indexed by the unit's number, from seconds down to nanoseconds, so the order of the entries
  // must follow the enum.
  static constexpr int64_t kScale[] = {1000000000, 1000000, 1000, 1};
  const int64_t scale = kScale[static_cast<int>(unit)];
  const size_t n = static_cast<size_t>(c.length);
  // Every present count must fit int64 nanoseconds once scaled.
  for (size_t row = 0; row < n; ++row) {
    if (!ValidAt(c, row)) continue;
    const int64_t v = Load<int64_t>(c.values.data() + row * 8);
    // Compares with the limit divided by the scale instead of multiplying first, since the product
    // is what could overflow. For milliseconds the scale is 1000000 and the largest count is
    // 9223372036854.
    if (v > std::numeric_limits<int64_t>::max() / scale || v < std::numeric_limits<int64_t>::min() / scale) {
      return Fail("timestamp %lld at row %zu is outside the range of nanosecond instants", static_cast<long long>(v),
                  row);
    }
  }
  auto convert = [scale](int64_t v) {
    // Split into seconds and a non-negative nanosecond part here: the whole int64 range is
    // valid, and Time::Unix then has nothing to normalise.
    const int64_t ns = v * scale;
    int64_t sec = ns / 1000000000;
    int64_t nsec = ns % 1000000000;
    // Division truncates toward zero, so instants before 1970 leave a negative remainder. For -1
    // ns, sec is 0 and nsec is -1, which becomes sec -1 and nsec 999999999.
    if (nsec < 0) {
      nsec += 1000000000;
      --sec;
    }
    return base::Time::Unix(sec, nsec).UTC();
  };
  if (nullable) return FixedColumn<base::Time, true, int64_t>(c, convert);
  return FixedColumn<base::Time, false, int64_t>(c, convert);
}

base::Result<std::unique_ptr<vector>> ColumnVector(const ArrowField& f, const ArrowColumn& c) {
  const bool nl = f.nullable;
  const ArrowType& t = f.type;
  switch (t.id) {
    case ArrowTypeId::kInt: {
      // The key matters only for unsigned 16-bit columns; at other widths, or when signed, the
      // column stays a plain integer column.
      const bool is_enum = FindMetadata(f.metadata, "tstype") == "enum";
      switch (t.bit_width) {
        case 8:
          return t.is_signed ? Fixed<int8_t>(c, nl) : Fixed<uint8_t>(c, nl);
        case 16:
          if (!t.is_signed && is_enum) {
            auto idx = [](uint16_t v) { return EnumItemIndex{v}; };
            if (nl) return FixedColumn<EnumItemIndex, true, uint16_t>(c, idx);
            return FixedColumn<EnumItemIndex, false, uint16_t>(c, idx);
          }
          return t.is_signed ? Fixed<int16_t>(c, nl) : Fixed<uint16_t>(c, nl);
        case 32:
          return t.is_signed ? Fixed<int32_t>(c, nl) : Fixed<uint32_t>(c, nl);
        default:
          return t.is_signed ? Fixed<int64_t>(c, nl) : Fixed<uint64_t>(c, nl);
      }
    }
    case ArrowTypeId::kFloatingPoint:
      return t.bit_width == 32 ? Fixed<float>(c, nl) : Fixed<double>(c, nl);
    case ArrowTypeId::kUtf8: {
      auto text = [](std::string s) { return s; };
      if (nl) return BytesColumnOf<std::string, true>(c, text);
      return BytesColumnOf<std::string, false>(c, text);
    }
    case ArrowTypeId::kBinary: {
      auto raw = [](std::string s) { return json::RawMessage{std::move(s)}; };
      if (nl) return BytesColumnOf<json::RawMessage, true>(c, raw);
      return BytesColumnOf<json::RawMessage, false>(c, raw);
    }
    case ArrowTypeId::kBool:
      return nl ? BoolColumn<true>(c) : BoolColumn<false>(c);
    case ArrowTypeId::kTimestamp:
      return TimeColumn(c, t.unit, nl);
    // A null column is valid in a table, so a file with one reads without error, and the failure
    // comes only when a frame is asked for.
    case ArrowTypeId::kNull:
      break;
  }
  return Fail("field \"%s\" of type %s has no frame field type", f.name.c_str(), t.ToString().c_str());
}

}  // namespace

base::Result<std::shared_ptr<Frame>> FrameFromArrowTable(const ArrowTable& table) {
  // Needed here as well because callers may pass a table they built themselves, and the column
  // loops trust its lengths and buffers.
  ORVANE_RETURN_IF_ERROR(table.Validate());
  auto frame = std::make_shared<Frame>();
  const ArrowMetadata& sm = table.schema.metadata;
  frame->Name = std::string(FindMetadata(sm, "name"));
  frame->RefID = std::string(FindMetadata(sm, "refId"));
  // Shared by the lookups below. Each call overwrites it, so it has to be tested before the next
  // lookup.
  bool found = false;
  std::string_view meta = FindMetadata(sm, "meta", &found);
  if (found) {
    auto m = std::make_shared<FrameMeta>();
    if (base::Error err = m->UnmarshalJSON(meta)) {
      return base::Wrap(err, "arrow: meta of the frame");
    }
    frame->Meta = std::move(m);
  }
  frame->Fields.reserve(table.schema.fields.size());
  for (size_t i = 0; i < table.schema.fields.size(); ++i) {
    const ArrowField& f = table.schema.fields[i];
    ORVANE_ASSIGN_OR_RETURN(auto vec, ColumnVector(f, table.columns[i]));
    // Stays disengaged when the field has no labels key, which keeps the absence of labels
    // distinct from an empty set of them.
    std::optional<Labels> labels;
    std::string_view text = FindMetadata(f.metadata, "labels", &found);
    if (found) {
      labels.emplace();
      if (base::Error err = labels->UnmarshalJSON(text)) {
        return base::Wrap(err, base::StrFormat("arrow: labels of field %zu", i));
      }
    }
    auto field = std::make_unique<Field>(f.name, std::move(labels), std::move(vec));
    text = FindMetadata(f.metadata, "config", &found);
    if (found) {
      auto config = std::make_shared<FieldConfig>();
      if (base::Error err = config->UnmarshalJSON(text)) {
        return base::Wrap(err, base::StrFormat("arrow: config of field %zu", i));
      }
      field->Config = std::move(config);
    }
    frame->Fields.push_back(std::move(field));
  }
  return frame;
}

base::Result<std::shared_ptr<Frame>> UnmarshalArrowFrame(std::string_view file) {
  // The table borrows from file and ends with this function. The frame may outlive both because
  // the column loops copy each value out.
  ORVANE_ASSIGN_OR_RETURN(ArrowTable table, ReadArrowFile(file));
  return FrameFromArrowTable(table);
}

}  // namespace orvane::data
