#include "json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/strings.h"
#include "base/usage_fault.h"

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

// --- Numbers --------------------------------------------------------------------------------

// Formats a finite value. std::to_chars in scientific notation gives the shortest round-trip
// digits and the decimal exponent in one pass ("-d.ddde-XX", "de+XXX"); they are then laid out in
// the wanted notation. The copies move fixed 24-byte blocks (more than the at most 17 digits) so
// that they compile to a few moves; `out` needs kFiniteNumberRoom bytes of room.
template <class T>
char* FormatFinite(char* out, T v, FloatFormat f) {
  char buf[48];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* end = res.ptr;
  const char* p = buf;
  char* o = out;
  if (*p == '-') {
    *o++ = '-';
    ++p;
  }
  // The exponent has two or three digits.
  const char* e = end[-4] == 'e' ? end - 4 : end - 5;
  int exp = (e[2] - '0') * 10 + (e[3] - '0');
  if (end - e == 5) exp = exp * 10 + (e[4] - '0');
  if (e[1] == '-') exp = -exp;
  // The digits are p[0] and, when there is a point, p[2..e).
  const int frac = e - p > 1 ? static_cast<int>(e - p - 2) : 0;
  bool exponent;
  if (f == FloatFormat::kGeneral) {
    exponent = v != 0 && (exp < -4 || exp > 5);
  } else {
    const T a = std::fabs(v);
    exponent = a != 0 && (a < static_cast<T>(1e-6) || a >= static_cast<T>(1e21));
  }
  if (exponent) {
    // The mantissa is laid out already; only the exponent's digits may change.
    std::memcpy(o, p, 24);
    o += e - p;
    *o++ = 'e';
    *o++ = e[1];
    int a = exp < 0 ? -exp : exp;
    if (a >= 100) {
      *o++ = static_cast<char>('0' + a / 100);
      a %= 100;
      *o++ = static_cast<char>('0' + a / 10);
      *o++ = static_cast<char>('0' + a % 10);
    } else if (a >= 10 || f != FloatFormat::kJSONExp1) {
      *o++ = static_cast<char>('0' + a / 10);
      *o++ = static_cast<char>('0' + a % 10);
    } else {
      *o++ = static_cast<char>('0' + a);
    }
    return o;
  }
  if (exp < 0) {
    // 0.0ddd: at most five zeros after the point (kJSON stops at 1e-6, kGeneral at 1e-4).
    std::memcpy(o, "0.000000", 8);
    o += 1 - exp;
    *o++ = p[0];
    std::memcpy(o, p + 2, 24);
    return o + frac;
  }
  *o++ = p[0];
  std::memcpy(o, p + 2, 24);
  if (exp >= frac) {
    // An integer: pad with zeros up to the point.
    o += frac;
    std::memset(o, '0', 24);
    return o + (exp - frac);
  }
  // The point goes after exp + 1 digits.
  std::memmove(o + exp + 1, o + exp, 24);
  o[exp] = '.';
  return o + frac + 1;
}

template <class T>
size_t FormatFloating(char* buf, T v, FloatFormat f) {
  if (!std::isfinite(v)) {
    std::memcpy(buf, "null", 4);
    return 4;
  }
  char tmp[kFiniteNumberRoom];
  const size_t n = static_cast<size_t>(FormatFinite(tmp, v, f) - tmp);
  std::memcpy(buf, tmp, n);
  return n;
}

template <class T>
void AppendFloating(std::string& out, T v, FloatFormat f) {
  if (!std::isfinite(v)) {
    out.append("null", 4);
    return;
  }
  char tmp[kFiniteNumberRoom];
  out.append(tmp, FormatFinite(tmp, v, f));
}

}  // namespace

size_t FormatDouble(char* buf, double v, FloatFormat f) { return FormatFloating(buf, v, f); }
size_t FormatFloat(char* buf, float v, FloatFormat f) { return FormatFloating(buf, v, f); }
char* FormatFiniteDouble(char* buf, double v, FloatFormat f) { return FormatFinite(buf, v, f); }
char* FormatFiniteFloat(char* buf, float v, FloatFormat f) { return FormatFinite(buf, v, f); }

void AppendDouble(std::string& out, double v, FloatFormat f) { AppendFloating(out, v, f); }
void AppendFloat(std::string& out, float v, FloatFormat f) { AppendFloating(out, v, f); }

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

namespace {

// Writes the escape for the byte(s) at p that need one (table value t != 0), advancing p. Writes
// at most six bytes and consumes at least one.
inline char* WriteEscape(char* o, const unsigned char*& p, const unsigned char* end, uint8_t t) {
  if (t == kHigh) {
    const size_t len =
        base::Utf8SequenceLength(std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(end - p)));
    if (len == 0) {
      std::memcpy(o, "\\ufffd", 6);
      ++p;
      return o + 6;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (len == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] & 0xFE) == 0xA8) {
      std::memcpy(o, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      p += 3;
      return o + 6;
    }
    for (size_t i = 0; i < len; ++i) o[i] = static_cast<char>(p[i]);
    p += len;
    return o + len;
  }
  if (t == kHex) {
    o[0] = '\\';
    o[1] = 'u';
    o[2] = '0';
    o[3] = '0';
    o[4] = kHexDigits[*p >> 4];
    o[5] = kHexDigits[*p & 0xF];
    ++p;
    return o + 6;
  }
  o[0] = '\\';
  o[1] = static_cast<char>(t);
  ++p;
  return o + 2;
}

// Input bytes escaped per step once an escape is met: each step makes room for the worst case
// (six output bytes per input byte) and gives back what it did not use, so a long string never
// holds more than a few KiB of spare room.
constexpr size_t kEscapeChunk = 1024;

}  // namespace

void AppendString(std::string& out, std::string_view s, Escape e) {
  const auto& table = e == Escape::kHTML ? kHTMLTable : kNoneTable;
  const auto* begin = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = begin + s.size();
  const auto* p = begin;
  while (p < end && table[*p] == 0) ++p;
  const size_t old = out.size();
  if (p == end) {  // nothing to escape: one copy
    out.resize(old + s.size() + 2);
    char* o = out.data() + old;
    o[0] = '"';
    std::memcpy(o + 1, begin, s.size());
    o[s.size() + 1] = '"';
    return;
  }
  const size_t clean = static_cast<size_t>(p - begin);
  out.resize(old + 1 + clean);
  out[old] = '"';
  std::memcpy(out.data() + old + 1, begin, clean);
  size_t used = old + 1 + clean;
  while (p < end) {
    const auto* chunk_end = static_cast<size_t>(end - p) > kEscapeChunk ? p + kEscapeChunk : end;
    out.resize(used + 6 * static_cast<size_t>(chunk_end - p));
    char* const base = out.data();
    char* o = base + used;
    while (p < chunk_end) {
      const uint8_t t = table[*p];
      if (t == 0) {
        *o++ = static_cast<char>(*p++);
      } else {
        o = WriteEscape(o, p, end, t);
      }
    }
    used = static_cast<size_t>(o - base);
  }
  out.resize(used + 1);
  out[used] = '"';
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
