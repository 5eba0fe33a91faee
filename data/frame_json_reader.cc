#include "data/frame_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "base/usage_fault.h"
#include "data/internal/frame_json_forms.h"
#include "json/reader.h"
#include "json/writer.h"

namespace orvane::data {
namespace {

using internal::kNullableForm;
using internal::NilField;
using internal::ValueOf;
using json::FloatFormat;
using json::Kind;

// Calls fn(std::type_identity<E>{}) with the element form E of `type` (1..30).
template <class F>
decltype(auto) WithElementForm(FieldType type, F&& fn) {
  switch (type.value()) {
// One case per field type, laid out by hand.
// clang-format off
#define ORVANE_FRAME_JSON_CASE(n) \
  case n:                         \
    return fn(std::type_identity<ElementOf<n>>{});
    ORVANE_FRAME_JSON_CASE(1) ORVANE_FRAME_JSON_CASE(2) ORVANE_FRAME_JSON_CASE(3)
    ORVANE_FRAME_JSON_CASE(4) ORVANE_FRAME_JSON_CASE(5) ORVANE_FRAME_JSON_CASE(6)
    ORVANE_FRAME_JSON_CASE(7) ORVANE_FRAME_JSON_CASE(8) ORVANE_FRAME_JSON_CASE(9)
    ORVANE_FRAME_JSON_CASE(10) ORVANE_FRAME_JSON_CASE(11) ORVANE_FRAME_JSON_CASE(12)
    ORVANE_FRAME_JSON_CASE(13) ORVANE_FRAME_JSON_CASE(14) ORVANE_FRAME_JSON_CASE(15)
    ORVANE_FRAME_JSON_CASE(16) ORVANE_FRAME_JSON_CASE(17) ORVANE_FRAME_JSON_CASE(18)
    ORVANE_FRAME_JSON_CASE(19) ORVANE_FRAME_JSON_CASE(20) ORVANE_FRAME_JSON_CASE(21)
    ORVANE_FRAME_JSON_CASE(22) ORVANE_FRAME_JSON_CASE(23) ORVANE_FRAME_JSON_CASE(24)
    ORVANE_FRAME_JSON_CASE(25) ORVANE_FRAME_JSON_CASE(26) ORVANE_FRAME_JSON_CASE(27)
    ORVANE_FRAME_JSON_CASE(28) ORVANE_FRAME_JSON_CASE(29) ORVANE_FRAME_JSON_CASE(30)
#undef ORVANE_FRAME_JSON_CASE
    default:
      break;
  }
  // clang-format on
  base::ThrowUsageFault("unsupported FieldType");
}

// Typed reader names, as they appear in the errors of a "values" array of the wrong length.
struct ReaderNames {
  const char* reader;  // for "expected array"
  const char* close;   // for "expected close array"
};

ReaderNames NamesOf(FieldType t) {
  static constexpr const char* kPlain[] = {
      "",
      "readInt8VectorJSON",
      "readNullableInt8VectorJSON",
      "readInt16VectorJSON",
      "readNullableInt16VectorJSON",
      "readInt32VectorJSON",
      "readNullableInt32VectorJSON",
      "readInt64VectorJSON",
      "readNullableInt64VectorJSON",
      "readUint8VectorJSON",
      "readNullableUint8VectorJSON",
      "readUint16VectorJSON",
      "readNullableUint16VectorJSON",
      "readUint32VectorJSON",
      "readNullableUint32VectorJSON",
      "readUint64VectorJSON",
      "readNullableUint64VectorJSON",
      "readFloat32VectorJSON",
      "readNullableFloat32VectorJSON",
      "readFloat64VectorJSON",
      "readNullableFloat64VectorJSON",
      "readStringVectorJSON",
      "readNullableStringVectorJSON",
      "readBoolVectorJSON",
      "readNullableBoolVectorJSON",
      "readTimeVectorJSON",
      "readTimeVectorJSON",
      "readJSONVectorJSON",
      "readJSONVectorJSON",
      "readEnumVectorJSON",
      "readNullableEnumVectorJSON",
  };
  const int v = t.value();
  const char* reader = kPlain[v];
  // Nullable readers name themselves in both errors; the plain ones and the shared instant and
  // raw-JSON readers say "read" for the surplus element.
  const bool own_close = v % 2 == 0 && !t.Time() && !t.JSON();
  return ReaderNames{reader, own_close ? reader : "read"};
}

// The x86-64 conversion of a double to a signed 64-bit integer: truncation towards zero, and the
// "integer indefinite" value for anything out of range.
int64_t TruncToInt64(double d) {
  if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) return static_cast<int64_t>(d);
  return std::numeric_limits<int64_t>::min();
}

base::Error SyntaxError(std::string_view text) {
  return base::New("parsing " + base::Quote(text) + ": invalid syntax");
}
base::Error RangeError(std::string_view text) {
  return base::New("parsing " + base::Quote(text) + ": value out of range");
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  const char l = static_cast<char>(c | 0x20);
  if (l >= 'a' && l <= 'z') return l - 'a' + 10;
  return 99;
}

// Whether the underscores of `s` (sign and base prefix included) stand between digits, as in
// integer literals: "1_000", "0x_ff"; not "_1", "1__0", "1_".
bool UnderscoresOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    const char l = static_cast<char>(s[1] | 0x20);
    if (l == 'b' || l == 'o' || l == 'x') {
      i = 2;
      saw = '0';
      hex = l == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    const char l = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && l >= 'a' && l <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// An unsigned integer with an optional base prefix: 0x/0X hexadecimal, 0o/0O or a leading 0
// octal, 0b/0B binary, else decimal; underscores may separate digits.
base::Result<uint64_t> ParseUintPrefixed(std::string_view text, std::string_view whole) {
  std::string_view s = text;
  if (s.empty()) return SyntaxError(whole);
  int base = 10;
  if (s[0] == '0') {
    const char l = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : 0;
    if (l == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (l == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (l == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t v = 0;
  bool underscores = false;
  bool overflow = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    const int d = DigitValue(c);
    if (d >= base) return SyntaxError(whole);
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      overflow = true;
    } else {
      v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
  }
  if (underscores && !UnderscoresOK(whole)) return SyntaxError(whole);
  if (overflow) return RangeError(whole);
  return v;
}

base::Result<uint64_t> ParseUint(std::string_view text) { return ParseUintPrefixed(text, text); }

base::Result<int64_t> ParseInt(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  base::Result<uint64_t> u = ParseUintPrefixed(s, text);
  if (!u.ok()) return u.error();
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (negative ? *u > kLimit : *u >= kLimit) return RangeError(text);
  return negative ? static_cast<int64_t>(0 - *u) : static_cast<int64_t>(*u);
}

bool EqualFold(std::string_view a, std::string_view b) { return json::Reader::MatchKey(a, b, /*ignore_case=*/true); }

// The standard parsing of a 64-bit float: an optional sign, then a decimal number with optional
// exponent, a hexadecimal one with a binary exponent ("0x1.8p3"), "Inf", "Infinity" or "NaN"
// (any letter case). Beyond the range of a double: "value out of range".
base::Result<double> ParseFloat(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return SyntaxError(text);
  if (EqualFold(s, "inf") || EqualFold(s, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (EqualFold(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
  std::chars_format format = std::chars_format::general;
  if (s.size() > 2 && s[0] == '0' && (s[1] | 0x20) == 'x') {
    s.remove_prefix(2);
    if (s.find_first_of("pP") == std::string_view::npos) return SyntaxError(text);
    format = std::chars_format::hex;
  }
  const auto starts_number = [&](char c) {
    return (c >= '0' && c <= '9') || c == '.' || (format == std::chars_format::hex && DigitValue(c) < 16);
  };
  if (!starts_number(s[0])) return SyntaxError(text);
  double v = 0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), v, format);
  if (res.ptr != s.data() + s.size()) return SyntaxError(text);
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow fails; underflow gives the nearest value, as the C library's parser does.
    const std::string copy(text);
    const double r = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(r)) return RangeError(text);
    return r;
  }
  if (res.ec != std::errc()) return SyntaxError(text);
  return negative ? -v : v;
}

// The name of a JSON value's kind in conversion errors.
const char* KindName(Kind k) {
  switch (k) {
    case Kind::kString:
      return "string";
    case Kind::kBool:
      return "bool";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
    default:
      return "number";
  }
}

class FrameReader {
 public:
  FrameReader(json::Reader& r, Frame& frame) : r_(r), frame_(frame) {}

  // One document (or null) at the reader's position.
  bool Document() {
    return r_.ReadObject([this](std::string_view key) {
      if (key == "schema") return Schema();
      if (key == "data") return Data();
      r_.ReportError("bind l1", "unexpected field: " + std::string(key));
      return false;
    });
  }

  // The frame's own error when there is one, else the reader's.
  base::Error Err() const { return own_ ? own_ : r_.error(); }
  const base::Error& own() const { return own_; }

 private:
  bool Fail(base::Error e) {
    if (!own_ && r_.ok()) own_ = std::move(e);
    return false;
  }

  // --- Schema ---------------------------------------------------------------------------------

  struct FieldSpec {
    std::string name;
    std::optional<Labels> labels;
    std::shared_ptr<FieldConfig> config;
    std::optional<FieldType> type;
    bool nullable = false;
  };

  // A string member of the generic decoding: null leaves the value as it is.
  bool ReadText(std::string& out) {
    if (r_.TryReadNull()) return true;
    return r_.ReadString(out);
  }

  bool ReadTypeInfo(FieldSpec& field_spec) {
    return r_.ReadObject([&](std::string_view key) {
      if (EqualFold(key, "frame")) {
        if (r_.TryReadNull()) return true;
        FieldType t;
        if (!t.ReadJSON(r_)) return false;
        field_spec.type = t;
        return true;
      }
      if (EqualFold(key, "nullable")) {
        if (r_.TryReadNull()) return true;
        return r_.ReadBool(field_spec.nullable);
      }
      return r_.Skip();
    });
  }

  bool ReadFieldSpec(FieldSpec& field_spec) {
    return r_.ReadObject([&](std::string_view key) {
      if (EqualFold(key, "name")) return ReadText(field_spec.name);
      if (EqualFold(key, "labels")) {
        if (r_.TryReadNull()) {
          field_spec.labels.reset();
          return true;
        }
        Labels l;
        if (!l.ReadJSON(r_)) return false;
        field_spec.labels = std::move(l);
        return true;
      }
      if (EqualFold(key, "config")) {
        if (r_.TryReadNull()) {
          field_spec.config.reset();
          return true;
        }
        auto c = std::make_shared<FieldConfig>();
        if (!c->ReadJSON(r_)) return false;
        field_spec.config = std::move(c);
        return true;
      }
      if (EqualFold(key, "typeInfo")) return ReadTypeInfo(field_spec);
      return r_.Skip();
    });
  }

  bool Schema() {
    std::string name, ref_id;
    std::shared_ptr<FrameMeta> meta;
    std::vector<FieldSpec> fields;
    const bool read = r_.ReadObject([&](std::string_view key) {
      if (EqualFold(key, "name")) return ReadText(name);
      if (EqualFold(key, "refId")) return ReadText(ref_id);
      if (EqualFold(key, "meta")) {
        if (r_.TryReadNull()) {
          meta.reset();
          return true;
        }
        auto m = std::make_shared<FrameMeta>();
        if (!m->ReadJSON(r_)) return false;
        meta = std::move(m);
        return true;
      }
      if (EqualFold(key, "fields")) {
        fields.clear();
        return r_.ReadArray([&] {
          fields.emplace_back();
          return ReadFieldSpec(fields.back());
        });
      }
      return r_.Skip();
    });
    if (!read) return false;
    for (size_t k = 0; k < fields.size(); ++k) {
      if (!fields[k].type) return Fail(base::Errorf("schema field at index %zu has no type", k));
    }
    frame_.Name = std::move(name);
    frame_.RefID = std::move(ref_id);
    frame_.Meta = std::move(meta);
    frame_.Fields.reserve(frame_.Fields.size() + fields.size());
    for (FieldSpec& field_spec : fields) {
      const FieldType t = field_spec.nullable ? field_spec.type->NullableType() : *field_spec.type;
      std::unique_ptr<Field> f = NewFieldFromFieldType(t, 0);
      f->Name = std::move(field_spec.name);
      f->Labels = std::move(field_spec.labels);
      f->Config = std::move(field_spec.config);
      frame_.Fields.push_back(std::move(f));
    }
    return true;
  }

  // --- Data -----------------------------------------------------------------------------------

  bool Data() {
    values_read_ = false;
    pending_nanos_.clear();
    return r_.ReadObject([this](std::string_view key) {
      if (key == "values") return Values();
      if (key == "entities") return Entities();
      if (key == "nanos") return Nanos();
      return r_.Skip();
    });
  }

  // The field at `index` for a side table or a values array; null (with the error recorded) when
  // there is none.
  Field* FieldFor(size_t index, const char* what) {
    if (index >= frame_.Fields.size()) {
      Fail(base::Errorf("%s entry %zu has no field: the frame has %zu fields", what, index, frame_.Fields.size()));
      return nullptr;
    }
    Field* f = frame_.Fields[index].get();
    if (f == nullptr || !f->HasVector()) {
      Fail(NilField(index));
      return nullptr;
    }
    return f;
  }

  bool Values() {
    size_t column = 0;
    int64_t rows = 0;
    const bool read = r_.ReadArray([&] {
      if (frame_.Fields.empty()) {
        return Fail(base::New("fields is nil, malformed key order or frame without schema"));
      }
      Field* f = FieldFor(column, "values");
      if (f == nullptr) return false;
      const bool ok = WithElementForm(f->Type(), [&](auto form) {
        using E = typename decltype(form)::type;
        return column == 0 ? ReadFirstColumn<E>(*f, rows) : ReadColumn<E>(*f, rows);
      });
      if (!ok || !ApplyPendingNanos(column, *f)) return false;
      ++column;
      return true;
    });
    values_read_ = true;
    return read;
  }

  // The first column: every element converted for the column; its length is the row count.
  // After an element of a float64 column: the numbers that follow it, up to `max`, in bulk.
  // Gives how many were read (check the reader for an error).
  template <class E>
  size_t NumberRun(ColumnArray<E>& column, size_t max) {
    size_t total = 0;
    if constexpr (std::is_same_v<ValueOf<E>, double>) {
      double buf[256];
      while (total < max) {
        const size_t want = std::min(max - total, std::size(buf));
        const size_t got = r_.ReadDoubleElements(buf, want);
        for (size_t k = 0; k < got; ++k) column.PushBack(E(buf[k]));
        total += got;
        if (got < want) break;
      }
    }
    return total;
  }

  template <class E>
  bool ReadFirstColumn(Field& f, int64_t& rows) {
    ColumnArray<E> column;
    const bool read = r_.ReadArray([&] {
      if (!LenientElement<E>(f.Type(), column)) return false;
      NumberRun(column, std::numeric_limits<size_t>::max());
      return r_.ok();
    });
    if (!read) return false;
    rows = static_cast<int64_t>(column.size());
    f.Typed<E>().values() = std::move(column);
    return true;
  }

  template <class E>
  bool LenientElement(FieldType type, ColumnArray<E>& column) {
    using T = ValueOf<E>;
    const Kind kind = r_.Peek();
    if (kind == Kind::kNull) {
      if constexpr (std::is_same_v<T, int64_t> && !kNullableForm<E>) {
        int64_t v;
        return r_.ReadInt64(v);  // fails: plain 64-bit integers take no null
      } else {
        if (!r_.ReadNull()) return false;
        if constexpr (std::is_same_v<T, json::RawMessage>) {
          column.PushBack(E(json::RawMessage{}));  // an empty value, even in the nullable twin
        } else {
          column.PushBack(E{});
        }
        return true;
      }
    }
    T v{};
    if (!LenientValue(type, kind, v)) return false;
    column.PushBack(E(std::move(v)));
    return true;
  }

  template <class T>
  bool LenientValue(FieldType type, Kind kind, T& v) {
    if (kind == Kind::kInvalid || kind == Kind::kEnd) return r_.Skip();  // the reader's error
    if constexpr (std::is_same_v<T, int64_t>) {
      return r_.ReadInt64(v);
    } else if constexpr (std::is_same_v<T, uint64_t>) {
      if (kind != Kind::kString) return r_.ReadUint64(v);
      std::string_view s;
      if (!r_.ReadStringView(s)) return false;
      base::Result<uint64_t> u = ParseUint(s);
      if (!u.ok()) {
        r_.ReportError(type.Nullable() ? "readArrayOfNumbers[*uint64]" : "readArrayOfNumbers[uint64]",
                       "cannot parse string");
        return false;
      }
      v = *u;
      return true;
    } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      int64_t i;
      if (!LenientInt(kind, i)) return false;
      v = static_cast<T>(i);  // the low bits
      return true;
    } else if constexpr (std::is_same_v<T, EnumItemIndex>) {
      int64_t i;
      if (!LenientInt(kind, i)) return false;
      v = static_cast<EnumItemIndex>(static_cast<uint16_t>(i));
      return true;
    } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
      double d;
      if (kind == Kind::kNumber) {
        if (!r_.ReadDouble(d)) return false;
      } else if (kind == Kind::kString) {
        std::string_view s;
        if (!r_.ReadStringView(s)) return false;
        base::Result<double> p = ParseFloat(s);
        if (!p.ok()) return Fail(p.error());
        d = *p;
      } else {
        return Fail(base::Errorf("unable to convert float64 in json [%s]", KindName(kind)));
      }
      v = static_cast<T>(d);
      return true;
    } else if constexpr (std::is_same_v<T, std::string>) {
      switch (kind) {
        case Kind::kString:
          return r_.ReadString(v);
        case Kind::kNumber: {
          double d;
          if (!r_.ReadDouble(d)) return false;
          char buf[json::kMaxNumberLength];
          v.assign(buf, json::FormatDouble(buf, d, FloatFormat::kGeneral));
          return true;
        }
        case Kind::kBool: {
          bool b;
          if (!r_.ReadBool(b)) return false;
          v = b ? "true" : "false";
          return true;
        }
        default: {  // an array or an object: its JSON text
          std::string_view raw;
          if (!r_.Capture(raw)) return false;
          v.assign(raw);
          return true;
        }
      }
    } else if constexpr (std::is_same_v<T, bool>) {
      if (kind != Kind::kBool) {
        return Fail(base::Errorf("unable to convert bool in json [%s]", KindName(kind)));
      }
      return r_.ReadBool(v);
    } else if constexpr (std::is_same_v<T, base::Time>) {
      if (kind != Kind::kNumber) return Fail(base::New("error reading time"));
      double d;
      if (!r_.ReadDouble(d)) return false;
      v = base::Time::UnixMilli(TruncToInt64(d));
      return true;
    } else {
      static_assert(std::is_same_v<T, json::RawMessage>);
      std::string_view raw;
      if (!r_.Capture(raw)) return false;
      v.bytes.assign(raw);
      return true;
    }
  }

  // A JSON number truncated towards zero, or a text parsed as a signed 64-bit integer.
  bool LenientInt(Kind kind, int64_t& out) {
    if (kind == Kind::kNumber) {
      double d;
      if (!r_.ReadDouble(d)) return false;
      out = TruncToInt64(d);
      return true;
    }
    if (kind == Kind::kString) {
      std::string_view s;
      if (!r_.ReadStringView(s)) return false;
      base::Result<int64_t> i = ParseInt(s);
      if (!i.ok()) return Fail(i.error());
      out = *i;
      return true;
    }
    return Fail(base::Errorf("unable to convert int64 in json [%s]", KindName(kind)));
  }

  // A following column: exactly `rows` elements of the column's kind, or null.
  template <class E>
  bool ReadColumn(Field& f, int64_t rows) {
    const ReaderNames names = NamesOf(f.Type());
    ColumnArray<E> column;
    if (r_.TryReadNull()) {
      if (rows == 0) {
        f.Typed<E>().values() = std::move(column);
        return true;
      }
      r_.ReportError(names.reader, "expected array");
      return false;
    }
    if (!r_.ReadArrayStart()) return false;
    column.Reserve(static_cast<size_t>(rows));
    for (int64_t i = 0; i < rows;) {
      if (!r_.NextElement()) {
        if (r_.ok()) r_.ReportError(names.reader, "expected array");
        return false;
      }
      if (!StrictElement(column)) return false;
      ++i;
      i += static_cast<int64_t>(NumberRun(column, static_cast<size_t>(rows - i)));
      if (!r_.ok()) return false;
    }
    if (r_.NextElement()) {
      r_.ReportError(names.close, "expected close array");
      return false;
    }
    if (!r_.ok()) return false;
    f.Typed<E>().values() = std::move(column);
    return true;
  }

  template <class E>
  bool StrictElement(ColumnArray<E>& column) {
    using T = ValueOf<E>;
    if (r_.TryReadNull()) {
      column.PushBack(E{});
      return true;
    }
    T v{};
    if (!StrictValue(v)) return false;
    column.PushBack(E(std::move(v)));
    return true;
  }

  // An integer that must fit T: the reader's out-of-range error names the type.
  template <class T>
  bool ReadBounded(T& v, const char* operation) {
    const size_t start = r_.position();
    using Wide = std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>;
    Wide w;
    if constexpr (std::is_signed_v<T>) {
      if (!r_.ReadInt64(w)) return false;
    } else {
      if (!r_.ReadUint64(w)) return false;
    }
    if (w < static_cast<Wide>(std::numeric_limits<T>::min()) || w > static_cast<Wide>(std::numeric_limits<T>::max())) {
      std::string_view text = r_.input().substr(start, r_.position() - start);
      while (!text.empty() && (text[0] == ' ' || text[0] == '\t' || text[0] == '\n' || text[0] == '\r')) {
        text.remove_prefix(1);
      }
      r_.ReportError(operation, "number out of range: " + std::string(text));
      return false;
    }
    v = static_cast<T>(w);
    return true;
  }

  bool StrictValue(int8_t& v) { return ReadBounded(v, "ReadInt8"); }
  bool StrictValue(int16_t& v) { return ReadBounded(v, "ReadInt16"); }
  bool StrictValue(int32_t& v) { return r_.ReadInt32(v); }
  bool StrictValue(int64_t& v) { return r_.ReadInt64(v); }
  bool StrictValue(uint8_t& v) { return ReadBounded(v, "ReadUint8"); }
  bool StrictValue(uint16_t& v) { return ReadBounded(v, "ReadUint16"); }
  bool StrictValue(uint32_t& v) { return ReadBounded(v, "ReadUint32"); }
  bool StrictValue(uint64_t& v) { return r_.ReadUint64(v); }
  bool StrictValue(float& v) { return r_.ReadFloat(v); }
  bool StrictValue(double& v) { return r_.ReadDouble(v); }
  bool StrictValue(std::string& v) { return r_.ReadString(v); }
  bool StrictValue(bool& v) { return r_.ReadBool(v); }
  bool StrictValue(base::Time& v) {
    int64_t ms;
    if (!r_.ReadInt64(ms)) return false;
    v = base::Time::UnixMilli(ms);
    return true;
  }
  bool StrictValue(json::RawMessage& v) {
    std::string_view raw;
    if (!r_.Capture(raw)) return false;
    v.bytes.assign(raw);
    return true;
  }
  bool StrictValue(EnumItemIndex& v) {
    uint16_t i;
    if (!ReadBounded(i, "ReadEnum")) return false;
    v = static_cast<EnumItemIndex>(i);
    return true;
  }

  // --- Side tables ----------------------------------------------------------------------------

  bool Entities() {
    size_t index = 0;
    return r_.ReadArray([&] {
      const size_t k = index++;
      if (r_.Peek() != Kind::kObject) return r_.Skip();
      Field* f = FieldFor(k, "entities");
      if (f == nullptr) return false;
      const FieldType base_type = f->Type().NonNullableType();
      if (base_type != FieldTypeFloat32 && base_type != FieldTypeFloat64) {
        return Fail(base::Errorf("entities entry %zu is for field %zu of type %s, not a floating-point one", k, k,
                                 f->Type().String().c_str()));
      }
      return r_.ReadObject([&](std::string_view key) {
        const double value = key == "Inf"      ? std::numeric_limits<double>::infinity()
                             : key == "NegInf" ? -std::numeric_limits<double>::infinity()
                                               : std::numeric_limits<double>::quiet_NaN();
        return r_.ReadArray([&] {
          int64_t row;
          if (!r_.ReadInt64(row)) return false;
          if (row < 0 || row >= f->Len()) {
            return Fail(base::Errorf("entities row %lld of field %zu is out of range with %lld rows",
                                     static_cast<long long>(row), k, static_cast<long long>(f->Len())));
          }
          SetFloat(*f, static_cast<size_t>(row), value);
          return true;
        });
      });
    });
  }

  static void SetFloat(Field& f, size_t row, double value) {
    switch (f.Type().value()) {
      case FieldTypeFloat32:
        f.MutableValues<float>()[row] = static_cast<float>(value);
        break;
      case FieldTypeNullableFloat32:
        f.MutableValues<std::optional<float>>()[row] = static_cast<float>(value);
        break;
      case FieldTypeFloat64:
        f.MutableValues<double>()[row] = value;
        break;
      default:
        f.MutableValues<std::optional<double>>()[row] = value;
        break;
    }
  }

  bool Nanos() {
    size_t index = 0;
    return r_.ReadArray([&] {
      const size_t k = index++;
      if (r_.Peek() != Kind::kArray) return r_.Skip();
      Field* f = FieldFor(k, "nanos");
      if (f == nullptr) return false;
      if (!f->Type().Time()) {
        return Fail(base::Errorf("nanos entry %zu is for field %zu of type %s, not a time one", k, k,
                                 f->Type().String().c_str()));
      }
      std::vector<int64_t> list;
      if (!r_.ReadArray([&] {
            int64_t ns;
            if (!r_.ReadInt64(ns)) return false;
            list.push_back(ns);
            return true;
          })) {
        return false;
      }
      if (values_read_) return AddNanos(*f, k, list);
      // Kept until the field's values are read.
      if (pending_nanos_.size() <= k) pending_nanos_.resize(k + 1);
      pending_nanos_[k] = std::move(list);
      return true;
    });
  }

  bool ApplyPendingNanos(size_t column, Field& f) {
    if (column >= pending_nanos_.size() || !pending_nanos_[column]) return true;
    if (!f.Type().Time()) {
      return Fail(base::Errorf("nanos entry %zu is for field %zu of type %s, not a time one", column, column,
                               f.Type().String().c_str()));
    }
    return AddNanos(f, column, *pending_nanos_[column]);
  }

  // Adds list[k] nanoseconds to the instant of row k when that row is not null.
  bool AddNanos(Field& f, size_t index, const std::vector<int64_t>& list) {
    if (static_cast<int64_t>(list.size()) > f.Len()) {
      return Fail(base::Errorf("nanos entry %zu has %zu values for field %zu with %lld rows", index, list.size(), index,
                               static_cast<long long>(f.Len())));
    }
    if (f.Type() == FieldTypeTime) {
      std::span<base::Time> rows = f.MutableValues<base::Time>();
      for (size_t k = 0; k < list.size(); ++k) rows[k] = rows[k].Add(base::Duration(list[k]));
    } else {
      std::span<std::optional<base::Time>> rows = f.MutableValues<std::optional<base::Time>>();
      for (size_t k = 0; k < list.size(); ++k) {
        if (rows[k]) *rows[k] = rows[k]->Add(base::Duration(list[k]));
      }
    }
    return true;
  }

  json::Reader& r_;
  Frame& frame_;
  base::Error own_;
  // State of the data object being read.
  bool values_read_ = false;
  std::vector<std::optional<std::vector<int64_t>>> pending_nanos_;
};

// Reads one document into `frame`; nothing but whitespace may follow.
base::Error ReadWholeDocument(Frame& frame, std::string_view data) {
  json::Reader r(data);
  FrameReader fr(r, frame);
  if (!fr.Document()) return fr.Err();
  if (!r.ReadEnd()) return r.error();
  return nullptr;
}

}  // namespace

// ============================================================================================
// Interfaces
// ============================================================================================

base::Error UnmarshalJSON(Frame& frame, std::string_view data) { return ReadWholeDocument(frame, data); }

base::Error UnmarshalJSON(Frames& frames, std::string_view data) {
  json::Reader r(data);
  base::Error err;
  r.ReadArray([&] {
    auto frame = std::make_shared<Frame>();
    FrameReader fr(r, *frame);
    if (!fr.Document()) {
      err = fr.Err();
      return false;
    }
    frames.push_back(std::move(frame));
    return true;
  });
  if (err) return err;
  if (!r.ok() || !r.ReadEnd()) return r.error();
  return nullptr;
}

bool ReadFrameJSON(json::Reader& r, std::shared_ptr<Frame>& out) {
  if (r.TryReadNull()) {
    out.reset();
    return true;
  }
  if (!r.ok()) return false;
  auto frame = std::make_shared<Frame>();
  FrameReader fr(r, *frame);
  if (!fr.Document()) {
    if (fr.own() && r.ok()) r.ReportError("unmarshalerDecoder", fr.own().Message());
    return false;
  }
  out = std::move(frame);
  return true;
}

}  // namespace orvane::data
