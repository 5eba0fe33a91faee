#include "json/reader.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/strings.h"
#include "base/usage_fault.h"
#include "json/internal/decimal_to_double.h"

namespace orvane::json {
namespace {

constexpr size_t kNearContext = 10;
constexpr size_t kFarContext = 50;
constexpr size_t kMaxNumberText = 40;
constexpr char kDepthMessage[] = "exceeded max depth of 10000";
static_assert(Reader::kMaxDepth == 10000, "kDepthMessage names the limit");

inline bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// The offset of the first non-digit at or after i. Eight bytes at a time: a byte is a digit when
// its high nibble is 3 and adding 6 keeps it so. A carry out of a byte can only disturb bytes
// above an earlier non-digit, which do not matter.
inline size_t SkipDigits(const unsigned char* s, size_t i, size_t n) {
  // countr_zero finds the lowest set bit, which belongs to the earliest byte in memory only on a
  // little-endian machine.
  static_assert(std::endian::native == std::endian::little, "byte order of the digit scan");
  constexpr uint64_t kHigh = 0xF0F0F0F0F0F0F0F0u;
  constexpr uint64_t kThrees = 0x3030303030303030u;
  constexpr uint64_t kSixes = 0x0606060606060606u;
  while (i + 8 <= n) {
    uint64_t v;
    std::memcpy(&v, s + i, 8);
    // The second term rejects 0x3A to 0x3F, which share the high nibble of the digits: ':' is 0x3A
    // and becomes 0x40, while '9' is 0x39 and stays at 0x3F. For "12,4" the comma, 0x2C, leaves
    // bit 20 as the lowest one set, and 20 >> 3 gives byte 2.
    const uint64_t non_digits = ((v & kHigh) ^ kThrees) | (((v + kSixes) & kHigh) ^ kThrees);
    if (non_digits != 0) return i + (std::countr_zero(non_digits) >> 3);
    i += 8;
  }
  while (i < n && IsDigit(s[i])) ++i;
  return i;
}

// The digit test must come before the case fold: OR with 0x20 would turn the control byte 0x10
// into '0'. Gives -1 for a byte that is not a hex digit.
inline int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c |= 0x20;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A byte for a message: printable ASCII as itself, anything else as \xNN.
std::string Printable(unsigned char c) {
  // A space fails this test too and is shown as \x20, so that it stays visible in a message.
  if (c > 0x20 && c < 0x7f) return std::string(1, static_cast<char>(c));
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02x", c);
  return buf;
}

// Encodes one code point in one to four bytes; U+20AC, for example, becomes E2 82 AC. Surrogates
// are not checked here: ParseString has already joined them into a pair or replaced them by
// U+FFFD.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    const char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    const char b[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[4] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                       static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

// Whether a number whose checked text is [p, end) and that from_chars found out of range is too
// large (true) or too small (false): the decimal exponent of its first significant digit decides.
bool TooLarge(const char* p, const char* end) {
  // Relies on the grammar check having passed, so a digit surely follows the sign and the 'e'. In
  // "0.00123e400" the first significant digit stands at 10^-3, so lead is -3, the sum is 397 and
  // the number is too large; "1e-400" gives -400 and is too small.
  if (*p == '-') ++p;
  int64_t lead = 0;  // exponent of the first non-zero digit without the explicit exponent
  const char* q = p;
  while (q < end && IsDigit(*q)) ++q;
  bool found = false;
  for (const char* d = p; d < q; ++d) {
    if (*d != '0') {
      lead = (q - d) - 1;
      found = true;
      break;
    }
  }
  if (q < end && *q == '.') {
    const char* f = q + 1;
    const char* fe = f;
    while (fe < end && IsDigit(*fe)) ++fe;
    if (!found) {
      for (const char* d = f; d < fe; ++d) {
        if (*d != '0') {
          lead = -((d - f) + 1);
          break;
        }
      }
    }
    q = fe;
  }
  int64_t exp = 0;
  if (q < end && (*q | 0x20) == 'e') {
    ++q;
    const bool neg = *q == '-';
    if (*q == '-' || *q == '+') ++q;
    // The cap keeps an exponent of many digits from overflowing int64_t.
    for (; q < end; ++q) exp = std::min<int64_t>(exp * 10 + (*q - '0'), 1000000000);
    if (neg) exp = -exp;
  }
  return lead + exp > 0;
}

}  // namespace

// --- Errors ---------------------------------------------------------------------------------

bool Reader::Fail(const char* operation, std::string message) {
  // Later failures leave the stored error as it is. The result is false in every case, so that
  // callers can write "return Fail(...)".
  if (error_) return false;
  const size_t n = in_.size();
  const size_t p = std::min(pos_, n);
  const size_t near_start = p > kNearContext ? p - kNearContext : 0;
  const size_t near_end = std::min(n, p + kNearContext);
  const size_t far_start = p > kFarContext ? p - kFarContext : 0;
  const size_t far_end = std::min(n, p + kFarContext);
  std::string text;
  text.reserve(message.size() + 200);
  text.append(operation);
  text.append(": ");
  text.append(message);
  text.append(", error found in #");
  // The count is relative to the near excerpt. At p = 25 the excerpt starts at 15 and the count is
  // 10; at p = 4 it starts at 0 and the count is 4.
  text.append(std::to_string(p - near_start));
  text.append(" byte of ...|");
  text.append(in_.substr(near_start, near_end - near_start));
  text.append("|..., bigger context ...|");
  text.append(in_.substr(far_start, far_end - far_start));
  text.append("|...");
  error_ = base::MakeError<ReaderError>(operation, std::move(message), p, std::move(text));
  return false;
}

// Expects pos_ to stand on the offending byte, so callers skip whitespace first. At the end of the
// input pos_ stays where it is.
bool Reader::FailFound(const char* operation, const char* expect) {
  std::string found = "end of input";
  if (pos_ < in_.size()) {
    found = Printable(static_cast<unsigned char>(in_[pos_]));
    ++pos_;  // the error position is just past the offending byte
  }
  return Fail(operation, std::string("expect ") + expect + ", but found " + found);
}

void Reader::ReportError(std::string_view operation, std::string_view message) {
  // Fail takes a null-terminated string, which a string_view need not be. The temporary lives
  // until the call has returned.
  Fail(std::string(operation).c_str(), std::string(message));
}

// --- Navigation -----------------------------------------------------------------------------

Kind Reader::Peek() {
  // Judges by the first byte alone: "tru" gives kBool here, and only ReadBool finds the literal
  // broken.
  if (error_) return Kind::kInvalid;
  SkipSpace();
  if (pos_ >= in_.size()) return Kind::kEnd;
  switch (in_[pos_]) {
    case '{':
      return Kind::kObject;
    case '[':
      return Kind::kArray;
    case '"':
      return Kind::kString;
    case 't':
    case 'f':
      return Kind::kBool;
    case 'n':
      return Kind::kNull;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return Kind::kNumber;
    default:
      return Kind::kInvalid;
  }
}

bool Reader::AtEnd() {
  if (error_) return false;
  SkipSpace();
  return pos_ >= in_.size();
}

bool Reader::ReadEnd() {
  if (error_) return false;
  // AtEnd leaves pos_ on the first byte that is not whitespace, which is the one FailFound then
  // names.
  if (AtEnd()) return true;
  return FailFound("ReadEnd", "end of input");
}

// Opens one nesting level for the iteration calls. With kMaxDepth levels open the next one fails,
// and since the opening byte is already consumed, the error position lies just past it.
bool Reader::Push(char kind, const char* operation) {
  if (stack_.size() + skip_stack_.size() >= kMaxDepth) return Fail(operation, kDepthMessage);
  stack_.push_back(kind);
  first_ = true;
  return true;
}

// Consumes the opening byte of a container, or (when was_null is given) a null in its place.
bool Reader::ContainerStart(char open, const char* operation, const char* expected, const char* expected_or_null,
                            bool* was_null) {
  if (error_) return false;
  SkipSpace();
  if (pos_ < in_.size()) {
    if (in_[pos_] == open) {
      ++pos_;
      return Push(open, operation);
    }
    // A null pushes nothing on stack_, so the caller must not go on to NextMember or NextElement;
    // ReadObject and ReadArray return at once in this case.
    if (was_null != nullptr && in_[pos_] == 'n') {
      if (!ParseLiteral(operation, "null")) return false;
      *was_null = true;
      return true;
    }
  }
  return FailFound(operation, was_null != nullptr ? expected_or_null : expected);
}

bool Reader::ObjectStart(bool* was_null) { return ContainerStart('{', "ReadObject", "{", "{ or n", was_null); }
bool Reader::ArrayStart(bool* was_null) { return ContainerStart('[', "ReadArray", "[", "[ or n", was_null); }

bool Reader::ReadObjectStart() { return ObjectStart(nullptr); }
bool Reader::ReadArrayStart() { return ArrayStart(nullptr); }

bool Reader::NextMember(std::string_view& key) {
  if (error_) return false;
  // Tested after error_, so that a loop which goes on after a failed read gets a plain false. If
  // ReadObjectStart failed, for example, stack_ may be empty here without any misuse by the
  // caller.
  if (stack_.empty() || stack_.back() != '{') {
    base::ThrowUsageFault("json reader: NextMember outside an object");
  }
  SkipSpace();
  if (pos_ < in_.size() && in_[pos_] == '}') {
    ++pos_;
    stack_.pop_back();
    // The closed container was itself a value of the one around it, so the outer one now needs a
    // comma before its next member. This is why a single flag serves all nesting levels.
    first_ = false;
    return false;
  }
  if (first_) {
    if (pos_ >= in_.size() || in_[pos_] != '"') return FailFound("ReadObject", "\" or }");
    first_ = false;
  } else {
    // A value that the caller left unread shows up here, as its first byte is neither a comma nor
    // the closing brace. After the comma only a quote is accepted, so {"a":1,} is an error.
    if (pos_ >= in_.size() || in_[pos_] != ',') return FailFound("ReadObject", ", or }");
    ++pos_;
    SkipSpace();
    if (pos_ >= in_.size() || in_[pos_] != '"') return FailFound("ReadObject", "\"");
  }
  // Names have their own buffer, so reading a string value with escapes does not overwrite the key
  // the caller still holds.
  if (!ParseString("ReadString", key_buf_, key)) return false;
  SkipSpace();
  if (pos_ >= in_.size() || in_[pos_] != ':') return FailFound("ReadObject", ":");
  ++pos_;
  return true;
}

// Consumes the closing byte of the container on top of the stack.
bool Reader::ContainerEnd(char open, char close, const char* operation, const char* caller) {
  if (error_) return false;
  if (stack_.empty() || stack_.back() != open) {
    base::ThrowUsageFault(std::string("json reader: ") + caller + " outside " +
                          (open == '{' ? "an object" : "an array"));
  }
  // No comma is accepted before the closing byte, so this succeeds only in an empty container or
  // right after its last value has been consumed.
  SkipSpace();
  const char expected[2] = {close, 0};
  if (pos_ >= in_.size() || in_[pos_] != close) return FailFound(operation, expected);
  ++pos_;
  stack_.pop_back();
  first_ = false;
  return true;
}

bool Reader::ReadObjectEnd() { return ContainerEnd('{', '}', "ReadObject", "ReadObjectEnd"); }

bool Reader::NextElement() {
  if (error_) return false;
  if (stack_.empty() || stack_.back() != '[') {
    base::ThrowUsageFault("json reader: NextElement outside an array");
  }
  SkipSpace();
  if (pos_ < in_.size()) {
    const char c = in_[pos_];
    if (c == ']') {
      ++pos_;
      stack_.pop_back();
      first_ = false;
      return false;
    }
    // Only the separator is checked here, not that a value follows. In "[,1]" and "[1,]" the call
    // gives true, and the read of the element then fails on the comma or the bracket.
    if (first_) {
      first_ = false;
      return true;
    }
    if (c == ',') {
      ++pos_;
      return true;
    }
  }
  return FailFound("ReadArray", ", or ]");
}

bool Reader::ReadArrayEnd() { return ContainerEnd('[', ']', "ReadArray", "ReadArrayEnd"); }

// Only A to Z are folded, so letters outside ASCII must match byte for byte even when case is
// ignored.
bool Reader::MatchKey(std::string_view key, std::string_view want, bool ignore_case) {
  if (key.size() != want.size()) return false;
  if (!ignore_case) return key == want;
  for (size_t i = 0; i < key.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(key[i]);
    unsigned char b = static_cast<unsigned char>(want[i]);
    if (a >= 'A' && a <= 'Z') a += 'a' - 'A';
    if (b >= 'A' && b <= 'Z') b += 'a' - 'A';
    if (a != b) return false;
  }
  return true;
}

// --- Strings --------------------------------------------------------------------------------

bool Reader::ParseString(const char* operation, std::string& buf, std::string_view& view) {
  if (error_) return false;
  SkipSpace();
  const size_t n = in_.size();
  if (pos_ >= n || in_[pos_] != '"') return FailFound(operation, "\"");
  const auto* s = reinterpret_cast<const unsigned char*>(in_.data());
  const size_t start = pos_ + 1;
  size_t i = start;
  // Fast path: no escapes, the text is a slice of the input.
  for (;;) {
    if (i >= n) {
      pos_ = n;
      return Fail(operation, "unterminated string");
    }
    const unsigned char c = s[i];
    if (c == '"') {
      view = in_.substr(start, i - start);
      pos_ = i + 1;
      return true;
    }
    if (c == '\\') break;
    if (c < 0x20) {
      pos_ = i + 1;
      return Fail(operation, "unescaped control character in string");
    }
    if (c >= 0x80) {
      const size_t len = base::Utf8SequenceLength(std::string_view(in_.data() + i, n - i));
      if (len == 0) {
        pos_ = i + 1;
        return Fail(operation, "invalid UTF-8 in string");
      }
      i += len;
      continue;
    }
    ++i;
  }
  // Escapes: unescape into buf.
  buf.assign(in_.data() + start, i - start);
  for (;;) {
    if (i >= n) {
      pos_ = n;
      return Fail(operation, "unterminated string");
    }
    const unsigned char c = s[i];
    if (c == '"') {
      pos_ = i + 1;
      view = buf;
      return true;
    }
    if (c == '\\') {
      if (i + 1 >= n) {
        pos_ = n;
        return Fail(operation, "unterminated string");
      }
      const unsigned char e = s[i + 1];
      char simple = 0;
      switch (e) {
        case '"':
          simple = '"';
          break;
        case '\\':
          simple = '\\';
          break;
        case '/':
          simple = '/';
          break;
        case 'b':
          simple = '\b';
          break;
        case 'f':
          simple = '\f';
          break;
        case 'n':
          simple = '\n';
          break;
        case 'r':
          simple = '\r';
          break;
        case 't':
          simple = '\t';
          break;
        case 'u':
          break;
        default:
          pos_ = i + 2;
          return Fail(operation, "invalid escape \\" + Printable(e));
      }
      if (simple != 0) {
        buf.push_back(simple);
        i += 2;
        continue;
      }
      // \uXXXX, possibly the first half of a surrogate pair.
      auto hex4 = [&](size_t at, uint32_t& v) -> bool {
        v = 0;
        for (size_t k = 0; k < 4; ++k) {
          if (at + k >= n) {
            pos_ = n;
            return Fail(operation, "unterminated string");
          }
          const int h = HexValue(s[at + k]);
          if (h < 0) {
            pos_ = at + k + 1;
            std::string shown = "\\u";
            for (size_t j = at; j <= at + k; ++j) shown += Printable(s[j]);
            return Fail(operation, "invalid escape " + shown);
          }
          v = v << 4 | static_cast<uint32_t>(h);
        }
        return true;
      };
      uint32_t cp;
      if (!hex4(i + 2, cp)) return false;
      i += 6;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        uint32_t lo = 0;
        if (i + 1 < n && s[i] == '\\' && s[i + 1] == 'u' && i + 5 < n) {
          bool valid = true;
          for (size_t k = 0; k < 4; ++k) valid = valid && HexValue(s[i + 2 + k]) >= 0;
          if (valid) {
            hex4(i + 2, lo);
          }
        }
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          i += 6;
        } else {
          cp = 0xFFFD;  // a lone high surrogate; what follows is read on its own
        }
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        cp = 0xFFFD;  // a lone low surrogate
      }
      AppendUtf8(buf, cp);
      continue;
    }
    if (c < 0x20) {
      pos_ = i + 1;
      return Fail(operation, "unescaped control character in string");
    }
    if (c >= 0x80) {
      const size_t len = base::Utf8SequenceLength(std::string_view(in_.data() + i, n - i));
      if (len == 0) {
        pos_ = i + 1;
        return Fail(operation, "invalid UTF-8 in string");
      }
      buf.append(in_.data() + i, len);
      i += len;
      continue;
    }
    size_t j = i + 1;
    while (j < n && s[j] >= 0x20 && s[j] < 0x80 && s[j] != '"' && s[j] != '\\') ++j;
    buf.append(in_.data() + i, j - i);
    i = j;
  }
}

