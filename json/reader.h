// Reader: the kit's pull reader of JSON text (frame documents, query responses, field
// configuration, the host's JSON settings).
//
// The caller walks the input value by value: Peek() tells the kind of the next value, typed reads
// consume it, ReadObjectStart()/NextMember() and ReadArrayStart()/NextElement() iterate
// containers, Skip() passes over a value and Capture() gives its exact bytes.
//
//   json::Reader r(text);
//   if (!r.ReadObjectStart()) return r.error();
//   std::string_view key;
//   while (r.NextMember(key)) {
//     if (json::Reader::MatchKey(key, "refId", /*ignore_case=*/true)) r.ReadString(ref_id);
//     else r.Skip();
//   }
//   if (!r.ok()) return r.error();
//
// Errors. The first error is kept and every later read gives false (Peek gives kInvalid). Its
// text has the form
//   "<operation>: <message>, error found in #<n> byte of ...|<near>|..., bigger context ...|<far>|..."
// where the error position is the offset just past the offending byte (the end of the input when
// it ends too early; for ReportError the reader's current position), <near> is the input from up
// to 10 bytes before to up to 10 bytes after that position, <n> is the position counted from the
// start of <near> (so the offending byte is the n-th byte of <near>), and <far> is the input from
// up to 50 bytes before to up to 50 bytes after it. Operations and messages of the reader itself:
//   "ReadObject"  expect {, but found X | expect { or n, but found X | expect " or }, but found X |
//                 expect ", but found X | expect :, but found X | expect , or }, but found X |
//                 expect }, but found X | exceeded max depth of 10000 | invalid literal (a broken
//                 null where ReadObject accepts one)
//   "ReadArray"   expect [, but found X | expect [ or n, but found X | expect , or ], but found X |
//                 expect ], but found X | exceeded max depth of 10000 | invalid literal
//   "ReadString"  expect ", but found X | unterminated string | invalid escape \X |
//                 invalid escape \uXXXX | unescaped control character in string |
//                 invalid UTF-8 in string
//   "ReadInt64", "ReadInt32", "ReadUint64", "ReadFloat64", "ReadFloat32", "ReadNumber"
//                 expect number, but found X | invalid number: T | expect integer, but found T |
//                 expect non-negative integer, but found T | number out of range: T
//   "ReadBool"    expect true or false, but found X | invalid literal
//   "ReadNull"    expect null, but found X | invalid literal
//   "Skip"        expect value, but found X | any of the object, array, string, number and
//                 literal messages above (Capture reports as "Skip" too)
//   "ReadEnd"     expect end of input, but found X
//   "ReadAny"     exceeded max depth of 1000 (json/any.h)
// X is the offending byte (printable ASCII as itself, others as \xNN) or "end of input"; T is the
// text of the number (cut after 40 bytes).
//
// Input rules: strict JSON (RFC 8259). Strings must be valid UTF-8 without raw control
// characters; a \u escape of a lone surrogate reads as U+FFFD. Numbers follow the JSON grammar
// (no leading zeros, no "+", no bare "."); doubles too large for their type are out of range,
// too small ones read as zero. Containers nest at most kMaxDepth levels, so hostile input costs
// neither stack nor unbounded memory.
//
// The input is not copied: the caller keeps it alive while the Reader and any string_view it gave
// are used. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvane::json {

enum class Kind { kInvalid, kObject, kArray, kString, kNumber, kBool, kNull, kEnd };

// The error kind of the reader: the operation, the message and the byte offset of the error in
// the input beside the full text.
class ReaderError final : public base::ErrorImpl {
 public:
  ReaderError(std::string operation, std::string message, size_t offset, std::string text)
      : operation_(std::move(operation)), message_(std::move(message)), offset_(offset), text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  const std::string& operation() const { return operation_; }
  const std::string& message() const { return message_; }
  size_t offset() const { return offset_; }

 private:
  std::string operation_, message_;
  size_t offset_;
  std::string text_;
};

class Reader {
 public:
  static constexpr size_t kMaxDepth = 10000;

  explicit Reader(std::string_view input) : in_(input) {}
  explicit Reader(const char* input) : in_(input) {}
  // The Reader does not own its input: a temporary string would die before the reads.
  explicit Reader(std::string&&) = delete;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Kind of the next value after whitespace: kEnd at the end of the input, kInvalid when the next
  // byte cannot begin a value or the reader has failed. Reports no error.
  Kind Peek();

  // --- Objects. ReadObjectStart consumes "{". NextMember gives the next member's name (and
  // consumes the ":") or false once the closing "}" is consumed (or on error: check ok()).
  // ReadObjectEnd instead requires the "}" now. `key` points into the input, or into the
  // reader's own buffer when the name has escapes; it stays valid until the next member name is
  // read.
  bool ReadObjectStart();
  bool NextMember(std::string_view& key);
  bool ReadObjectEnd();
  // Reads an object (null counts as an empty one), calling f(std::string_view key) -> bool for
  // each member; f must read or skip the value. Gives false on error or when f gives false.
  template <class F>
  bool ReadObject(F&& f);

