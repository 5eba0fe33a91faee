// Small text helpers shared by the whole kit: printf-style formatting into std::string, quoting
// for messages, UTF-8 checks and whole numbers read from text.
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "base/error.h"
#include "base/result.h"

namespace orvane::base {

// printf-style formatting. The format is checked by the compiler.
std::string StrFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Appends printf-style formatted text to `out`.
void StrAppendFormat(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Quotes a text for a message, as a double-quoted literal that is always valid UTF-8 and prints
// on one line: \" and \\; \a \b \f \n \r \t \v; other control bytes and every byte that is not
// part of a valid UTF-8 sequence as \xHH; valid characters that do not print (C1 controls,
// format and separator characters, spaces other than U+0020, private use) as \uHHHH or
// \UHHHHHHHH; everything else as itself. With `max_bytes`, at most that many bytes of `text` are
// quoted (never half a character) and "..." follows the closing quote when some were left out, so
// that outside input of any size gives a message of bounded size.
std::string Quote(std::string_view text, size_t max_bytes = std::string_view::npos);

// Length of the valid UTF-8 sequence at the start of `text` (1 to 4; 1 for ASCII), or 0 when it
// does not begin one (overlong forms, surrogates, code points above U+10FFFF and cut sequences are
// not valid, as the host's decoders reject them). Inline: the JSON reader and writer call it for
// every byte above 0x7F.
inline size_t Utf8SequenceLength(std::string_view text) {
  if (text.empty()) return 0;
  const auto c = static_cast<unsigned char>(text[0]);
  if (c < 0x80) return 1;
  auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  auto cont = [&](size_t i) { return (at(i) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return text.size() >= 2 && cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (text.size() < 3) return 0;
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;  // no surrogates
    return at(1) >= lo && at(1) <= hi && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (text.size() < 4) return 0;
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    return at(1) >= lo && at(1) <= hi && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Whether all of `text` is valid UTF-8 (by the rules of Utf8SequenceLength).
bool IsValidUtf8(std::string_view text);

// How ParseInt reads a number: digits of `base` (2 to 36, letters in either case; no prefix such
// as "0x"), after an optional '-' for signed types and, with `plus_sign`, an optional '+'.
struct IntSyntax {
  int base = 10;
  bool plus_sign = false;
};

// The causes of ParseInt's errors, for Is(): a text that is not a number of the syntax, and a
// number outside the type's range.
const Error& ErrSyntax();  // "invalid syntax"
const Error& ErrRange();   // "value out of range"

namespace internal {
Error ParseIntError(std::string_view text, bool range);
}  // namespace internal

// Reads all of `text` as a whole number of type T. The error is "parsing \"<text>\": invalid
// syntax" (empty text, a sign alone, white space or any other byte before, inside or after the
// digits) or "parsing \"<text>\": value out of range" (a well-formed number that T cannot hold),
// with the text quoted by Quote and ErrSyntax() or ErrRange() as its cause.
template <class T>
requires std::integral<T> &&(!std::same_as<T, bool>)Result<T> ParseInt(std::string_view text, IntSyntax syntax = {}) {
  std::string_view digits = text;
  if (syntax.plus_sign && digits.starts_with('+')) {
    digits.remove_prefix(1);
    // from_chars would take the '-' of "+-1".
    if (digits.starts_with('-')) return internal::ParseIntError(text, false);
  }
  T value{};
  const char* last = digits.data() + digits.size();
  const auto [end, ec] = std::from_chars(digits.data(), last, value, syntax.base);
  if (end != last || ec == std::errc::invalid_argument) return internal::ParseIntError(text, false);
  if (ec == std::errc::result_out_of_range) return internal::ParseIntError(text, true);
  return value;
}

// Demangled name of a C++ type, for messages that name a value's type.
std::string DemangleTypeName(const char* mangled);

}  // namespace orvane::base
