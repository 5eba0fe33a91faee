#include "json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/usage_fault.h"
#include "json/internal/utf8.h"

namespace orvane::json {
namespace {

// --- Strings --------------------------------------------------------------------------------

// What a byte needs inside a string: 0 = written as is; kHigh = start of a multi-byte sequence (to
// be checked); kHex = \u00XX; any other value is the letter of a two-character escape.
constexpr uint8_t kHigh = 1;
constexpr uint8_t kHex = 2;

constexpr std::array<uint8_t, 256> MakeEscapeTable(bool html) {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kHex;
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  if (html) {
    t['<'] = kHex;
    t['>'] = kHex;
    t['&'] = kHex;
  }
  for (int c = 0x80; c < 0x100; ++c) t[c] = kHigh;
  return t;
}
constexpr std::array<uint8_t, 256> kHTMLTable = MakeEscapeTable(true);
constexpr std::array<uint8_t, 256> kNoneTable = MakeEscapeTable(false);
constexpr char kHexDigits[] = "0123456789abcdef";

using internal::Utf8SequenceLength;

// --- Numbers --------------------------------------------------------------------------------

// The shortest round-trip digits of a finite value: `digits` without a point, and the decimal
// exponent of the first one (value = 0.d1d2... * 10^(exp+1)).
struct Decimal {
  bool negative;
  char digits[24];
  int count;
  int exp;
};

template <class T>
Decimal ShortestDigits(T v) {
  // Scientific notation gives the shortest digits and the exponent in one pass:
  // "-d.ddde-XX", "de+XX".
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  Decimal d;
  d.negative = *p == '-';
  if (d.negative) ++p;
  d.count = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  ++p;  // 'e'
  const bool exp_negative = *p == '-';
  ++p;  // sign
  int e = 0;
  for (; p < end; ++p) e = e * 10 + (*p - '0');
  d.exp = exp_negative ? -e : e;
  return d;
}

char* WriteExponentForm(char* p, const Decimal& d, int min_exp_digits) {
  *p++ = d.digits[0];
  if (d.count > 1) {
    *p++ = '.';
    std::memcpy(p, d.digits + 1, d.count - 1);
    p += d.count - 1;
  }
  *p++ = 'e';
  int e = d.exp;
  if (e < 0) {
    *p++ = '-';
    e = -e;
  } else {
    *p++ = '+';
  }
  if (e >= 100) {
    *p++ = static_cast<char>('0' + e / 100);
    e %= 100;
    *p++ = static_cast<char>('0' + e / 10);
    *p++ = static_cast<char>('0' + e % 10);
  } else if (e >= 10 || min_exp_digits >= 2) {
    *p++ = static_cast<char>('0' + e / 10);
    *p++ = static_cast<char>('0' + e % 10);
  } else {
    *p++ = static_cast<char>('0' + e);
  }
  return p;
}

char* WritePlainForm(char* p, const Decimal& d) {
  const int point = d.exp + 1;  // digits before the decimal point
  if (point <= 0) {
    *p++ = '0';
    *p++ = '.';
    std::memset(p, '0', -point);
    p += -point;
    std::memcpy(p, d.digits, d.count);
    return p + d.count;
  }
  if (point >= d.count) {
    std::memcpy(p, d.digits, d.count);
    p += d.count;
    std::memset(p, '0', point - d.count);
    return p + (point - d.count);
  }
  std::memcpy(p, d.digits, point);
  p += point;
  *p++ = '.';
  std::memcpy(p, d.digits + point, d.count - point);
  return p + (d.count - point);
}

template <class T>
size_t FormatFloating(char* buf, T v, FloatFormat f) {
  if (!std::isfinite(v)) {
    std::memcpy(buf, "null", 4);
    return 4;
  }
  const Decimal d = ShortestDigits(v);
  char* p = buf;
  if (d.negative) *p++ = '-';
  bool exponent;
  if (f == FloatFormat::kGeneral) {
    exponent = v != 0 && (d.exp < -4 || d.exp > 5);
  } else {
    const T a = std::fabs(v);
    exponent = a != 0 && (a < static_cast<T>(1e-6) || a >= static_cast<T>(1e21));
  }
  if (exponent) {
    p = WriteExponentForm(p, d, f == FloatFormat::kJSONExp1 ? 1 : 2);
  } else {
    p = WritePlainForm(p, d);
  }
  return static_cast<size_t>(p - buf);
}

}  // namespace

size_t FormatDouble(char* buf, double v, FloatFormat f) { return FormatFloating(buf, v, f); }
size_t FormatFloat(char* buf, float v, FloatFormat f) { return FormatFloating(buf, v, f); }

void AppendDouble(std::string& out, double v, FloatFormat f) {
  char buf[kMaxNumberLength];
  out.append(buf, FormatFloating(buf, v, f));
}

void AppendFloat(std::string& out, float v, FloatFormat f) {
  char buf[kMaxNumberLength];
  out.append(buf, FormatFloating(buf, v, f));
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void AppendString(std::string& out, std::string_view s, Escape e) {
  const auto& table = e == Escape::kHTML ? kHTMLTable : kNoneTable;
  // Most strings need no escape: one reservation covers them and the runs between escapes are
  // copied whole. Escapes grow the buffer through ordinary appends; reserving the six-fold worst
  // case up front would overallocate long strings.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const auto* run = p;
  while (p < end) {
    const uint8_t t = table[*p];
    if (t == 0) {
      ++p;
      continue;
    }
    if (t == kHigh) {
      const int len = Utf8SequenceLength(p, end);
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
      const bool separator = len == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] & 0xFE) == 0xA8;
      if (len > 0 && !separator) {
        p += len;
        continue;
      }
      out.append(reinterpret_cast<const char*>(run), p - run);
      if (separator) {
        out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        p += 3;
      } else {
        out.append("\\ufffd", 6);
        ++p;
      }
      run = p;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), p - run);
    if (t == kHex) {
      const char esc[6] = {'\\', 'u', '0', '0', kHexDigits[*p >> 4], kHexDigits[*p & 0xF]};
      out.append(esc, 6);
    } else {
      const char esc[2] = {'\\', static_cast<char>(t)};
      out.append(esc, 2);
    }
    ++p;
    run = p;
  }
  out.append(reinterpret_cast<const char*>(run), end - run);
  out.push_back('"');
}