// Copies the text, so out does not depend on the input or the reader afterwards, and it keeps its
// old content on failure. A string with escapes goes through value_buf_, which ends the life of a
// view that ReadStringView gave from there.
bool Reader::ReadString(std::string& out) {
  std::string_view view;
  if (!ParseString("ReadString", value_buf_, view)) return false;
  out.assign(view);
  return true;
}

bool Reader::ReadStringView(std::string_view& out) { return ParseString("ReadString", value_buf_, out); }

// --- Numbers --------------------------------------------------------------------------------

namespace {
// Gathers number-like bytes without checking the grammar, since it is mostly asked about malformed
// text. The dots are added only when a digit follows the cut: 45 digits give the first 40 and
// "...".
std::string NumberText(std::string_view in, size_t start) {
  size_t end = start;
  while (end < in.size() && end - start < kMaxNumberText) {
    const char c = in[end];
    if (!IsDigit(c) && c != '-' && c != '+' && c != '.' && c != 'e' && c != 'E') break;
    ++end;
  }
  std::string text(in.substr(start, end - start));
  if (end - start == kMaxNumberText && end < in.size() && IsDigit(in[end])) text += "...";
  return text;
}
}  // namespace

// Checks the grammar without computing a value. On success [start, pos_) is exactly the number and
// whitespace before it is excluded. What follows is not looked at: "12x" passes as 12 and the next
// call meets the x.
bool Reader::ParseNumber(const char* operation, size_t& start, bool& integer) {
  if (error_) return false;
  SkipSpace();
  const size_t n = in_.size();
  const auto* s = reinterpret_cast<const unsigned char*>(in_.data());
  start = pos_;
  size_t i = pos_;
  // Puts the error position just past the byte at which the grammar broke. For "-x" that is offset
  // 2, and the message shows "-".
  auto invalid = [&](size_t at) {
    pos_ = std::min(at + 1, n);
    return Fail(operation, "invalid number: " + NumberText(in_, start));
  };
  if (i < n && s[i] == '-') ++i;
  if (i >= n || !IsDigit(s[i])) {
    // Nothing that looks like a number was seen, so the message names the found byte instead of
    // quoting number text.
    if (i == start) return FailFound(operation, "number");
    return invalid(i);
  }
  if (s[i] == '0') {
    ++i;
    if (i < n && IsDigit(s[i])) return invalid(i);
  } else {
    i = SkipDigits(s, i + 1, n);
  }
  integer = true;
  if (i < n && s[i] == '.') {
    // This is decided by the spelling and not by the value, so 1.0 and 1e2 do not count as
    // integers.
    integer = false;
    ++i;
    if (i >= n || !IsDigit(s[i])) return invalid(i);
    i = SkipDigits(s, i + 1, n);
  }
  if (i < n && (s[i] | 0x20) == 'e') {
    integer = false;
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n || !IsDigit(s[i])) return invalid(i);
    i = SkipDigits(s, i + 1, n);
  }
  pos_ = i;
  return true;
}

