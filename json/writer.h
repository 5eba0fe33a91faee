// Writer: the kit's compact JSON encoder, appending to one caller-owned std::string.
//
// Used by the log line writer, the frame JSON document, the query response JSON form and the
// metadata encoders. A Writer places commas and colons itself from a small nesting stack; every
// value is formatted into a stack buffer (numbers) or escaped straight into the output (strings),
// so a value costs no allocation beyond the growth of the output buffer and no virtual call.
//
//   std::string out;
//   json::Writer w(out);              // "<", ">" and "&" escaped
//   w.BeginObject();
//   w.Key("a"); w.Int(1);
//   w.Key("b"); w.BeginArray(); w.Double(0.5); w.Null(); w.EndArray();
//   w.EndObject();                    // out == {"a":1,"b":[0.5,null]}
//
// Strings (keys and values) are written the way the host's own encoders write them:
//   - '"' and '\' as \" and \\; line feed, carriage return and tab as \n, \r and \t; every other
//     byte below 0x20 as \u00XX with lower-case hex digits (so backspace is \u0008 and form feed
//     \u000c);
//   - in Escape::kHTML mode "<", ">" and "&" as \u003c, \u003e and \u0026; in Escape::kNone they
//     are written as they are;
//   - in both modes U+2028 and U+2029 as \u2028 and \u2029 (they end lines in script contexts);
//   - every byte that is not part of valid UTF-8 (stray continuation bytes, overlong forms,
//     surrogates, code points above U+10FFFF, truncated sequences) as \ufffd, one per byte;
//   - all other characters, multi-byte ones included, as they are.
//
// Misuse of the nesting (a value without a key inside an object, a key outside an object, an end
// that does not match) is a usage fault. The Writer does not check Raw() bytes. Not thread-safe:
// one Writer and its buffer belong to one task at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::json {

enum class Escape { kHTML, kNone };  // kHTML: "<" ">" "&" written as \u003c \u003e \u0026

// How floating-point values are written. Each gives the shortest decimal that reads back to the
// same value (at single precision for Float).
enum class FloatFormat {
  // Plain notation, or exponent notation with at least two exponent digits when the magnitude is
  // below 1e-6 or at least 1e21: 0.1, 123456789, 1e-07, 1e+21, 1.5e-10. Zero is 0 (or -0).
  kJSON,
  // As kJSON but with as few exponent digits as needed: 1e-7, 1e+21, 1.5e-10.
  kJSONExp1,
  // The general shortest form: plain when the decimal exponent of the first significant digit is
  // between -4 and 5 inclusive (0.0001, 123456, 0.5), else one digit before the point and at least
  // two exponent digits with sign (1e+06, 1.234567e+06, 1e-05).
  kGeneral,
};

class Writer {
 public:
  // Appends to `out`, which must outlive the Writer. Starts at the top level.
  explicit Writer(std::string& out, Escape escape = Escape::kHTML) : out_(out), escape_(escape) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // A member name inside an object, escaped like a string; the next call writes its value.
  void Key(std::string_view key);
  // A member name written between quotes without any escaping: for names known to need none.
  void RawKey(std::string_view key);

  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // Non-finite values, which JSON cannot hold, are written as null; callers that must fail on them
  // check first.
  void Double(double v, FloatFormat f = FloatFormat::kJSON);
  void Float(float v, FloatFormat f = FloatFormat::kJSON);
  void Bool(bool v);
  void Null();
  // An already-encoded JSON value, written as it is.
  void Raw(std::string_view json);
  // Places the separator for one value and gives the buffer, to which the caller appends exactly
  // one encoded value (for values formatted in place, such as quoted timestamps).
  std::string& ValueBuffer() {
    Prefix();
    return out_;
  }

  std::string& out() { return out_; }
  Escape escape() const { return escape_; }
  // Switches the escaping of the strings and keys written from now on.
  void set_escape(Escape e) { escape_ = e; }
  // Open objects and arrays.
  size_t depth() const { return stack_.size(); }

  // A point to return to: Restore() removes everything written since Save() and puts the nesting
  // state back. Valid while the containers open at Save() stay open.
  struct State {
    size_t size;
    size_t depth;
    uint8_t top;
  };
  State Save() const { return State{out_.size(), stack_.size(), top_}; }
  void Restore(const State& s);

 private:
  // Nesting states. The state of the innermost container is kept in top_ so that the common case
  // (the next element of an array) is one compare; the outer ones are pushed onto stack_ (inline
  // storage up to the small-string size, so ordinary documents never allocate).
  enum : uint8_t {
    kTop = 0,
    kArrayFirst,
    kArrayMore,
    kObjectFirst,  // expecting the first key
    kObjectMore,   // expecting a comma and a key
    kObjectValue,  // expecting the value of a key just written
  };
  // Writes the separator a value needs at this point.
  void Prefix() {
    if (top_ == kArrayMore) {
      out_.push_back(',');
    } else {
      PrefixSlow();
    }
  }
  void PrefixSlow();
  void KeyPrefix();
  void Push(uint8_t state);
  void Pop(uint8_t expect_a, uint8_t expect_b, const char* what);

  std::string& out_;
  Escape escape_;
  uint8_t top_ = kTop;
  std::string stack_;  // states of the enclosing containers, outermost first
};

// Free helpers appending one value without a Writer, for loops that place their own separators.
void AppendString(std::string& out, std::string_view s, Escape e);
void AppendDouble(std::string& out, double v, FloatFormat f);  // non-finite: null
void AppendFloat(std::string& out, float v, FloatFormat f);    // non-finite: null
void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);

// Formats into `buf` (at least kMaxNumberLength bytes) and gives the length. Non-finite values
// give "null". For callers that need the text of a number without quotes or a buffer.
inline constexpr size_t kMaxNumberLength = 32;
size_t FormatDouble(char* buf, double v, FloatFormat f);
size_t FormatFloat(char* buf, float v, FloatFormat f);

// As FormatDouble and FormatFloat for a finite value, written straight into `buf`, which needs
// kFiniteNumberRoom bytes (the layout moves fixed blocks past the number's end), and giving the
// end. For loops over many numbers that keep such room ahead of them.
inline constexpr size_t kFiniteNumberRoom = kMaxNumberLength + 32;
char* FormatFiniteDouble(char* buf, double v, FloatFormat f);
char* FormatFiniteFloat(char* buf, float v, FloatFormat f);

}  // namespace orvane::json
