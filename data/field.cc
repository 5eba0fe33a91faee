#include "data/field.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "base/strings.h"
#include "base/usage_fault.h"

namespace orvane::data {

namespace internal {

void ThrowFieldTypeMismatch(const std::string& name, FieldType have, FieldType want) {
  if (have == FieldTypeUnknown) {
    base::ThrowUsageFault("field '" + name + "' has no vector");
  }
  base::ThrowUsageFault("field '" + name + "' of type " + have.String() + " accessed as " + want.String());
}

void ThrowUnsupportedFieldValues(const std::string& name, const base::Any& values) {
  base::ThrowUsageFault("field '" + name + "' specified with unsupported type " + values.TypeName());
}

}  // namespace internal

Field::Field(std::string name, std::optional<data::Labels> labels, std::unique_ptr<vector> values)
    : Name(std::move(name)),
      Labels(std::move(labels)),
      vector_(std::move(values)),
      type_(vector_ ? vector_->Type() : FieldTypeUnknown) {}

Field::Field(const Field& other)
    : Name(other.Name),
      Labels(other.Labels),
      Config(other.Config),
      vector_(other.vector_ ? other.vector_->Clone() : nullptr),
      type_(other.type_) {}

Field& Field::operator=(const Field& other) {
  if (this != &other) *this = Field(other);
  return *this;
}

Field::~Field() = default;

vector& Field::vec() {
  if (!vector_) internal::ThrowFieldTypeMismatch(Name, FieldTypeUnknown, FieldTypeUnknown);
  return *vector_;
}

const vector& Field::vec() const {
  if (!vector_) internal::ThrowFieldTypeMismatch(Name, FieldTypeUnknown, FieldTypeUnknown);
  return *vector_;
}

void Field::AppendAll(const Field* other) {
  if (other == nullptr || !other->vector_ || other->vector_->Len() == 0) return;
  vec().AppendVector(*other->vector_);
}

namespace {

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The standard parsing of a 64-bit float: an optional sign, then a decimal number with an
// optional exponent, a hexadecimal one ("0x1.8p3", exponent required), "Inf", "Infinity" or "NaN"
// (any letter case). A value beyond the range of a double fails with "value out of range".
base::Result<double> ParseFloat(std::string_view text) {
  auto syntax = [&] { return base::New("parsing " + base::Quote(text) + ": invalid syntax"); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntax();
  if (EqualFoldASCII(s, "inf") || EqualFoldASCII(s, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (EqualFoldASCII(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
  std::chars_format format = std::chars_format::general;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    if (s.find_first_of("pP") == std::string_view::npos) return syntax();
    format = std::chars_format::hex;
  }
  // from_chars would take these as the start of "inf"/"nan" or of a second sign.
  if (s[0] == '+' || s[0] == '-' ||
      !(std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '.' ||
        (format == std::chars_format::hex && std::isxdigit(static_cast<unsigned char>(s[0]))))) {
    return syntax();
  }
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, format);
  if (end != s.data() + s.size()) return syntax();
  if (ec == std::errc::result_out_of_range) {
    // Overflow fails; underflow gives the nearest value (0 or a subnormal), as strtod does.
    std::string copy(text);
    errno = 0;
    double r = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(r)) return base::New("parsing " + base::Quote(text) + ": value out of range");
    return r;
  }
  if (ec != std::errc()) return syntax();
  return negative ? -v : v;
}

// Milliseconds since the Unix epoch, truncated towards zero, computed without the wrap of a
// nanosecond count outside 1677..2262.
double TimeToMillis(const base::Time& t) {
  int64_t sec = t.Unix();
  int64_t nsec = t.Nanosecond();  // in [0, 1e9)
  int64_t ms = sec * 1000 + nsec / 1000000;
  if (sec < 0 && nsec % 1000000 != 0) ms += 1;  // floor -> truncation for negative instants
  return static_cast<double>(ms);
}

// How a row converts: its value, or that it is null, or the error of a text that does not parse.
enum class Conversion { kValue, kNull, kError };

template <class T>
Conversion PlainToFloat(const T& v, double& out, base::Error& err) {
  if constexpr (std::is_same_v<T, std::string>) {
    base::Result<double> r = ParseFloat(v);
    if (!r.ok()) {
      err = r.error();
      return Conversion::kError;
    }
    out = *r;
  } else if constexpr (std::is_same_v<T, bool>) {
    out = v ? 1.0 : 0.0;
  } else if constexpr (std::is_same_v<T, base::Time>) {
    out = TimeToMillis(v);
  } else {
    out = static_cast<double>(v);
  }
  return Conversion::kValue;
}

template <int kType>
Conversion RowToFloat(const Field& f, int64_t i, double& out, base::Error& err) {
  using E = ElementOf<kType>;
  const auto& values = static_cast<const VectorOf<E>&>(*f.Vector()).values();
  const E& e = values[static_cast<size_t>(i)];
  if constexpr (ElementTraits<E>::kNullable) {
    if (!e.has_value()) return Conversion::kNull;
    return PlainToFloat(*e, out, err);
  } else {
    return PlainToFloat(e, out, err);
  }
}

using RowToFloatFn = Conversion (*)(const Field&, int64_t, double&, base::Error&);

template <int... kTypes>
constexpr std::array<RowToFloatFn, 26> RowToFloatTable(std::integer_sequence<int, kTypes...>) {
  return {&RowToFloat<kTypes + 1>...};
}

// Types 1..26 convert; JSON (27, 28) and enum (29, 30) do not.
constexpr auto kRowToFloat = RowToFloatTable(std::make_integer_sequence<int, 26>());

// One dispatch on the type and one bounds check per call: FloatAt runs once per cell in
// consumers that walk whole frames.
Conversion ConvertRow(const Field& f, int64_t i, double& value, base::Error& err) {
  const vector* v = f.Vector();
  if (i < 0 || i >= v->Len()) internal::ThrowIndexOutOfRange(i, v->Len());
  FieldType t = f.Type();
  if (t.value() >= 27) {
    err = base::New("unsupported field type " + t.String());
    return Conversion::kError;
  }
  return kRowToFloat[static_cast<size_t>(t.value() - 1)](f, i, value, err);
}

}  // namespace

base::Result<std::optional<double>> Field::NullableFloatAt(int64_t i) const {
  vec();  // a field without a vector is a usage fault
  double value = 0;
  base::Error err;
  switch (ConvertRow(*this, i, value, err)) {
    case Conversion::kValue:
      return std::optional<double>(value);
    case Conversion::kNull:
      return std::optional<double>();
    case Conversion::kError:
      break;
  }
  return err;
}

base::Result<double> Field::FloatAt(int64_t i) const {
  vec();
  double value = 0;
  base::Error err;
  switch (ConvertRow(*this, i, value, err)) {
    case Conversion::kValue:
      return value;
    case Conversion::kNull:
      // A null boolean counts as false; every other null as NaN.
      return type_ == FieldTypeNullableBool ? 0.0 : std::numeric_limits<double>::quiet_NaN();
    case Conversion::kError:
      break;
  }
  return err;
}

namespace {

template <int kType>
std::unique_ptr<Field> TryNewField(std::string& name, std::optional<Labels>& labels, const base::Any& values) {
  if (const auto* list = values.Get<std::vector<ElementOf<kType>>>()) {
    return NewField(std::move(name), std::move(labels), *list);
  }
  return nullptr;
}

template <int... kTypes>
std::unique_ptr<Field> NewFieldFromAny(std::string& name, std::optional<Labels>& labels, const base::Any& values,
                                       std::integer_sequence<int, kTypes...>) {
  std::unique_ptr<Field> f;
  ((f = TryNewField<kTypes + 1>(name, labels, values)) || ...);
  return f;
}

}  // namespace

std::unique_ptr<Field> NewField(std::string name, std::optional<Labels> labels, const base::Any& values) {
  std::unique_ptr<Field> f = NewFieldFromAny(name, labels, values, std::make_integer_sequence<int, 30>());
  if (!f) internal::ThrowUnsupportedFieldValues(name, values);
  return f;
}

std::unique_ptr<Field> NewFieldFromFieldType(FieldType type, int64_t n) {
  return std::make_unique<Field>(std::string(), std::nullopt, NewVector(type, n));
}

}  // namespace orvane::data