bool Reader::ReadNumber(std::string_view& text) {
  size_t start;
  bool integer;
  if (!ParseNumber("ReadNumber", start, integer)) return false;
  text = in_.substr(start, pos_ - start);
  return true;
}

// Gathers the digits itself and turns to ParseNumber only when the text is no plain integer. pos_
// does not move while scanning, so ParseNumber starts from the same place. The sign is given apart
// from the magnitude, and the signed readers apply their own limits.
bool Reader::ParseInteger(const char* operation, bool allow_negative, uint64_t& magnitude, bool& negative,
                          size_t& start) {
  if (error_) return false;
  SkipSpace();
  const size_t n = in_.size();
  const auto* s = reinterpret_cast<const unsigned char*>(in_.data());
  start = pos_;
  size_t i = pos_;
  negative = i < n && s[i] == '-';
  if (negative) ++i;
  if (i >= n || !IsDigit(s[i]) || (s[i] == '0' && i + 1 < n && IsDigit(s[i + 1]))) {
    // Not an integer's start: the grammar check reports what is wrong.
    size_t ignored_start;
    bool ignored_integer;
    if (ParseNumber(operation, ignored_start, ignored_integer)) {
      return Fail(operation, "invalid number: " + NumberText(in_, start));
    }
    return false;
  }
  uint64_t m = 0;
  bool overflow = false;
  for (; i < n && IsDigit(s[i]); ++i) {
    const uint64_t d = s[i] - '0';
    // Tests before multiplying, so m never wraps. With m = 1844674407370955161 a last digit of 5
    // still fits and gives the largest uint64_t, while 6 overflows. The loop goes on after an
    // overflow so that pos_ ends up past the whole number.
    if (m > (std::numeric_limits<uint64_t>::max() - d) / 10) {
      overflow = true;
    } else {
      m = m * 10 + d;
    }
  }
  // Comes before the sign and overflow checks, so "1.5" is reported as not an integer, while "1."
  // already fails the grammar in ParseNumber.
  if (i < n && (s[i] == '.' || (s[i] | 0x20) == 'e')) {
    size_t number_start;
    bool integer;
    if (!ParseNumber(operation, number_start, integer)) return false;
    return Fail(operation, "expect integer, but found " + NumberText(in_, number_start));
  }
  pos_ = i;
  // Looks at the sign and not the value, so "-0" is refused as well.
  if (negative && !allow_negative) {
    return Fail(operation, "expect non-negative integer, but found " + NumberText(in_, start));
  }
  if (overflow) return Fail(operation, "number out of range: " + NumberText(in_, start));
  magnitude = m;
  return true;
}

