#include "data/frame_json.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "data/internal/frame_json_forms.h"
#include "json/reader.h"
#include "json/writer.h"

namespace orvane::data {
namespace {

using internal::kNullableForm;
using internal::NilField;
using internal::RowValue;
using internal::ValueOf;
using json::Escape;
using json::FloatFormat;

std::string_view TypeFamily(FieldType t) {
  switch (t.NonNullableType().value()) {
    case 21:
      return "string";
    case 23:
      return "boolean";
    case 25:
      return "time";
    case 27:
      return "other";
    case 29:
      return "enum";
    default:
      return "number";
  }
}

base::Error WriteSchema(json::Writer& w, const Frame& frame) {
  // Names, reference ids and labels keep "<", ">" and "&"; "meta" and "config" escape them.
  w.set_escape(Escape::kNone);
  w.BeginObject();
  if (!frame.Name.empty()) {
    w.RawKey("name");
    w.String(frame.Name);
  }
  if (!frame.RefID.empty()) {
    w.RawKey("refId");
    w.String(frame.RefID);
  }
  if (frame.Meta) {
    w.RawKey("meta");
    w.set_escape(Escape::kHTML);
    ORVANE_RETURN_IF_ERROR(frame.Meta->WriteJSON(w, FloatFormat::kJSON));
    w.set_escape(Escape::kNone);
  }
  w.RawKey("fields");
  w.BeginArray();
  for (size_t k = 0; k < frame.Fields.size(); ++k) {
    const Field* f = frame.Fields[k].get();
    if (f == nullptr || !f->HasVector()) return NilField(k);
    const FieldType type = f->Type();
    w.BeginObject();
    if (!f->Name.empty()) {
      w.RawKey("name");
      w.String(f->Name);
    }
    w.RawKey("type");
    w.String(TypeFamily(type));
    w.RawKey("typeInfo");
    w.BeginObject();
    w.RawKey("frame");
    type.NonNullableType().WriteJSON(w);
    if (type.Nullable()) {
      w.RawKey("nullable");
      w.Bool(true);
    }
    w.EndObject();
    if (f->Labels) {
      w.RawKey("labels");
      f->Labels->WriteJSON(w);
    }
    if (f->Config) {
      w.RawKey("config");
      w.set_escape(Escape::kHTML);
      ORVANE_RETURN_IF_ERROR(f->Config->WriteJSON(w, FloatFormat::kJSON));
      w.set_escape(Escape::kNone);
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return nullptr;
}

// The side tables of the data part, filled while the columns are written. Entries exist only for
// fields that need them.
struct FieldEntities {
  std::vector<int64_t> nan, inf, neg_inf;
};
struct SideTables {
  std::vector<std::unique_ptr<FieldEntities>> entities;  // per field; null when none
  std::vector<std::vector<int32_t>> nanos;               // per field; empty when none
  bool any_entities = false;
  bool any_nanos = false;
};

// A small stack block in front of the output buffer, so that a number costs a few stores and
// not a buffer append with its capacity check.
class Block {
 public:
  static constexpr size_t kSize = 8192;
  // Room for one cell (the longest number with the room its formatting moves through, a
  // separator) is asked for before each row.
  static constexpr size_t kCell = json::kFiniteNumberRoom + 8;

  explicit Block(std::string& out) : out_(out) {}
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() { Flush(); }

  char* Room() {
    if (used_ + kCell > kSize) Flush();
    return buf_ + used_;
  }
  // A loop keeps its cursor in a register and asks for Room() again only past this.
  const char* Limit() const { return buf_ + kSize - kCell; }
  void CommitTo(const char* end) { used_ = static_cast<size_t>(end - buf_); }
  void Put(char c) {
    char* p = Room();
    *p = c;
    ++used_;
  }
  // Drops the last byte written (always still in the block: it was written after a Room()).
  void Unput() { --used_; }
  void Flush() {
    out_.append(buf_, used_);
    used_ = 0;
  }

 private:
  std::string& out_;
  size_t used_ = 0;
  char buf_[kSize];
};

// The eight decimal digits of v < 10^8, leading zeros included, as the bytes of a word in memory
// order with the values 0..9 (not yet ASCII): the two groups of four digits, then the pairs in
// each group, then the digits of each pair are split in parallel lanes of one register (each
// lane's quotient by a multiplication and a shift), with no table and no chain of divisions.
static_assert(std::endian::native == std::endian::little);
inline uint64_t EightDigitValues(uint32_t v) {
  const uint64_t halves = (v / 10000) | (uint64_t{v % 10000} << 32);
  const uint64_t hundreds = ((halves * 10486) >> 20) & 0x0000007F0000007F;  // x / 100 for x < 10^4
  const uint64_t pairs = hundreds | ((halves - hundreds * 100) << 16);
  const uint64_t tens = ((pairs * 103) >> 10) & 0x000F000F000F000F;  // x / 10 for x < 100
  return tens | ((pairs - tens * 10) << 8);
}

constexpr uint64_t kAsciiZeros = 0x3030303030303030;

// Writes v < 10^8 without leading zeros (0 as "0") as 8 bytes at p, and gives its length; the
// bytes past the number are overwritten by what follows it.
inline int PutBelow1e8(char* p, uint32_t v) {
  const uint64_t digits = EightDigitValues(v);
  // The leading zeros are the zero bytes at the start; the last digit always counts.
  const int zeros = std::countr_zero(digits | (uint64_t{1} << 56)) >> 3;
  const uint64_t word = (digits + kAsciiZeros) >> (8 * zeros);
  std::memcpy(p, &word, 8);
  return 8 - zeros;
}

// Writes u >= 10^8 at p (room for 24 bytes) and gives its end: below 10^16 as two groups of eight
// digits, beyond through std::to_chars. Out of line: the short numbers' path stays small enough to
// inline into each column's loop.
[[gnu::noinline]] char* PutLongInteger(char* p, uint64_t u) {
  constexpr uint64_t k1e8 = 100000000;
  if (u < k1e8 * k1e8) {
    p += PutBelow1e8(p, static_cast<uint32_t>(u / k1e8));
    const uint64_t low = EightDigitValues(static_cast<uint32_t>(u % k1e8)) + kAsciiZeros;
    std::memcpy(p, &low, 8);
    return p + 8;
  }
  return std::to_chars(p, p + 24, u).ptr;
}

// Writes the decimal form of `v` at `p` (which has room for 24 bytes) and gives its end.
template <class T>
[[gnu::always_inline]] inline char* PutInteger(char* p, T v) {
  using U = std::make_unsigned_t<T>;
  U u = static_cast<U>(v);
  if constexpr (std::is_signed_v<T>) {
    if (v < 0) {
      *p++ = '-';
      u = static_cast<U>(U{0} - u);
    }
  }
  constexpr uint64_t k1e8 = 100000000;
  if (u < k1e8) return p + PutBelow1e8(p, static_cast<uint32_t>(u));
  return PutLongInteger(p, static_cast<uint64_t>(u));
}

// Seconds whose millisecond count fits a signed 64-bit integer.
constexpr int64_t kMaxMilliSeconds = (std::numeric_limits<int64_t>::max() - 999) / 1000;
constexpr int64_t kMinMilliSeconds = std::numeric_limits<int64_t>::min() / 1000;

// Writes the rows of one column as a JSON array. Numbers, booleans and instants go through the
// block; texts and raw JSON values straight into the buffer.
template <class E>
base::Error WriteColumn(std::string& out, std::span<const E> rows, size_t field_index, SideTables& side) {
  using T = ValueOf<E>;
  const size_t n = rows.size();
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, json::RawMessage>) {
    out.push_back('[');
    for (size_t i = 0; i < n; ++i) {
      if (i != 0) out.push_back(',');
      const T* v = RowValue(rows[i]);
      if (v == nullptr) {
        out.append("null", 4);
      } else if constexpr (std::is_same_v<T, std::string>) {
        json::AppendString(out, *v, Escape::kHTML);
      } else {
        // Only a well-formed value keeps the document readable: its bytes, or null.
        json::Reader r(v->view());
        std::string_view value;
        if (!v->empty() && r.Capture(value)) {
          out.append(value);
        } else {
          out.append("null", 4);
        }
      }
    }
    out.push_back(']');
    return nullptr;
  } else {
    Block b(out);
    b.Put('[');
    [[maybe_unused]] FieldEntities* entities = nullptr;
    [[maybe_unused]] std::vector<int32_t>* nanos = nullptr;
    char* p = b.Room();
    const char* limit = b.Limit();
    for (size_t i = 0; i < n; ++i) {
      if (p > limit) [[unlikely]] {
        b.CommitTo(p);
        p = b.Room();
      }
      const T* v = RowValue(rows[i]);
      // Only the nullable forms test for null rows (the compiler does not see that a plain row's
      // address is never null).
      if (kNullableForm<E> && v == nullptr) {
        std::memcpy(p, "null,", 5);
        p += 5;
        continue;
      }
      if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
        if (std::isfinite(*v)) [[likely]] {
          if constexpr (std::is_same_v<T, double>) {
            p = json::FormatFiniteDouble(p, *v, FloatFormat::kJSON);
          } else {
            p = json::FormatFiniteFloat(p, *v, FloatFormat::kJSON);
          }
        } else {
          std::memcpy(p, "null", 4);
          p += 4;
          if (entities == nullptr) {
            side.entities[field_index] = std::make_unique<FieldEntities>();
            entities = side.entities[field_index].get();
            side.any_entities = true;
          }
          auto& list = std::isnan(*v) ? entities->nan : (*v > 0 ? entities->inf : entities->neg_inf);
          list.push_back(static_cast<int64_t>(i));
        }
      } else if constexpr (std::is_same_v<T, bool>) {
        if (*v) {
          std::memcpy(p, "true", 4);
          p += 4;
        } else {
          std::memcpy(p, "false", 5);
          p += 5;
        }
      } else if constexpr (std::is_same_v<T, base::Time>) {
        const int64_t sec = v->Unix();
        if (sec > kMaxMilliSeconds || sec < kMinMilliSeconds) {
          return base::Errorf("frame's field at index %zu holds an instant out of range at row %zu", field_index, i);
        }
        const int32_t ns = v->Nanosecond();
        p = PutInteger(p, sec * 1000 + ns / 1000000);
        const int32_t rest = ns % 1000000;
        if (rest != 0 && nanos == nullptr) {
          // The per-row list of this field, zeros for the rows before.
          nanos = &side.nanos[field_index];
          nanos->assign(n, 0);
          side.any_nanos = true;
        }
        if (nanos != nullptr) (*nanos)[i] = rest;
      } else if constexpr (std::is_same_v<T, EnumItemIndex>) {
        p = PutInteger(p, static_cast<uint16_t>(*v));
      } else {
        p = PutInteger(p, *v);
      }
      *p++ = ',';
    }
    b.CommitTo(p);
    if (n != 0) b.Unput();
    b.Put(']');
    return nullptr;
  }
}

void WriteIndexList(json::Writer& w, std::string_view key, const std::vector<int64_t>& rows) {
  if (rows.empty()) return;
  w.RawKey(key);
  w.BeginArray();
  for (int64_t r : rows) w.Int(r);
  w.EndArray();
}

base::Error WriteData(json::Writer& w, const Frame& frame) {
  if (base::Result<int64_t> rows = frame.RowLen(); !rows.ok()) return rows.error();
  w.set_escape(Escape::kHTML);
  w.BeginObject();
  w.RawKey("values");
  w.BeginArray();
  SideTables side;
  side.entities.resize(frame.Fields.size());
  side.nanos.resize(frame.Fields.size());
  for (size_t k = 0; k < frame.Fields.size(); ++k) {
    std::string& out = w.ValueBuffer();
    ORVANE_RETURN_IF_ERROR(
        VisitValues(*frame.Fields[k], [&](auto values) { return WriteColumn(out, values, k, side); }));
  }
  w.EndArray();
  if (side.any_entities) {
    w.RawKey("entities");
    w.BeginArray();
    for (const auto& e : side.entities) {
      if (!e) {
        w.Null();
        continue;
      }
      w.BeginObject();
      WriteIndexList(w, "NaN", e->nan);
      WriteIndexList(w, "Inf", e->inf);
      WriteIndexList(w, "NegInf", e->neg_inf);
      w.EndObject();
    }
    w.EndArray();
  }
  if (side.any_nanos) {
    w.RawKey("nanos");
    w.BeginArray();
    for (const auto& list : side.nanos) {
      if (list.empty()) {
        w.Null();
        continue;
      }
      std::string& out = w.ValueBuffer();
      out.push_back('[');
      for (size_t i = 0; i < list.size(); ++i) {
        if (i != 0) out.push_back(',');
        json::AppendInt(out, list[i]);
      }
      out.push_back(']');
    }
    w.EndArray();
  }
  w.EndObject();
  return nullptr;
}

base::Error WriteDocument(json::Writer& w, const Frame& frame, FrameInclude include) {
  const bool schema = include == IncludeAll || include == IncludeSchemaOnly;
  const bool data = include == IncludeAll || include == IncludeDataOnly;
  const json::Writer::State start = w.Save();
  const Escape escape = w.escape();
  base::Error err;
  w.BeginObject();
  if (schema) {
    w.RawKey("schema");
    err = WriteSchema(w, frame);
  }
  if (!err && data) {
    w.RawKey("data");
    err = WriteData(w, frame);
  }
  w.set_escape(escape);
  if (err) {
    w.Restore(start);
    return err;
  }
  w.EndObject();
  return nullptr;
}

// A first guess of the document's size, so that large frames are written into one allocation:
// the usual width of a value per row, plus names. The buffer still grows when the guess is short.
size_t EstimateSize(const Frame& frame, FrameInclude include) {
  size_t size = 64;
  const bool data = include == IncludeAll || include == IncludeDataOnly;
  for (const auto& f : frame.Fields) {
    size += 96;
    if (!f || !f->HasVector()) continue;
    size += f->Name.size();
    if (!data) continue;
    const size_t n = static_cast<size_t>(f->Len());
    switch (f->Type().NonNullableType().value()) {
      case 1:
      case 3:
      case 9:
      case 11:
      case 29:
        size += n * 7;
        break;
      case 5:
      case 13:
      case 17:
        size += n * 16;
        break;
      case 23:
        size += n * 6;
        break;
      case 21:
      case 27:
        VisitValues(*f, [&](auto values) {
          using T = ValueOf<typename decltype(values)::value_type>;
          if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, json::RawMessage>) {
            for (const auto& e : values) {
              const T* v = RowValue(e);
              size += (v != nullptr ? v->size() : 2) + 3;
            }
          }
        });
        break;
      default:  // 64-bit numbers and instants
        size += n * 25;
        break;
    }
  }
  return size;
}

}  // namespace