// --- Writer ---------------------------------------------------------------------------------

void Writer::PrefixSlow() {
  switch (top_) {
    case kTop:
      return;
    case kArrayFirst:
      top_ = kArrayMore;
      return;
    case kArrayMore:
      out_.push_back(',');
      return;
    case kObjectValue:
      top_ = kObjectMore;
      return;
    default:
      base::ThrowUsageFault("json writer: a value inside an object needs a key first");
  }
}

void Writer::KeyPrefix() {
  if (top_ == kObjectMore) {
    out_.push_back(',');
  } else if (top_ != kObjectFirst) {
    base::ThrowUsageFault(top_ == kObjectValue ? "json writer: a key needs a value before the next key"
                                               : "json writer: a key outside an object");
  }
  top_ = kObjectValue;
}

void Writer::Push(uint8_t state) {
  stack_.push_back(static_cast<char>(top_));
  top_ = state;
}

void Writer::Pop(uint8_t expect_a, uint8_t expect_b, const char* what) {
  if ((top_ != expect_a && top_ != expect_b) || stack_.empty()) {
    base::ThrowUsageFault(std::string("json writer: ") + what + " does not match an open container");
  }
  top_ = static_cast<uint8_t>(stack_.back());
  stack_.pop_back();
}

void Writer::BeginObject() {
  Prefix();
  out_.push_back('{');
  Push(kObjectFirst);
}

void Writer::EndObject() {
  Pop(kObjectFirst, kObjectMore, "EndObject");
  out_.push_back('}');
}

void Writer::BeginArray() {
  Prefix();
  out_.push_back('[');
  Push(kArrayFirst);
}

void Writer::EndArray() {
  Pop(kArrayFirst, kArrayMore, "EndArray");
  out_.push_back(']');
}

void Writer::Key(std::string_view key) {
  KeyPrefix();
  AppendString(out_, key, escape_);
  out_.push_back(':');
}

void Writer::RawKey(std::string_view key) {
  KeyPrefix();
  out_.reserve(out_.size() + key.size() + 3);
  out_.push_back('"');
  out_.append(key);
  out_.append("\":", 2);
}

void Writer::String(std::string_view s) {
  Prefix();
  AppendString(out_, s, escape_);
}

void Writer::Int(int64_t v) {
  Prefix();
  AppendInt(out_, v);
}

void Writer::Uint(uint64_t v) {
  Prefix();
  AppendUint(out_, v);
}

void Writer::Double(double v, FloatFormat f) {
  Prefix();
  AppendDouble(out_, v, f);
}

void Writer::Float(float v, FloatFormat f) {
  Prefix();
  AppendFloat(out_, v, f);
}

void Writer::Bool(bool v) {
  Prefix();
  if (v) {
    out_.append("true", 4);
  } else {
    out_.append("false", 5);
  }
}

void Writer::Null() {
  Prefix();
  out_.append("null", 4);
}

void Writer::Raw(std::string_view json) {
  Prefix();
  out_.append(json);
}

void Writer::Restore(const State& s) {
  if (s.depth > stack_.size() || s.size > out_.size()) {
    base::ThrowUsageFault("json writer: Restore to a state that is no longer reachable");
  }
  out_.resize(s.size);
  stack_.resize(s.depth);
  top_ = s.top;
}

}  // namespace orvane::json