bool Reader::ReadInt64(int64_t& v) {
  uint64_t m;
  bool negative;
  size_t start;
  if (!ParseInteger("ReadInt64", true, m, negative, start)) return false;
  constexpr uint64_t kMaxMagnitude = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The negative side reaches one further: 9223372036854775808 is accepted only with a minus sign.
  if (m > kMaxMagnitude + (negative ? 1 : 0)) {
    return Fail("ReadInt64", "number out of range: " + NumberText(in_, start));
  }
  // Negating as unsigned avoids signed overflow for the smallest value: 0 - 2^63 wraps to 2^63,
  // which converts to the int64_t minimum.
  v = negative ? static_cast<int64_t>(0 - m) : static_cast<int64_t>(m);
  return true;
}

bool Reader::ReadInt32(int32_t& v) {
  uint64_t m;
  bool negative;
  size_t start;
  if (!ParseInteger("ReadInt32", true, m, negative, start)) return false;
  constexpr uint64_t kMaxMagnitude = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  if (m > kMaxMagnitude + (negative ? 1 : 0)) {
    return Fail("ReadInt32", "number out of range: " + NumberText(in_, start));
  }
  // The negation is done in 64 bits because the magnitude 2147483648 does not fit an int32_t
  // before it is negated.
  v = negative ? static_cast<int32_t>(-static_cast<int64_t>(m)) : static_cast<int32_t>(m);
  return true;
}

