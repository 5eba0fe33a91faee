/*
 * Describes column types, builds the byte buffers behind columns and checks that a filled-in table
 * is consistent. Validate walks schema and columns in step, taking row widths from ValueWidth and
 * the type names in its messages from ToString. A buffer is a pointer and a size, plus a shared
 * owner when its bytes were allocated here, so copying a buffer does not copy its bytes. Borrowed
 * bytes may have any alignment, so multi-byte values are loaded with memcpy.
 */
#include "data/arrow_table.h"

#include <bit>
#include <cstring>
#include <limits>
#include <new>

#include "base/strings.h"

namespace orvane::data {

// A result of 0 also marks an Int or FloatingPoint width outside the listed ones, such as a 12-bit
// Int, which Validate then rejects as unsupported.
size_t ArrowType::ValueWidth() const {
  switch (id) {
    case ArrowTypeId::kInt:
      return bit_width == 8 || bit_width == 16 || bit_width == 32 || bit_width == 64 ? bit_width / 8 : 0;
    case ArrowTypeId::kFloatingPoint:
      return bit_width == 32 || bit_width == 64 ? bit_width / 8 : 0;
    case ArrowTypeId::kTimestamp:
      return 8;
    default:
      return 0;
  }
}

std::string ArrowType::ToString() const {
  switch (id) {
    case ArrowTypeId::kNull:
      return "null";
    case ArrowTypeId::kInt:
      return base::StrFormat("%sint%d", is_signed ? "" : "u", bit_width);
    case ArrowTypeId::kFloatingPoint:
      return base::StrFormat("float%d", bit_width);
    case ArrowTypeId::kUtf8:
      return "utf8";
    case ArrowTypeId::kBinary:
      return "binary";
    case ArrowTypeId::kBool:
      return "bool";
    case ArrowTypeId::kTimestamp: {
      static constexpr const char* kUnits[] = {"s", "ms", "us", "ns"};
      // The mask keeps the index within the four names even for an out-of-range unit: 5 becomes 1,
      // "ms".
      std::string s = base::StrFormat("timestamp[%s", kUnits[static_cast<int>(unit) & 3]);
      if (!timezone.empty()) s += ", tz=" + timezone;
      return s + "]";
    }
  }
  return "unknown";
}

ArrowBuffer ArrowBuffer::Borrow(const void* data, size_t size) {
  ArrowBuffer b;
  b.data_ = static_cast<const uint8_t*>(data);
  b.size_ = size;
  return b;
}

ArrowBuffer ArrowBuffer::Allocate(size_t size, uint8_t** data) {
  ArrowBuffer b;
  if (size == 0) {
    *data = nullptr;
    return b;
  }
  // 64-byte aligned, as the Arrow format recommends, so that callers may read values in place.
  constexpr std::align_val_t kAlign{64};
  // Memory from the aligned operator new[] must go back through the delete that takes the same
  // alignment, so the default array deleter would not do.
  std::shared_ptr<uint8_t[]> owned(static_cast<uint8_t*>(::operator new[](size, kAlign)),
                                   [](uint8_t* p) { ::operator delete[](p, kAlign); });
  *data = owned.get();
  // Must be read before the move below, which leaves owned null.
  b.data_ = owned.get();
  b.size_ = size;
  b.owner_ = std::move(owned);
  return b;
}

ArrowBuffer ArrowBuffer::Copy(const void* data, size_t size) {
  uint8_t* p = nullptr;
  ArrowBuffer b = Allocate(size, &p);
  // An empty buffer has a null p, which memcpy does not accept even for zero bytes.
  if (size > 0) std::memcpy(p, data, size);
  return b;
}

namespace {

int64_t CountNulls(const uint8_t* bits, int64_t n) {
  int64_t set = 0;
  int64_t full = n / 64;
  for (int64_t w = 0; w < full; ++w) {
    uint64_t word;
    std::memcpy(&word, bits + w * 8, 8);
    set += std::popcount(word);
  }
  // Tests the tail bit by bit so that padding bits after row n are not counted. With n = 70, one
  // word covers rows 0 to 63 and this loop rows 64 to 69.
  for (int64_t i = full * 64; i < n; ++i) set += BitIsSet(bits, i);
  return n - set;
}

}  // namespace

// Returns the first fault found, or null when the table is consistent. Each size check comes
// before the reads that depend on it.
base::Error ArrowTable::Validate() const {
  if (num_rows < 0) return base::Errorf("arrow: table has a negative row count %lld", static_cast<long long>(num_rows));
  if (columns.size() != schema.fields.size()) {
    return base::Errorf("arrow: table has %zu columns for %zu schema fields", columns.size(), schema.fields.size());
  }
  for (size_t i = 0; i < columns.size(); ++i) {
    const ArrowField& f = schema.fields[i];
    const ArrowColumn& c = columns[i];
    auto fail = [&](const std::string& what) {
      return base::Errorf("arrow: column %zu (\"%s\", %s): %s", i, f.name.c_str(), f.type.ToString().c_str(),
                          what.c_str());
    };
    if (c.length != num_rows) {
      return fail(base::StrFormat("length %lld differs from the table's %lld rows", static_cast<long long>(c.length),
                                  static_cast<long long>(num_rows)));
    }
    if (c.null_count < 0 || c.null_count > c.length) {
      return fail(base::StrFormat("null count %lld out of range", static_cast<long long>(c.null_count)));
    }
    // Cannot wrap: length equals num_rows, which was checked to be non-negative.
    const size_t n = static_cast<size_t>(c.length);
    if (f.type.id == ArrowTypeId::kNull) {
      if (c.null_count != c.length) return fail("a null column must hold only nulls");
      if (!c.validity.empty() || !c.offsets.empty() || !c.values.empty()) {
        return fail("a null column has no buffers");
      }
      continue;
    }
    if (c.null_count > 0 && !f.nullable) return fail("nulls in a non-nullable field");
    if (c.validity.empty()) {
      if (c.null_count != 0) return fail("nulls without a validity bitmap");
    } else {
      if (c.validity.size() < BitmapBytes(c.length)) return fail("validity bitmap too short");
      if (CountNulls(c.validity.data(), c.length) != c.null_count) {
        return fail("null count does not match the validity bitmap");
      }
    }
    if (f.type.HasOffsets()) {
      // Even zero rows need one offset (4 bytes); three rows need 16.
      if (n >= static_cast<size_t>(std::numeric_limits<int32_t>::max()) || c.offsets.size() < (n + 1) * 4) {
        return fail("offsets buffer too short");
      }
      int32_t prev;
      std::memcpy(&prev, c.offsets.data(), 4);
      if (prev != 0) return fail("offsets do not start at 0");
      for (size_t j = 1; j <= n; ++j) {
        int32_t cur;
        std::memcpy(&cur, c.offsets.data() + j * 4, 4);
        if (cur < prev) return fail(base::StrFormat("offsets decrease at row %zu", j - 1));
        prev = cur;
      }
      // Starting at 0 and never decreasing, the offsets are non-negative and the last is the
      // largest, so it alone bounds the data. Offsets 0, 2, 2, 5 need 5 bytes, and row 1 is empty.
      if (c.values.size() < static_cast<size_t>(prev)) return fail("data buffer too short");
      continue;
    }
    if (!c.offsets.empty()) return fail("unexpected offsets buffer");
    size_t need = 0;
    if (f.type.id == ArrowTypeId::kBool) {
      need = BitmapBytes(c.length);
    } else {
      size_t width = f.type.ValueWidth();
      if (width == 0) return fail("unsupported type");
      // Dividing first keeps n * width below from wrapping to a small size that a short buffer
      // would pass.
      if (n > std::numeric_limits<size_t>::max() / width) return fail("values buffer too short");
      need = n * width;
    }
    if (c.values.size() < need) return fail("values buffer too short");
  }
  return nullptr;
}

}  // namespace orvane::data
