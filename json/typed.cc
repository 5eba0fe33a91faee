#include "json/typed.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "base/strings.h"

namespace orvane::json {
namespace {

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // of a negative Duration

// The units of a duration text, in nanoseconds.
uint64_t UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1000;
  if (unit == "ms") return 1000000;
  if (unit == "s") return 1000000000;
  if (unit == "m") return 60 * uint64_t{1000000000};
  if (unit == "h") return 3600 * uint64_t{1000000000};
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// ".5", ".25" for the fraction `v` of `digits` decimal places; empty when it is zero.
std::string Fraction(uint64_t v, int digits) {
  std::string out(static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  while (!out.empty() && out.back() == '0') out.pop_back();
  return out.empty() ? out : "." + out;
}

bool IsIntegerText(std::string_view number) { return number.find_first_of(".eE") == std::string_view::npos; }

}  // namespace

base::Result<base::Duration> ParseDuration(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return base::Duration(0);
  if (s.empty()) return base::New("invalid duration: empty");
  uint64_t total = 0;
  while (!s.empty()) {
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (whole > (kMaxMagnitude - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    const bool had_whole = i > 0;
    uint64_t frac = 0;
    double scale = 1;
    bool had_frac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      for (; i < s.size() && IsDigit(s[i]); ++i) {
        had_frac = true;
        if (frac > (kMaxMagnitude - 9) / 10) continue;  // digits beyond precision change nothing
        frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
        scale *= 10;
      }
    }
    if (!had_whole && !had_frac) return base::New("invalid duration: expected a number");
    if (overflow) return base::New("invalid duration: out of range");
    size_t end = i;
    while (end < s.size() && s[end] != '.' && !IsDigit(s[end])) ++end;
    const std::string_view unit_text = s.substr(i, end - i);
    if (unit_text.empty()) return base::New("invalid duration: missing unit");
    const uint64_t unit = UnitNanos(unit_text);
    if (unit == 0) return base::New("invalid duration: unknown unit");
    if (whole > kMaxMagnitude / unit) return base::New("invalid duration: out of range");
    uint64_t v = whole * unit;
    if (frac > 0) {
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return base::New("invalid duration: out of range");
    }
    total += v;
    if (total > kMaxMagnitude) return base::New("invalid duration: out of range");
    s.remove_prefix(end);
  }
  if (negative) return base::Duration(static_cast<int64_t>(0 - total));
  if (total > kMaxMagnitude - 1) return base::New("invalid duration: out of range");
  return base::Duration(static_cast<int64_t>(total));
}

std::string FormatDuration(base::Duration d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  const bool negative = n < 0;
  const uint64_t u = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out = negative ? "-" : "";
  if (u < 1000) return out + std::to_string(u) + "ns";
  if (u < 1000000) return out + std::to_string(u / 1000) + Fraction(u % 1000, 3) + "\u00b5s";
  if (u < 1000000000) return out + std::to_string(u / 1000000) + Fraction(u % 1000000, 6) + "ms";
  const uint64_t secs = u / 1000000000;
  const uint64_t hours = secs / 3600, minutes = secs / 60 % 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  return out + std::to_string(secs % 60) + Fraction(u % 1000000000, 9) + "s";
}

namespace internal {

std::string_view FoundText(Kind kind) {
  switch (kind) {
    case Kind::kObject:
      return "an object";
    case Kind::kArray:
      return "an array";
    case Kind::kString:
      return "a string";
    case Kind::kNumber:
      return "a number";
    case Kind::kBool:
      return "a boolean";
    case Kind::kNull:
      return "null";
    case Kind::kEnd:
      return "end of input";
    case Kind::kInvalid:
      break;
  }
  return "invalid JSON";
}

namespace {

bool Problem(Decoder& d, std::string text) {
  d.problem = std::move(text);
  return false;
}

bool RangeProblem(Decoder& d, std::string_view lo, std::string_view hi) {
  return Problem(d, base::StrFormat("expected an integer from %.*s to %.*s, found a number out of range",
                                    static_cast<int>(lo.size()), lo.data(), static_cast<int>(hi.size()), hi.data()));
}

// The reader's complaint about an integer, in the decoder's words.
bool IntegerProblem(Decoder& d, std::string_view lo, std::string_view hi) {
  const auto* err = base::As<ReaderError>(d.r.error());
  if (err == nullptr) return false;
  if (err->message().starts_with("expect integer")) {
    return Problem(d, "expected an integer, found a number with a fraction or exponent");
  }
  if (err->message().starts_with("number out of range") || err->message().starts_with("expect non-negative")) {
    return RangeProblem(d, lo, hi);
  }
  return false;  // not a number at all: the reader's own message
}

}  // namespace

bool Mismatch(Decoder& d, std::string_view expected) {
  const Kind kind = d.r.Peek();
  if (kind == Kind::kInvalid) {
    d.r.Skip();  // the reader records what is wrong with the text
    return false;
  }
  std::string text = "expected ";
  text += expected;
  text += ", found ";
  text += FoundText(kind);
  return Problem(d, std::move(text));
}

bool TooDeep(Decoder& d) { return Problem(d, base::StrFormat("exceeded the maximum nesting of %d", kMaxDecodeDepth)); }

bool DecodeSigned(Decoder& d, int64_t lo, int64_t hi, int64_t& v) {
  const Kind kind = d.r.Peek();
  if (kind == Kind::kNull) return d.r.ReadNull();
  if (kind != Kind::kNumber) return Mismatch(d, "an integer");
  int64_t x = 0;
  if (!d.r.ReadInt64(x)) return IntegerProblem(d, std::to_string(lo), std::to_string(hi));
  if (x < lo || x > hi) return RangeProblem(d, std::to_string(lo), std::to_string(hi));
  v = x;
  return true;
}

bool DecodeUnsigned(Decoder& d, uint64_t hi, uint64_t& v) {
  const Kind kind = d.r.Peek();
  if (kind == Kind::kNull) return d.r.ReadNull();
  if (kind != Kind::kNumber) return Mismatch(d, "an integer");
  uint64_t x = 0;
  if (!d.r.ReadUint64(x)) return IntegerProblem(d, "0", std::to_string(hi));
  if (x > hi) return RangeProblem(d, "0", std::to_string(hi));
  v = x;
  return true;
}

namespace {

template <class T>
bool DecodeFloating(Decoder& d, T& v, const char* type) {
  Reader& r = d.r;
  if (r.TryReadNull()) return true;
  if (r.Peek() != Kind::kNumber) return Mismatch(d, "a number");
  bool ok;
  if constexpr (std::is_same_v<T, double>) {
    ok = r.ReadDouble(v);
  } else {
    ok = r.ReadFloat(v);
  }
  if (ok) return true;
  const auto* err = base::As<ReaderError>(r.error());
  if (err != nullptr && err->message().starts_with("number out of range")) {
    return Problem(d, base::StrFormat("expected a number within the range of %s, found a number out of range", type));
  }
  return false;
}

}  // namespace

bool DecodeDouble(Decoder& d, double& v) { return DecodeFloating(d, v, "double"); }
bool DecodeFloat(Decoder& d, float& v) { return DecodeFloating(d, v, "float"); }

// One look at the next value: the common kinds first, then null (which keeps the member).
bool DecodeString(Decoder& d, std::string& v) {
  const Kind kind = d.r.Peek();
  if (kind == Kind::kString) return d.r.ReadString(v);
  if (kind == Kind::kNull) return d.r.ReadNull();
  return Mismatch(d, "a string");
}

bool DecodeBool(Decoder& d, bool& v) {
  const Kind kind = d.r.Peek();
  if (kind == Kind::kBool) return d.r.ReadBool(v);
  if (kind == Kind::kNull) return d.r.ReadNull();
  return Mismatch(d, "a boolean");
}

bool DecodeDuration(Decoder& d, base::Duration& v) {
  static constexpr std::string_view kExpected = "a duration (a number of milliseconds or a text such as \"1h30m\")";
  Reader& r = d.r;
  if (r.TryReadNull()) return true;
  const Kind kind = r.Peek();
  if (kind == Kind::kString) {
    std::string_view text;
    if (!r.ReadStringView(text)) return false;
    base::Result<base::Duration> parsed = ParseDuration(text);
    if (!parsed.ok()) return Problem(d, "expected " + std::string(kExpected) + ", found a string that is not one");
    v = *parsed;
    return true;
  }
  if (kind != Kind::kNumber) return Mismatch(d, kExpected);
  std::string_view text;
  if (!r.ReadNumber(text)) return false;
  constexpr int64_t kNanosPerMilli = 1000000;
  if (IsIntegerText(text)) {
    const base::Result<int64_t> ms = base::ParseInt<int64_t>(text);
    if (ms.ok() && *ms <= INT64_MAX / kNanosPerMilli && *ms >= INT64_MIN / kNanosPerMilli) {
      v = base::Duration(*ms * kNanosPerMilli);
      return true;
    }
  } else {
    double ms = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    const double ns = ms * static_cast<double>(kNanosPerMilli);
    if (ec == std::errc() && end == text.data() + text.size() && std::fabs(ns) < 9.2e18) {
      v = base::Duration(static_cast<int64_t>(std::llround(ns)));
      return true;
    }
  }
  return Problem(d, "expected " + std::string(kExpected) + ", found a number out of range");
}

bool DecodeTime(Decoder& d, base::Time& v) {
  static constexpr std::string_view kExpected = "a time (an RFC 3339 text or a number of milliseconds since 1970)";
  Reader& r = d.r;
  if (r.TryReadNull()) return true;
  const Kind kind = r.Peek();
  if (kind == Kind::kString) {
    std::string_view text;
    if (!r.ReadStringView(text)) return false;
    base::Result<base::Time> parsed = base::Time::ParseRFC3339(text);
    if (!parsed.ok()) return Problem(d, "expected " + std::string(kExpected) + ", found a string that is not one");
    v = *parsed;
    return true;
  }
  if (kind != Kind::kNumber) return Mismatch(d, kExpected);
  std::string_view text;
  if (!r.ReadNumber(text)) return false;
  const base::Result<int64_t> ms = base::ParseInt<int64_t>(text);
  if (!ms.ok()) {
    return Problem(d, "expected " + std::string(kExpected) + ", found a number that is not a whole one in range");
  }
  v = base::Time::UnixMilli(*ms).UTC();
  return true;
}

bool DecodeRaw(Decoder& d, RawMessage& v) {
  std::string_view raw;
  if (!d.r.Capture(raw)) return false;
  v.bytes.assign(raw);
  return true;
}

bool DecodeEnd(Decoder& d) { return d.r.ReadEnd(); }

base::Error DecodeFailure(const Decoder& d, std::string_view type_name) {
  std::string text = "decode ";
  text += type_name;
  text += ": ";
  if (!d.path.empty()) {
    text += "member \"";
    for (auto it = d.path.rbegin(); it != d.path.rend(); ++it) {
      if (it->is_index) {
        text += '[';
        text += std::to_string(it->index);
        text += ']';
      } else {
        if (it != d.path.rbegin()) text += '.';
        text += it->name;
      }
    }
    text += "\": ";
  }
  if (!d.problem.empty()) return base::New(text + d.problem);
  const auto* err = base::As<ReaderError>(d.r.error());
  if (err == nullptr) return base::New(text + "invalid JSON");
  // The reader's own text quotes the input around the error; only its message and offset go out,
  // and a message that ends in a quoted number ("invalid number: 1x") is cut before it.
  std::string_view message = err->message();
  if (size_t colon = message.find(": "); colon != std::string_view::npos) message = message.substr(0, colon);
  return base::New(text + base::StrFormat("invalid JSON at byte %zu: %.*s", err->offset(),
                                          static_cast<int>(message.size()), message.data()));
}

void EncodeDuration(Writer& w, base::Duration d) { w.String(FormatDuration(d)); }

void EncodeTime(Writer& w, const base::Time& t) {
  // RFC 3339 has four-digit years; other instants (which only epoch milliseconds give) go out in
  // that form again, so that what Encode writes always decodes.
  const int64_t year = t.ToCivil().year;
  if (year < 0 || year > 9999) {
    w.Int(t.UnixMilli());
    return;
  }
  w.String(t.FormatRFC3339Nano());
}

std::string TypeName(const std::type_info& type) { return base::DemangleTypeName(type.name()); }

}  // namespace internal
}  // namespace orvane::json