  // --- Arrays. ReadArrayStart consumes "["; NextElement gives true when another element follows
  // (consuming the comma) or false once the closing "]" is consumed (or on error).
  bool ReadArrayStart();
  bool NextElement();
  bool ReadArrayEnd();
  // Reads the elements that follow in the array being iterated while they are numbers, each as
  // ReadDouble reads it, into out[0..max), and gives how many. Called where NextElement would be,
  // it stops before anything else (the array's end, an element of another kind: left to
  // NextElement and the typed reads) or at an error (ok() is then false). For columns of numbers,
  // without a call per element.
  size_t ReadDoubleElements(double* out, size_t max);
  // Reads an array (null counts as an empty one), calling f() -> bool for each element.
  template <class F>
  bool ReadArray(F&& f);

  // --- Scalars. Each consumes one value of its kind or fails.
  bool ReadString(std::string& out);           // replaces out with the unescaped text
  bool ReadStringView(std::string_view& out);  // valid until the next string value is read
  bool ReadInt64(int64_t& v);                  // integers only: fractions and exponents are errors
  bool ReadInt32(int32_t& v);
  bool ReadUint64(uint64_t& v);
  bool ReadDouble(double& v);
  bool ReadFloat(float& v);                 // rounded once, straight to single precision
  bool ReadNumber(std::string_view& text);  // the checked text of a number
  bool ReadBool(bool& v);
  bool ReadNull();
  // Consumes a null and gives true when the next value is null; otherwise false with no error.
  bool TryReadNull();

  // Skips one value of any kind, checking it fully. Keeps earlier keys and string views valid.
  bool Skip();
  // Skips one value and gives its exact bytes (without the surrounding whitespace).
  bool Capture(std::string_view& raw);

  // Whether a member name equals `want`, exactly or regardless of ASCII letter case.
  static bool MatchKey(std::string_view key, std::string_view want, bool ignore_case);

  bool ok() const { return !error_; }
  base::Error error() const { return error_; }
  std::string ErrorText() const { return error_.Message(); }
  // Records an error of the caller's own at the current position (kept only if it is the first).
  void ReportError(std::string_view operation, std::string_view message);

  // Offset of the next unread byte.
  size_t position() const { return pos_; }
  std::string_view input() const { return in_; }
  // True when only whitespace is left.
  bool AtEnd();
  // Requires that only whitespace is left.
  bool ReadEnd();

 private:
  void SkipSpace() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++pos_;
    }
  }
  bool Fail(const char* operation, std::string message);
  bool FailFound(const char* operation, const char* expect);  // "expect ..., but found X"
  // With `was_null` given, a null is accepted (and reported through it) instead of the opening.
  bool ContainerStart(char open, const char* operation, const char* expected, const char* expected_or_null,
                      bool* was_null);
  bool ContainerEnd(char open, char close, const char* operation, const char* caller);
  bool ObjectStart(bool* was_null);
  bool ArrayStart(bool* was_null);
  bool Push(char kind, const char* operation);
  // Reads a string; `view` points into the input, or into `buf` when there were escapes.
  bool ParseString(const char* operation, std::string& buf, std::string_view& view);
  bool ParseNumber(const char* operation, size_t& start, bool& integer);
  bool ParseLiteral(const char* operation, std::string_view word);
  bool ParseInteger(const char* operation, bool allow_negative, uint64_t& magnitude, bool& negative, size_t& start);
  template <class T>
  bool ReadFloating(const char* operation, T& v);
  bool SkipValue();
  bool SkipMemberName();

  std::string_view in_;
  size_t pos_ = 0;
  base::Error error_;
  std::string stack_;       // '{' or '[' for each container open through the iteration calls
  bool first_ = false;      // no element of the innermost container read yet
  std::string skip_stack_;  // containers open inside Skip
  std::string key_buf_;     // unescaped member names
  std::string value_buf_;   // unescaped string values for ReadStringView
  std::string skip_buf_;    // scratch of Skip, so that skipping keeps `key` and views valid
};

template <class F>
bool Reader::ReadObject(F&& f) {
  bool was_null = false;
  if (!ObjectStart(&was_null)) return false;
  if (was_null) return true;
  std::string_view key;
  while (NextMember(key)) {
    if (!f(key)) return false;
  }
  return ok();
}

template <class F>
bool Reader::ReadArray(F&& f) {
  bool was_null = false;
  if (!ArrayStart(&was_null)) return false;
  if (was_null) return true;
  while (NextElement()) {
    if (!f()) return false;
  }
  return ok();
}

}  // namespace orvane::json
