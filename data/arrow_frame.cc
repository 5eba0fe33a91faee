#include "data/arrow_frame.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <typeinfo>
#include <type_traits>

#include "base/strings.h"
#include "data/arrow_ipc.h"
#include "data/field.h"
#include "data/field_config.h"
#include "data/frame_meta.h"
#include "data/labels.h"
#include "json/writer.h"

namespace orvane::data {

namespace {

using internal::ArrowColumnPlan;

// --- Schema ---------------------------------------------------------------------------------

struct FieldEncoding {
  ArrowType type;
  const char* tstype;
};

// The Arrow type and type family of each field type; nullopt outside 1..30.
std::optional<FieldEncoding> EncodingOf(FieldType t) {
  if (!t.Valid()) return std::nullopt;
  switch (t.NonNullableType().value()) {
    case FieldTypeInt8:
      return FieldEncoding{ArrowType::Int(8, true), "number"};
    case FieldTypeInt16:
      return FieldEncoding{ArrowType::Int(16, true), "number"};
    case FieldTypeInt32:
      return FieldEncoding{ArrowType::Int(32, true), "number"};
    case FieldTypeInt64:
      return FieldEncoding{ArrowType::Int(64, true), "number"};
    case FieldTypeUint8:
      return FieldEncoding{ArrowType::Int(8, false), "number"};
    case FieldTypeUint16:
      return FieldEncoding{ArrowType::Int(16, false), "number"};
    case FieldTypeUint32:
      return FieldEncoding{ArrowType::Int(32, false), "number"};
    case FieldTypeUint64:
      return FieldEncoding{ArrowType::Int(64, false), "number"};
    case FieldTypeFloat32:
      return FieldEncoding{ArrowType::Float(32), "number"};
    case FieldTypeFloat64:
      return FieldEncoding{ArrowType::Float(64), "number"};
    case FieldTypeString:
      return FieldEncoding{ArrowType::Utf8(), "string"};
    case FieldTypeBool:
      return FieldEncoding{ArrowType::Bool(), "boolean"};
    case FieldTypeTime:
      return FieldEncoding{ArrowType::Timestamp(), "time"};
    case FieldTypeJSON:
      return FieldEncoding{ArrowType::Binary(), "other"};
    case FieldTypeEnum:
      return FieldEncoding{ArrowType::Int(16, false), "enum"};
    default:
      return std::nullopt;
  }
}

// The C++ name of a field's storage class, for the error of an unsupported one.
std::string StorageTypeName(const Field& f) {
  const vector& v = *f.Vector();
  return base::DemangleTypeName(typeid(v).name());
}

// Metadata JSON is written into a buffer of this size first, so that typical texts need one
// allocation instead of several growth steps.
constexpr size_t kJSONReserve = 256;

base::Result<ArrowField> ArrowFieldOf(const Field& f) {
  std::optional<FieldEncoding> enc = EncodingOf(f.Type());
  if (!enc) {
    return base::Errorf("unsupported type for conversion to arrow: %s", StorageTypeName(f).c_str());
  }
  ArrowField out;
  out.name = f.Name;
  out.type = std::move(enc->type);
  out.nullable = f.Nullable();
  // Keys in ascending order: "config" < "labels" < "tstype".
  out.metadata.reserve(1 + (f.Config != nullptr) + f.Labels.has_value());
  if (f.Config) {
    std::string config;
    config.reserve(kJSONReserve);
    json::Writer w(config, json::Escape::kHTML);
    ORVANE_RETURN_IF_ERROR(f.Config->WriteJSON(w, json::FloatFormat::kJSONExp1));
    out.metadata.emplace_back("config", std::move(config));
  }
  if (f.Labels) {
    std::string labels;
    labels.reserve(kJSONReserve);
    f.Labels->AppendJSON(labels, json::Escape::kHTML);
    out.metadata.emplace_back("labels", std::move(labels));
  }
  out.metadata.emplace_back("tstype", enc->tstype);
  return out;
}

// The schema, for fields already known to be present with a vector.
base::Result<ArrowSchema> SchemaOf(const Frame& frame) {
  ArrowSchema schema;
  schema.fields.reserve(frame.Fields.size());
  for (const auto& f : frame.Fields) {
    ORVANE_ASSIGN_OR_RETURN(ArrowField field, ArrowFieldOf(*f));
    schema.fields.push_back(std::move(field));
  }
  // Keys in ascending order: "meta" < "name" < "refId".
  schema.metadata.reserve(3);
  if (frame.Meta) {
    std::string meta;
    meta.reserve(kJSONReserve);
    json::Writer w(meta, json::Escape::kHTML);
    ORVANE_RETURN_IF_ERROR(frame.Meta->WriteJSON(w, json::FloatFormat::kJSONExp1));
    schema.metadata.emplace_back("meta", std::move(meta));
  }
  schema.metadata.emplace_back("name", frame.Name);
  schema.metadata.emplace_back("refId", frame.RefID);
  return schema;
}

// --- Column buffers ---------------------------------------------------------------------------
//
// Each fill function runs once per column over the field's contiguous storage (the plan's
// source) and writes every byte of the buffers it is given. Values are stored with memcpy, which
// compiles to plain stores and keeps the code free of alignment assumptions.

template <class T>
void Store(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// Unix nanoseconds of an instant, saturated to the int64 range.
inline int64_t SaturatedUnixNano(const base::Time& t) {
  const int64_t sec = t.Unix();
  int64_t ns;
  if (__builtin_mul_overflow(sec, int64_t{1000000000}, &ns) ||
      __builtin_add_overflow(ns, static_cast<int64_t>(t.Nanosecond()), &ns)) {
    return sec < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return ns;
}

template <class E>
std::span<const E> SourceOf(const ArrowColumnPlan& plan) {
  return {static_cast<const E*>(plan.source), static_cast<size_t>(plan.length)};
}

// Plain fixed-width columns have the Arrow layout already: one copy.
void FillCopy(const ArrowColumnPlan& plan, uint8_t*, uint8_t*, uint8_t* values) {
  if (plan.values_size > 0) std::memcpy(values, plan.source, plan.values_size);
}

// The value to store for a row: numbers as they are, enum indexes as uint16, instants as
// nanoseconds.
template <class T>
inline auto ArrowValue(const T& v) {
  if constexpr (std::is_same_v<T, base::Time>) {
    return SaturatedUnixNano(v);
  } else if constexpr (std::is_same_v<T, EnumItemIndex>) {
    return static_cast<uint16_t>(v);
  } else {
    return v;
  }
}

// Fixed-width columns that need a conversion (instants) or a validity bitmap (nullable).
template <class E>
void FillFixed(const ArrowColumnPlan& plan, uint8_t* validity, uint8_t*, uint8_t* values) {
  using T = typename ElementTraits<E>::Value;
  using A = decltype(ArrowValue(std::declval<const T&>()));
  std::span<const E> src = SourceOf<E>(plan);
  const size_t n = src.size();
  if constexpr (!ElementTraits<E>::kNullable) {
    for (size_t i = 0; i < n; ++i) Store<A>(values + i * sizeof(A), ArrowValue(src[i]));
  } else {
    for (size_t i = 0; i < n; i += 8) {
      const size_t m = std::min<size_t>(8, n - i);
      uint8_t bits = 0;
      for (size_t j = 0; j < m; ++j) {
        const E& v = src[i + j];
        bits |= static_cast<uint8_t>(v.has_value()) << j;
        Store<A>(values + (i + j) * sizeof(A), v.has_value() ? ArrowValue(*v) : A{});
      }
      if (validity) validity[i / 8] = bits;
    }
  }
}

template <class E>
void FillBool(const ArrowColumnPlan& plan, uint8_t* validity, uint8_t*, uint8_t* values) {
  std::span<const E> src = SourceOf<E>(plan);
  const size_t n = src.size();
  for (size_t i = 0; i < n; i += 8) {
    const size_t m = std::min<size_t>(8, n - i);
    uint8_t bits = 0;
    uint8_t valid = 0;
    for (size_t j = 0; j < m; ++j) {
      if constexpr (ElementTraits<E>::kNullable) {
        valid |= static_cast<uint8_t>(src[i + j].has_value()) << j;
        bits |= static_cast<uint8_t>(src[i + j].value_or(false)) << j;
      } else {
        bits |= static_cast<uint8_t>(src[i + j]) << j;
      }
    }
    values[i / 8] = bits;
    if (validity) validity[i / 8] = valid;
  }
}

// Copies n bytes; short texts (the common case: names, hosts, levels) without a call, by two
// possibly overlapping loads and stores.
inline void CopyBytes(uint8_t* dst, const char* src, size_t n) {
  if (n > 16) {
    std::memcpy(dst, src, n);
  } else if (n >= 8) {
    uint64_t a, b;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + n - 8, 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
  } else {
    for (size_t k = 0; k < n; ++k) dst[k] = static_cast<uint8_t>(src[k]);
  }
}

inline std::string_view BytesOf(const std::string& s) { return s; }
inline std::string_view BytesOf(const json::RawMessage& m) { return m.bytes; }

template <class E>
void FillBytes(const ArrowColumnPlan& plan, uint8_t* validity, uint8_t* offsets, uint8_t* values) {
  std::span<const E> src = SourceOf<E>(plan);
  const size_t n = src.size();
  int32_t end = 0;
  Store<int32_t>(offsets, 0);
  for (size_t i = 0; i < n; i += 8) {
    const size_t m = std::min<size_t>(8, n - i);
    uint8_t valid = 0;
    for (size_t j = 0; j < m; ++j) {
      std::string_view b;
      if constexpr (ElementTraits<E>::kNullable) {
        valid |= static_cast<uint8_t>(src[i + j].has_value()) << j;
        if (src[i + j].has_value()) b = BytesOf(*src[i + j]);
      } else {
        b = BytesOf(src[i + j]);
      }
      CopyBytes(values + end, b.data(), b.size());
      end += static_cast<int32_t>(b.size());
      Store<int32_t>(offsets + (i + j + 1) * 4, end);
    }
    if (validity) validity[i / 8] = valid;
  }
}

// Sizes the buffers of one field and picks its fill function.
template <class E>
base::Error PlanColumn(const Field& f, size_t index, ArrowColumnPlan& plan) {
  using T = typename ElementTraits<E>::Value;
  constexpr bool kNullable = ElementTraits<E>::kNullable;
  std::span<const E> src = f.Values<E>();
  const size_t n = src.size();
  plan.length = static_cast<int64_t>(n);
  plan.source = src.data();
  if constexpr (kNullable) {
    int64_t nulls = 0;
    for (const E& v : src) nulls += !v.has_value();
    plan.null_count = nulls;
    plan.validity_size = nulls > 0 ? BitmapBytes(plan.length) : 0;
  }
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, json::RawMessage>) {
    size_t total = 0;
    for (const E& v : src) {
      if constexpr (kNullable) {
        if (v.has_value()) total += BytesOf(*v).size();
      } else {
        total += BytesOf(v).size();
      }
    }
    if (total > static_cast<size_t>(std::numeric_limits<int32_t>::max()) ||
        n >= static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
      return base::Errorf("arrow: field %zu (%s) holds %zu bytes of text, more than 32-bit offsets address", index,
                          f.Name.c_str(), total);
    }
    plan.offsets_size = (n + 1) * 4;
    plan.values_size = total;
    plan.fill = FillBytes<E>;
  } else if constexpr (std::is_same_v<T, bool>) {
    plan.values_size = BitmapBytes(plan.length);
    plan.fill = FillBool<E>;
  } else {
    using A = decltype(ArrowValue(std::declval<const T&>()));
    plan.values_size = n * sizeof(A);
    if constexpr (!kNullable && std::is_same_v<A, T>) {
      plan.fill = FillCopy;
    } else {
      plan.fill = FillFixed<E>;
    }
  }
  return nullptr;
}

base::Error PlanField(const Field& f, size_t index, ArrowColumnPlan& plan) {
  switch (f.Type().value()) {
// One case per field type, laid out by hand.
// clang-format off
#define ORVANE_ARROW_PLAN_CASE(n) \
  case n:                         \
    return PlanColumn<ElementOf<n>>(f, index, plan);
    ORVANE_ARROW_PLAN_CASE(1) ORVANE_ARROW_PLAN_CASE(2) ORVANE_ARROW_PLAN_CASE(3)
    ORVANE_ARROW_PLAN_CASE(4) ORVANE_ARROW_PLAN_CASE(5) ORVANE_ARROW_PLAN_CASE(6)
    ORVANE_ARROW_PLAN_CASE(7) ORVANE_ARROW_PLAN_CASE(8) ORVANE_ARROW_PLAN_CASE(9)
    ORVANE_ARROW_PLAN_CASE(10) ORVANE_ARROW_PLAN_CASE(11) ORVANE_ARROW_PLAN_CASE(12)
    ORVANE_ARROW_PLAN_CASE(13) ORVANE_ARROW_PLAN_CASE(14) ORVANE_ARROW_PLAN_CASE(15)
    ORVANE_ARROW_PLAN_CASE(16) ORVANE_ARROW_PLAN_CASE(17) ORVANE_ARROW_PLAN_CASE(18)
    ORVANE_ARROW_PLAN_CASE(19) ORVANE_ARROW_PLAN_CASE(20) ORVANE_ARROW_PLAN_CASE(21)
    ORVANE_ARROW_PLAN_CASE(22) ORVANE_ARROW_PLAN_CASE(23) ORVANE_ARROW_PLAN_CASE(24)
    ORVANE_ARROW_PLAN_CASE(25) ORVANE_ARROW_PLAN_CASE(26) ORVANE_ARROW_PLAN_CASE(27)
    ORVANE_ARROW_PLAN_CASE(28) ORVANE_ARROW_PLAN_CASE(29) ORVANE_ARROW_PLAN_CASE(30)
#undef ORVANE_ARROW_PLAN_CASE
    default:
      return base::Errorf("unsupported type for conversion to arrow: %s",
                          StorageTypeName(f).c_str());
  }
  // clang-format on
}

// The schema and the column plans of a frame, after the row-count check.
struct FramePlan {
  ArrowSchema schema;
  std::vector<ArrowColumnPlan> columns;
  int64_t rows = 0;
};

base::Result<FramePlan> PlanFrame(const Frame& frame) {
  FramePlan plan;
  ORVANE_ASSIGN_OR_RETURN(plan.rows, frame.RowLen());
  ORVANE_ASSIGN_OR_RETURN(plan.schema, SchemaOf(frame));
  plan.columns.resize(frame.Fields.size());
  for (size_t i = 0; i < frame.Fields.size(); ++i) {
    ORVANE_RETURN_IF_ERROR(PlanField(*frame.Fields[i], i, plan.columns[i]));
  }
  return plan;
}

// A fixed number of value-initialised elements, the first N of them without a heap allocation:
// the per-field parts of the file of a narrow frame live on the stack.
template <class T, size_t N>
class InlineArray {
 public:
  explicit InlineArray(size_t n) : size_(n) {
    if (n > N) {
      heap_ = std::make_unique<T[]>(n);
      data_ = heap_.get();
    }
  }
  InlineArray(const InlineArray&) = delete;
  InlineArray& operator=(const InlineArray&) = delete;

  T& operator[](size_t i) { return data_[i]; }
  std::span<T> span() { return {data_, size_}; }

 private:
  T inline_[N] = {};
  std::unique_ptr<T[]> heap_;
  T* data_ = inline_;
  size_t size_;
};

constexpr size_t kInlineFields = 4;

}  // namespace

base::Result<ArrowTable> FrameToArrowTable(const Frame& frame) {
  ORVANE_ASSIGN_OR_RETURN(FramePlan plan, PlanFrame(frame));
  ArrowTable table;
  table.schema = std::move(plan.schema);
  table.num_rows = plan.rows;
  table.columns.reserve(plan.columns.size());
  for (const ArrowColumnPlan& c : plan.columns) {
    ArrowColumn col;
    col.length = c.length;
    col.null_count = c.null_count;
    uint8_t* validity = nullptr;
    uint8_t* offsets = nullptr;
    uint8_t* values = nullptr;
    if (c.validity_size) col.validity = ArrowBuffer::Allocate(c.validity_size, &validity);
    if (c.offsets_size) col.offsets = ArrowBuffer::Allocate(c.offsets_size, &offsets);
    col.values = ArrowBuffer::Allocate(c.values_size, &values);
    if (c.fill && (c.values_size > 0 || c.offsets_size > 0)) c.fill(c, validity, offsets, values);
    table.columns.push_back(std::move(col));
  }
  return table;
}

// The schema that FrameToArrowTable gives, as views into the frame and into the JSON texts made
// here, so that names and metadata are not copied and a narrow frame's parts need no allocation;
// the checks and their order are those of PlanFrame.
base::Result<std::string> MarshalArrow(const Frame& frame) {
  std::string out;
  ORVANE_RETURN_IF_ERROR(MarshalArrowInto(frame, out));
  return out;
}

base::Error MarshalArrowInto(const Frame& frame, std::string& out) {
  ORVANE_ASSIGN_OR_RETURN(const int64_t rows, frame.RowLen());
  const size_t n = frame.Fields.size();
  InlineArray<internal::ArrowFieldView, kInlineFields> fields(n);
  // Per field: "config", "labels" and "tstype" at most; the first two are JSON texts made here.
  InlineArray<internal::ArrowKeyValueView, 3 * kInlineFields> field_metadata(3 * n);
  InlineArray<std::string, 2 * kInlineFields> json_texts(2 * n);
  for (size_t i = 0; i < n; ++i) {
    const Field& f = *frame.Fields[i];
    std::optional<FieldEncoding> enc = EncodingOf(f.Type());
    if (!enc) {
      return base::Errorf("unsupported type for conversion to arrow: %s", StorageTypeName(f).c_str());
    }
    internal::ArrowKeyValueView* kv = &field_metadata[3 * i];
    size_t count = 0;
    // Keys in ascending order: "config" < "labels" < "tstype".
    if (f.Config) {
      std::string& config = json_texts[2 * i];
      config.reserve(kJSONReserve);
      json::Writer w(config, json::Escape::kHTML);
      ORVANE_RETURN_IF_ERROR(f.Config->WriteJSON(w, json::FloatFormat::kJSONExp1));
      kv[count++] = {"config", config};
    }
    if (f.Labels) {
      std::string& labels = json_texts[2 * i + 1];
      labels.reserve(kJSONReserve);
      f.Labels->AppendJSON(labels, json::Escape::kHTML);
      kv[count++] = {"labels", labels};
    }
    kv[count++] = {"tstype", enc->tstype};
    fields[i] = internal::ArrowFieldView{f.Name, std::move(enc->type), f.Nullable(), {kv, count}};
  }
  // Keys in ascending order: "meta" < "name" < "refId".
  std::string meta;
  internal::ArrowKeyValueView schema_metadata[3];
  size_t count = 0;
  if (frame.Meta) {
    meta.reserve(kJSONReserve);
    json::Writer w(meta, json::Escape::kHTML);
    ORVANE_RETURN_IF_ERROR(frame.Meta->WriteJSON(w, json::FloatFormat::kJSONExp1));
    schema_metadata[count++] = {"meta", meta};
  }
  schema_metadata[count++] = {"name", frame.Name};
  schema_metadata[count++] = {"refId", frame.RefID};

  InlineArray<ArrowColumnPlan, kInlineFields> columns(n);
  for (size_t i = 0; i < n; ++i) ORVANE_RETURN_IF_ERROR(PlanField(*frame.Fields[i], i, columns[i]));
  return internal::WriteArrowFileInto(internal::ArrowSchemaView{fields.span(), {schema_metadata, count}}, rows,
                                      columns.span(), out);
}

base::Result<std::vector<std::string>> MarshalArrow(const Frames& frames) {
  std::vector<std::string> out;
  out.reserve(frames.size());
  for (const auto& frame : frames) {
    if (!frame) return base::New("frame can not be nil");
    ORVANE_ASSIGN_OR_RETURN(std::string file, MarshalArrow(*frame));
    out.push_back(std::move(file));
  }
  return out;
}

}  // namespace orvane::data