// ============================================================================================
// Interfaces
// ============================================================================================

base::Error AppendFrameJSON(std::string& out, const Frame& frame, FrameInclude include) {
  json::Writer w(out);
  return WriteDocument(w, frame, include);
}

base::Result<std::string> FrameToJSON(const Frame& frame, FrameInclude include) {
  std::string out;
  out.reserve(EstimateSize(frame, include));
  ORVANE_RETURN_IF_ERROR(AppendFrameJSON(out, frame, include));
  return out;
}

base::Result<std::string> MarshalJSON(const Frame& frame) { return FrameToJSON(frame, IncludeAll); }

base::Result<std::string> MarshalJSON(const Frames& frames) {
  size_t size = 2;
  for (const auto& f : frames) size += f ? EstimateSize(*f, IncludeAll) : 5;
  std::string out;
  out.reserve(size);
  json::Writer w(out);
  w.BeginArray();
  for (const auto& f : frames) {
    ORVANE_RETURN_IF_ERROR(WriteFrameJSON(w, f.get()));
  }
  w.EndArray();
  return out;
}

base::Error WriteFrameJSON(json::Writer& w, const Frame* frame) {
  if (frame == nullptr) {
    w.Null();
    return nullptr;
  }
  return WriteDocument(w, *frame, IncludeAll);
}

bool FrameIsEmpty(const Frame* frame) {
  return frame == nullptr || (frame->Fields.empty() && frame->RefID.empty() && !frame->Meta);
}

bool FrameJSON::MarshalJSON(json::Writer& w) const { return WriteFrameJSON(w, frame.get()).ok(); }

}  // namespace orvane::data