bool Reader::ReadUint64(uint64_t& v) {
  uint64_t m;
  bool negative;
  size_t start;
  if (!ParseInteger("ReadUint64", false, m, negative, start)) return false;
  // No further check is needed, as ParseInteger has already refused a minus sign and anything
  // above 64 bits.
  v = m;
  return true;
}

template <class T>
bool Reader::ReadFloating(const char* operation, T& v) {
  size_t start;
  bool integer;
  if (!ParseNumber(operation, start, integer)) return false;
  const char* first = in_.data() + start;
  const char* last = in_.data() + pos_;
  // The result is built in a local, so v keeps its old value on every error path.
  T value;
  const auto res = std::from_chars(first, last, value);
  if (res.ec == std::errc::result_out_of_range) {
    if (TooLarge(first, last)) return Fail(operation, "number out of range: " + NumberText(in_, start));
    // from_chars reports underflow with the same code as overflow and leaves value unset, so the
    // zero is made here with its sign: "-1e-400" reads as -0.0.
    value = *first == '-' ? -T(0) : T(0);
  } else if (res.ec != std::errc() || res.ptr != last) {
    // The grammar check above accepts only what from_chars reads whole.
    return Fail(operation, "invalid number: " + NumberText(in_, start));
  }
  v = value;
  return true;
}

namespace {

// The significant digits, decimal exponent and sign of a number, as ScanDecimal reads them.
struct Decimal {
  uint64_t digits = 0;
  int64_t exponent = 0;
  bool negative = false;
};

constexpr uint64_t kPowersOfTen[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

inline uint64_t Load8(const unsigned char* p) {
  static_assert(std::endian::native == std::endian::little, "byte order of the digit runs");
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The number of leading digits (0..8) of the 8 bytes `v` in memory order. A byte is flagged when
// adding 0x46 or subtracting 0x30 sets its top bit; carries and borrows run only from a flagged byte
// upwards, so the first flagged byte is the first non-digit.
inline int DigitRun(uint64_t v) {
  const uint64_t flags = ((v + 0x4646464646464646) | (v - 0x3030303030303030)) & 0x8080808080808080;
  return flags == 0 ? 8 : std::countr_zero(flags) >> 3;
}

// The value of the first `len` (0..8) bytes of `v`, all digits: the digits are moved to the top,
// behind zeros, and the eight are combined in three multiplications.
inline uint64_t RunValue(uint64_t v, int len) {
  v -= 0x3030303030303030;  // the bytes past the run may borrow; they are shifted out below
  const int shift = (8 - len) * 8;
  v = shift == 64 ? 0 : v << shift;
  v = (v * 10) + (v >> 8);
  v = (((v & 0x000000FF000000FF) * (100 + (1000000ULL << 32))) +
       (((v >> 16) & 0x000000FF000000FF) * (1 + (10000ULL << 32)))) >>
      32;
  return static_cast<uint32_t>(v);
}

// Reads the number at p by digit runs of eight bytes at a time: no loop per digit, few branches.
// Gives its end, or null where this way does not decide and the general way must read the text:
// a grammar error, more than 19 significant digits, an exponent of more than 7 digits, or a read
// that would pass `limit` (8 bytes may be loaded at q when q + 8 <= limit; p + 8 <= limit).
inline const unsigned char* ScanDecimal(const unsigned char* p, const unsigned char* limit, Decimal& out) {
  const bool negative = *p == '-';
  p += negative;
  if (!IsDigit(*p)) return nullptr;
  uint64_t w = 0;
  int digits = 0;
  int64_t exponent = 0;
  // A run of digits into w; the caller has checked that p < limit.
  const auto run = [&] {
    for (;;) {
      if (p + 8 > limit) return false;
      const uint64_t v = Load8(p);
      const int len = DigitRun(v);
      w = w * kPowersOfTen[len] + RunValue(v, len);
      digits += len;
      p += len;
      if (len != 8) return true;
    }
  };
  if (*p == '0') {
    ++p;
    if (IsDigit(*p)) return nullptr;  // a leading zero
  } else if (!run()) {
    return nullptr;
  }
  if (*p == '.') {
    ++p;
    if (p + 8 > limit) return nullptr;
    const unsigned char* first = p;
    if (w == 0) {
      // Zeros after "0." only move the exponent.
      for (;;) {
        if (p + 8 > limit) return nullptr;
        const uint64_t zeros = Load8(p) ^ 0x3030303030303030;
        if (zeros != 0) {
          p += std::countr_zero(zeros) >> 3;
          break;
        }
        p += 8;
      }
    }
    if (!run()) return nullptr;
    if (p == first) return nullptr;  // no digit after the point
    exponent = -(p - first);
  }
  if (digits > 19) return nullptr;
  if ((*p | 0x20) == 'e') {
    ++p;
    if (p + 9 > limit) return nullptr;  // a sign, then eight bytes
    const bool exponent_negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    const uint64_t v = Load8(p);
    const int len = DigitRun(v);
    if (len == 0 || len == 8) return nullptr;
    const auto e = static_cast<int64_t>(RunValue(v, len));
    exponent += exponent_negative ? -e : e;
    p += len;
  }
  out = Decimal{w, exponent, negative};
  return p;
}

}  // namespace

// One pass over the number: the grammar check gathers the significant digits and the exponent, and
// these are converted without reading the text again. Numbers with more than 19 significant
// digits, results that are not normal doubles and every error take the general way, which reads
// the text anew (so errors, their texts and out-of-range handling stay those of ReadFloating).
bool Reader::ReadDouble(double& v) {
  if (error_) return false;
  SkipSpace();
  const auto* s = reinterpret_cast<const unsigned char*>(in_.data());
  const unsigned char* p = s + pos_;
  const unsigned char* end = s + in_.size();
  if (p == end) return ReadFloating("ReadFloat64", v);
  // Near the end of the input the scan reads a copy, whose zero padding ends every run in time.
  constexpr size_t kTail = 64;
  unsigned char tail[kTail + 16];
  const unsigned char* from = p;
  const unsigned char* limit = end;
  if (static_cast<size_t>(end - p) < kTail) {
    std::memset(tail, 0, sizeof tail);
    std::memcpy(tail, p, static_cast<size_t>(end - p));
    from = tail;
    limit = tail + sizeof tail;
  }
  Decimal d;
  const unsigned char* q = ScanDecimal(from, limit, d);
  if (q == nullptr) return ReadFloating("ReadFloat64", v);
  if (d.digits == 0) {
    v = d.negative ? -0.0 : 0.0;
  } else if (std::optional<double> r = internal::DecimalToDouble(d.digits, d.exponent, d.negative)) {
    v = *r;
  } else {
    return ReadFloating("ReadFloat64", v);
  }
  pos_ += static_cast<size_t>(q - from);
  return true;
}
size_t Reader::ReadDoubleElements(double* out, size_t max) {
  if (error_) return 0;
  if (stack_.empty() || stack_.back() != '[') {
    base::ThrowUsageFault("json reader: ReadDoubleElements outside an array");
  }
  const auto* s = reinterpret_cast<const unsigned char*>(in_.data());
  const size_t n = in_.size();
  const auto skip_space = [&](size_t i) {
    while (i < n && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t')) ++i;
    return i;
  };
  size_t count = 0;
  while (count < max) {
    // The separator and the start of the next element, not consumed until it is a number.
    size_t i = skip_space(pos_);
    if (!first_) {
      if (i >= n || s[i] != ',') break;
      i = skip_space(i + 1);
    }
    if (i >= n || (s[i] != '-' && !IsDigit(s[i]))) break;
    first_ = false;
    pos_ = i;
    // Far from the end of the input the scan reads in place; anything it does not decide, and
    // numbers near the end, take ReadDouble's way.
    Decimal d;
    const unsigned char* q = n - i >= 16 ? ScanDecimal(s + i, s + n, d) : nullptr;
    std::optional<double> v;
    if (q != nullptr) {
      v = d.digits == 0 ? std::optional<double>(d.negative ? -0.0 : 0.0)
                        : internal::DecimalToDouble(d.digits, d.exponent, d.negative);
    }
    if (v) {
      out[count++] = *v;
      pos_ = static_cast<size_t>(q - s);
    } else if (ReadDouble(out[count])) {
      ++count;
    } else {
      break;
    }
  }
  return count;
}

bool Reader::ReadFloat(float& v) { return ReadFloating("ReadFloat32", v); }

// --- Literals -------------------------------------------------------------------------------

bool Reader::ParseLiteral(const char* operation, std::string_view word) {
  // Compares from pos_ without skipping whitespace; callers have already done that and seen the
  // first letter. The error position lies past the first byte that differs. The byte after the
  // word is left for the next call to judge.
  const size_t n = in_.size();
  for (size_t k = 0; k < word.size(); ++k) {
    if (pos_ + k >= n) {
      pos_ = n;
      return Fail(operation, "invalid literal");
    }
    if (in_[pos_ + k] != word[k]) {
      pos_ += k + 1;
      return Fail(operation, "invalid literal");
    }
  }
  pos_ += word.size();
  return true;
}

bool Reader::ReadBool(bool& v) {
  if (error_) return false;
  SkipSpace();
  if (pos_ < in_.size()) {
    if (in_[pos_] == 't') {
      if (!ParseLiteral("ReadBool", "true")) return false;
      v = true;
      return true;
    }
    if (in_[pos_] == 'f') {
      if (!ParseLiteral("ReadBool", "false")) return false;
      v = false;
      return true;
    }
  }
  return FailFound("ReadBool", "true or false");
}

bool Reader::ReadNull() {
  if (error_) return false;
  SkipSpace();
  if (pos_ < in_.size() && in_[pos_] == 'n') return ParseLiteral("ReadNull", "null");
  return FailFound("ReadNull", "null");
}

// False has two meanings: the next value is something else and is still unread, or the read
// failed, as on a broken "nul". Only ok() tells them apart.
bool Reader::TryReadNull() {
  if (error_) return false;
  SkipSpace();
  if (pos_ < in_.size() && in_[pos_] == 'n') return ParseLiteral("ReadNull", "null");
  return false;
}

// --- Skip and capture -----------------------------------------------------------------------

bool Reader::SkipMemberName() {
  SkipSpace();
  std::string_view ignored;
  if (!ParseString("Skip", skip_buf_, ignored)) return false;
  SkipSpace();
  if (pos_ >= in_.size() || in_[pos_] != ':') return FailFound("Skip", ":");
  ++pos_;
  return true;
}

// Iterative, so that nesting costs skip_stack_ bytes rather than native stack.
bool Reader::SkipValue() {
  // The outer loop starts one value per turn, and the inner one runs after a complete value. In
  // [1,{"a":2}] the 1 is followed by a comma and leads back to the outer loop; after the 2 the
  // brace and the bracket pop both levels. stack_ and first_ are not touched, so the caller's
  // iteration goes on as after a typed read.
  if (error_) return false;
  skip_stack_.clear();
  const size_t n = in_.size();
  for (;;) {
    SkipSpace();
    if (pos_ >= n) return FailFound("Skip", "value");
    const char c = in_[pos_];
    bool complete = true;
    switch (c) {
      case '{':
      case '[': {
        // Levels already opened by the caller count too, so skipping cannot go deeper than reading
        // could.
        if (stack_.size() + skip_stack_.size() >= kMaxDepth) {
          ++pos_;
          return Fail("Skip", kDepthMessage);
        }
        ++pos_;
        skip_stack_.push_back(c);
        SkipSpace();
        const char close = c == '{' ? '}' : ']';
        // An empty container is complete at once; without this check the next turn would demand a
        // value and fail on the closing byte.
        if (pos_ < n && in_[pos_] == close) {
          ++pos_;
          skip_stack_.pop_back();
          break;
        }
        if (c == '{') {
          if (pos_ >= n || in_[pos_] != '"') return FailFound("Skip", "\" or }");
          // The first name is consumed here, so that the next turn starts at the member's value,
          // just as it does for an array element.
          if (!SkipMemberName()) return false;
        }
        complete = false;
        break;
      }
      case '"': {
        std::string_view ignored;
        if (!ParseString("Skip", skip_buf_, ignored)) return false;
        break;
      }
      case 't':
        if (!ParseLiteral("Skip", "true")) return false;
        break;
      case 'f':
        if (!ParseLiteral("Skip", "false")) return false;
        break;
      case 'n':
        if (!ParseLiteral("Skip", "null")) return false;
        break;
      default: {
        if (c != '-' && !IsDigit(static_cast<unsigned char>(c))) return FailFound("Skip", "value");
        size_t start;
        bool integer;
        if (!ParseNumber("Skip", start, integer)) return false;
        break;
      }
    }
    if (!complete) continue;
    // A value is complete: close finished containers, or move on to the next element.
    for (;;) {
      // Returns before skipping whitespace, so pos_ is just past the value's last byte. Capture
      // relies on this for its exact slice.
      if (skip_stack_.empty()) return true;
      SkipSpace();
      const bool object = skip_stack_.back() == '{';
      // After a comma an object must go on with a name, while for an array the outer loop demands
      // a value, so a trailing comma fails in both.
      if (pos_ < n && in_[pos_] == ',') {
        ++pos_;
        if (object) {
          SkipSpace();
          if (pos_ >= n || in_[pos_] != '"') return FailFound("Skip", "\"");
          if (!SkipMemberName()) return false;
        }
        break;
      }
      if (pos_ < n && in_[pos_] == (object ? '}' : ']')) {
        ++pos_;
        skip_stack_.pop_back();
        continue;
      }
      return FailFound("Skip", object ? ", or }" : ", or ]");
    }
  }
}

bool Reader::Skip() { return SkipValue(); }

// The slice points into the input and not into a reader buffer, so later reads leave it valid. On
// failure raw is not changed.
bool Reader::Capture(std::string_view& raw) {
  if (error_) return false;
  SkipSpace();
  const size_t start = pos_;
  if (!SkipValue()) return false;
  raw = in_.substr(start, pos_ - start);
  return true;
}

}  // namespace orvane::json
